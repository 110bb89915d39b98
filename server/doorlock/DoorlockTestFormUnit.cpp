#include "DoorlockTestFormUnit.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "BaseDoorlockUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "SysOptionUnit.h"
#include "WindowApplication.h"
#include "WindowLook.h"

namespace {

const std::string TestGuestName = "Test";

std::string TextOf(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

} // namespace

TDoorlockTestForm::TDoorlockTestForm(TBaseDoorlock& device, TDoorlockRecordManager& records,
                                     const TSysOption& options, std::function<TDateTime()> now,
                                     QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), device_(device), records_(records),
      options_(options), now_(std::move(now))
{
    setObjectName(QStringLiteral("DoorlockTestForm"));
    setWindowTitle(QStringLiteral("测试"));
    setFont(DesignedFont(QStringLiteral("MS Sans Serif"), 11));
    setFixedSize(599, 394);
    CreateControls();
    CreateCardControls();
    ConnectControls();
    FormCreate();
}

void TDoorlockTestForm::CreateControls()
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

void TDoorlockTestForm::CreateCardControls()
{
    WriteCardBtn = Placed(new QPushButton(QStringLiteral("写卡"), this), "WriteCardBtn", {424, 248, 75, 25});
    IsCopyCheckBox =
        Placed(new QCheckBox(QStringLiteral("复制"), this), "IsCopyCheckBox", {320, 256, 57, 17});
    Label1 = Placed(new QLabel(QStringLiteral("卡号"), this), "Label1", {104, 312, 24, 13});
    CardNoTxt = Placed(new QLineEdit(this), "CardNoTxt", {160, 304, 121, 21});
    ReadCardBtn = Placed(new QPushButton(QStringLiteral("读卡"), this), "ReadCardBtn", {320, 304, 75, 25});
    EraseCardBtn = Placed(new QPushButton(QStringLiteral("销卡"), this), "EraseCardBtn", {424, 304, 75, 25});
    // Enter in a box must not press a button the operator did not choose.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);
}

void TDoorlockTestForm::ConnectControls()
{
    connect(OpenPortBtn, &QPushButton::clicked, this, Guarded([this] { device_.OpenPort(); }));
    connect(beepBtn, &QPushButton::clicked, this, Guarded([this] { device_.Beep(); }));
    connect(ClosePortBtn, &QPushButton::clicked, this, Guarded([this] { device_.ClosePort(); }));
    connect(WriteCardBtn, &QPushButton::clicked, this, Guarded([this] { WriteCardBtnClick(); }));
    connect(ReadCardBtn, &QPushButton::clicked, this, Guarded([this] { ReadCardBtnClick(); }));
    connect(EraseCardBtn, &QPushButton::clicked, this, Guarded([this] { device_.EraseCardData(); }));
}

void TDoorlockTestForm::FormCreate()
{
    const TDateTime now = now_();
    CheckInDateTimeTxt->setText(QString::fromStdString(DateTimeToStr(AddMinutes(now, -60))));
    CheckOutDateTimeTxt->setText(QString::fromStdString(DateTimeToStr(AddMinutes(now, 2 * 1440))));
}

TDateTime TDoorlockTestForm::CardStartTime(const std::string& roomKey, TDateTime checkIn, bool isCopy)
{
    if (!options_.UseNativeDoorlockDb)
        return checkIn;
    if (isCopy) {
        const TDateTime last = records_.GetLastCheckInTime(roomKey);
        if (last.Value != 0.0)
            return last;
    }
    const TDateTime start = AddMinutes(now_(), -options_.DelayMinutes);
    if (isCopy)
        records_.InsertRoom(roomKey, start);
    return start;
}

void TDoorlockTestForm::WriteCardBtnClick()
{
    // An unreadable date or code raises here and ends the write before the
    // encoder or the store is touched; the error box shows its text.
    const std::string building = TextOf(RoomBuildingCodeTxt);
    const std::string floor = TextOf(RoomFloorCodeTxt);
    const std::string room = TextOf(RoomNoTxt);
    const std::string roomKey = building + floor + room;
    const TDateTime checkIn = StrToDateTime(TextOf(CheckInDateTimeTxt));
    const TDateTime checkOut = StrToDateTime(TextOf(CheckOutDateTimeTxt));
    const bool isCopy = IsCopyCheckBox->isChecked();
    // A request for the same room on a connection thread waits until the
    // room's table row and this card agree.
    TDoorlockRecordManager::RoomTransaction hold(records_, roomKey);
    const TDateTime start = CardStartTime(roomKey, checkIn, isCopy);
    int64_t cardNo = 0;
    const bool written = device_.WriteCardData("", building, floor, room, TestGuestName, start, start,
                                               checkOut, checkOut, isCopy, cardNo);
    if (written && options_.UseNativeDoorlockDb && !isCopy)
        records_.UpdateLastCheckInTime(roomKey, start);
    if (options_.SaveDoorlockRecord)
        records_.InsertIssueRecord("", std::to_string(cardNo), roomKey, 1, start, checkIn, checkOut, isCopy,
                                   TestGuestName, now_());
}

void TDoorlockTestForm::ReadCardBtnClick()
{
    int64_t cardNo = 0;
    device_.ReadCardData(cardNo);
    CardNoTxt->setText(QString::number(cardNo));
}

void ShowDoorlockTestForm()
{
    TDoorlockTestForm form(*DoorlockDevice, *DoorlockRecords, *SysOption);
    form.exec();
}
