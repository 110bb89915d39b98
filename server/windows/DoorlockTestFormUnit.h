#pragma once
// The door-lock test dialog: drives the encoder by hand through the adapter,
// with the same room-table and issue-record rules as the request handler.
#include <functional>
#include <string>

#include "DateTimeUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "TestFormUnit.h"

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

class TDoorlockTestForm : public TRoomCardTestForm {
    Q_OBJECT
public:
    // now: the clock of the dialog (the initial times, the start time of a
    // card and the time of its record).
    TDoorlockTestForm(TBaseDoorlock& device, TDoorlockRecordManager& records, const TSysOption& options,
                      std::function<TDateTime()> now = Now, QWidget* owner = nullptr);
    // A port that 关闭串口 closed is opened again: the hotel system's
    // requests go through the same adapter and would all fail without it.
    ~TDoorlockTestForm() override;

private:
    void ConnectControls();
    void WriteCardBtnClick();
    void ReadCardBtnClick();
    TDateTime CardStartTime(TDoorlockRecordManager::RoomTransaction& room, const std::string& roomKey,
                            TDateTime checkIn, bool isCopy);

    TBaseDoorlock& device_;
    TDoorlockRecordManager& records_;
    const TSysOption& options_;
    bool closedPort_ = false; // by 关闭串口, and not opened again since
};

// Shows the dialog modally, without an owner, on the process-wide adapter,
// record store and settings.
void ShowDoorlockTestForm();
