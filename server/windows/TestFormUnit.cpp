/*
 * Builds the common frame of the device test dialogs and, on top of it, the room-card layout with
 * its preset values. The room-card class creates and fills its controls but connects none of them,
 * so a button does nothing until a derived dialog connects it. Its constructor creates both groups
 * of controls, then takes Enter away from the buttons, then reads the clock for the two times.
 */
#include "TestFormUnit.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "WindowLook.h"

TTestForm::TTestForm(const char* name, QSize size, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QString::fromLatin1(name));
    setWindowTitle(QStringLiteral("测试"));
    setFont(DesignedFont(QStringLiteral("MS Sans Serif"), 11));
    // The window flag above is only a hint for Windows; this is what fixes the size on other
    // platforms.
    setFixedSize(size);
}

void TTestForm::KeepEnterFromButtons()
{
    // Qt makes a push button inside a QDialog auto-default, which lets Enter press it. The search
    // finds only buttons that exist now, so a derived dialog that adds its own later must call
    // this again.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);
}

TRoomCardTestForm::TRoomCardTestForm(const char* name, const char* numberName, std::function<TDateTime()> now,
                                     QWidget* owner)
    : TTestForm(name, {599, 394}, owner), now_(std::move(now))
{
    CreateControls();
    CreateCardControls(numberName);
    KeepEnterFromButtons();
    // Calls now_, so the clock passed in must not be empty: calling an empty std::function throws.
    FormCreate();
}

void TRoomCardTestForm::CreateControls()
{
    OpenPortBtn = Placed(new QPushButton(QStringLiteral("打开串口"), this), "OpenPortBtn", {144, 24, 75, 25});
    beepBtn = Placed(new QPushButton(QStringLiteral("Beep"), this), "beepBtn", {280, 24, 75, 25});
    ClosePortBtn =
        Placed(new QPushButton(QStringLiteral("关闭串口"), this), "ClosePortBtn", {424, 24, 75, 25});
    Label2 = Placed(new QLabel(QStringLiteral("楼号:"), this), "Label2", {104, 152, 27, 13});
    RoomBuildingCodeTxt =
        Placed(new QLineEdit(QStringLiteral("00"), this), "RoomBuildingCodeTxt", {160, 152, 71, 21});
    Label3 = Placed(new QLabel(QStringLiteral("楼层:"), this), "Label3", {248, 152, 27, 13});
    RoomFloorCodeTxt =
        Placed(new QLineEdit(QStringLiteral("01"), this), "RoomFloorCodeTxt", {280, 152, 71, 21});
    Label4 = Placed(new QLabel(QStringLiteral("房号:"), this), "Label4", {392, 152, 27, 13});
    RoomNoTxt = Placed(new QLineEdit(QStringLiteral("01"), this), "RoomNoTxt", {424, 152, 71, 21});
    Label7 = Placed(new QLabel(QStringLiteral("起始时间："), this), "Label7", {96, 200, 60, 13});
    CheckInDateTimeTxt = Placed(new QLineEdit(this), "CheckInDateTimeTxt", {160, 200, 121, 21});
    Label8 = Placed(new QLabel(QStringLiteral("到"), this), "Label8", {304, 200, 12, 13});
    CheckOutDateTimeTxt = Placed(new QLineEdit(this), "CheckOutDateTimeTxt", {336, 200, 121, 21});
}

void TRoomCardTestForm::CreateCardControls(const char* numberName)
{
    WriteCardBtn = Placed(new QPushButton(QStringLiteral("写卡"), this), "WriteCardBtn", {424, 248, 75, 25});
    IsCopyCheckBox =
        Placed(new QCheckBox(QStringLiteral("复制"), this), "IsCopyCheckBox", {320, 256, 57, 17});
    Label1 = Placed(new QLabel(QStringLiteral("卡号"), this), "Label1", {104, 312, 24, 13});
    // The object name differs from dialog to dialog while the member stays NumberTxt, so a lookup
    // by name must use the name the derived dialog passed.
    NumberTxt = Placed(new QLineEdit(this), numberName, {160, 304, 121, 21});
    ReadCardBtn = Placed(new QPushButton(QStringLiteral("读卡"), this), "ReadCardBtn", {320, 304, 75, 25});
    EraseCardBtn = Placed(new QPushButton(QStringLiteral("销卡"), this), "EraseCardBtn", {424, 304, 75, 25});
}

void TRoomCardTestForm::FormCreate()
{
    // Read once so that both times count from the same moment: at 14:30 on the 10th the boxes get
    // 13:30 on the 10th and, 2 * 1440 = 2880 minutes on, 14:30 on the 12th.
    const TDateTime now = now_();
    CheckInDateTimeTxt->setText(QString::fromStdString(DateTimeToStr(AddMinutes(now, -60))));
    CheckOutDateTimeTxt->setText(QString::fromStdString(DateTimeToStr(AddMinutes(now, 2 * 1440))));
}
