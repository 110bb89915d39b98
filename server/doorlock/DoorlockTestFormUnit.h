#pragma once
// The door-lock test dialog: drives the encoder by hand through the adapter,
// with the same room-table and issue-record rules as the request handler.
#include <QDialog>

#include <functional>
#include <string>

#include "DateTimeUnit.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

class TDoorlockTestForm : public QDialog {
    Q_OBJECT
public:
    // now: the clock of the dialog (the initial times, the start time of a
    // card and the time of its record).
    TDoorlockTestForm(TBaseDoorlock& device, TDoorlockRecordManager& records, const TSysOption& options,
                      std::function<TDateTime()> now = Now, QWidget* owner = nullptr);

private:
    void CreateControls();
    void CreateCardControls();
    void ConnectControls();
    void FormCreate();
    void WriteCardBtnClick();
    void ReadCardBtnClick();
    TDateTime CardStartTime(const std::string& roomKey, TDateTime checkIn, bool isCopy);

    TBaseDoorlock& device_;
    TDoorlockRecordManager& records_;
    const TSysOption& options_;
    std::function<TDateTime()> now_;

    QPushButton* OpenPortBtn = nullptr;
    QPushButton* beepBtn = nullptr;
    QPushButton* ClosePortBtn = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* RoomBuildingCodeTxt = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* RoomFloorCodeTxt = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* RoomNoTxt = nullptr;
    QLabel* Label7 = nullptr;
    QLineEdit* CheckInDateTimeTxt = nullptr;
    QLabel* Label8 = nullptr;
    QLineEdit* CheckOutDateTimeTxt = nullptr;
    QPushButton* WriteCardBtn = nullptr;
    QCheckBox* IsCopyCheckBox = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* CardNoTxt = nullptr;
    QPushButton* ReadCardBtn = nullptr;
    QPushButton* EraseCardBtn = nullptr;
};

// Shows the dialog modally, without an owner, on the process-wide adapter,
// record store and settings.
void ShowDoorlockTestForm();
