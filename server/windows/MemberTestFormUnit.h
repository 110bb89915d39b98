#pragma once
// The member-card test dialog: drives the member-card device by hand, for
// the hotel's own member card or the alliance card.
#include <cstdint>

#include "TestFormUnit.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TBaseMember;

class TMemberTestForm : public TTestForm {
    Q_OBJECT
public:
    explicit TMemberTestForm(TBaseMember& device, QWidget* owner = nullptr);

    // -1 for the hotel's own member card, 11 for anything else in the box.
    int32_t Channel() const;

private:
    void CreateControls();
    void ConnectControls();
    void ReadCardBtnClick();
    void WriteCardBtnClick();
    void PrintCardBtnClick();

    TBaseMember& device_;

    QPushButton* OpenPortBtn = nullptr;
    QPushButton* beepBtn = nullptr;
    QPushButton* ClosePortBtn = nullptr;
    QLabel* Label1 = nullptr;
    QComboBox* ChannelCmb = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* CardNoEdit = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QPushButton* ReadCardBtn = nullptr;
    QPushButton* WriteCardBtn = nullptr;
    QPushButton* PrintCardBtn = nullptr;
};

// Shows the dialog modally, without an owner, on MemberDevice, which must be set.
void ShowMemberTestForm();
