#pragma once
// What the device test dialogs share: their frame (title, font, fixed size),
// buttons that Enter never presses, and the room-card layout that the
// door-lock and hand-tag test dialogs both show.
#include <QDialog>
#include <QSize>

#include <functional>

#include "DateTimeUnit.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TTestForm : public QDialog {
    Q_OBJECT
protected:
    // name: the dialog's object name; size: its fixed size.
    TTestForm(const char* name, QSize size, QWidget* owner);

    // Enter in a box must not press a button the operator did not choose;
    // called once all buttons exist.
    void KeepEnterFromButtons();
};

class TRoomCardTestForm : public TTestForm {
    Q_OBJECT
protected:
    // numberName: the object name of the box that shows the number read
    // from a card. now: the clock of the initial check-in and check-out times.
    TRoomCardTestForm(const char* name, const char* numberName, std::function<TDateTime()> now,
                      QWidget* owner);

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
    // CardNoTxt of the door-lock dialog, HandNoTxt of the hand-tag dialog.
    QLineEdit* NumberTxt = nullptr;
    QPushButton* ReadCardBtn = nullptr;
    QPushButton* EraseCardBtn = nullptr;

private:
    void CreateControls();
    void CreateCardControls(const char* numberName);
    void FormCreate();
};
