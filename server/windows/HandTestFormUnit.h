#pragma once
// The hand-tag test dialog: drives the hand-tag device by hand. The room,
// date and copy boxes keep the door-lock test dialog's layout and defaults;
// no hand-tag operation reads them.
#include <functional>
#include <string>

#include "DateTimeUnit.h"
#include "TestFormUnit.h"

class TBaseHand;

class THandTestForm : public TRoomCardTestForm {
    Q_OBJECT
public:
    // now: the clock of the initial check-in and check-out times.
    explicit THandTestForm(TBaseHand& device, std::function<TDateTime()> now = Now, QWidget* owner = nullptr);

private:
    void ConnectControls();
    void ReadCardBtnClick();
    // Runs one card operation of the device under its lock, so that it does
    // not overlap a request being served.
    bool CallDevice(bool (TBaseHand::*operation)(std::string&), std::string& handNo);

    TBaseHand& device_;
};

// Shows the dialog modally, without an owner, on HandDevice, which must be set.
void ShowHandTestForm();
