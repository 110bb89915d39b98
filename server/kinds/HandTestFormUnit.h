#pragma once
// The hand-tag test dialog: drives the hand-tag device by hand. The room,
// date and copy boxes keep the door-lock test dialog's layout and defaults;
// no hand-tag operation reads them.
#include <QDialog>

#include <functional>

#include "DateTimeUnit.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TBaseHand;

class THandTestForm : public QDialog {
    Q_OBJECT
public:
    // now: the clock of the initial check-in and check-out times.
    explicit THandTestForm(TBaseHand& device, std::function<TDateTime()> now = Now, QWidget* owner = nullptr);

private:
    void CreateControls();
    void CreateCardControls();
    void ConnectControls();
    void FormCreate();
    void ReadCardBtnClick();
    // Runs one card operation of the device under its lock, so that it does
    // not overlap a request being served.
    bool CallDevice(bool (TBaseHand::*operation)(std::string&), std::string& handNo);

    TBaseHand& device_;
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
    QLineEdit* HandNoTxt = nullptr;
    QPushButton* ReadCardBtn = nullptr;
    QPushButton* EraseCardBtn = nullptr;
};

// Shows the dialog modally, without an owner, on HandDevice, which must be set.
void ShowHandTestForm();
