#include "DoorlockTestFormUnit.h"
#include "ProcessWideUnit.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "BaseDoorlockUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "LockgateErrorUnit.h"
#include "SysOptionUnit.h"
#include "VexaV3DoorlockUnit.h"
#include "WindowApplication.h"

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
    : TRoomCardTestForm("DoorlockTestForm", "CardNoTxt", std::move(now), owner), device_(device),
      records_(records), options_(options)
{
    ConnectControls();
}

TDoorlockTestForm::~TDoorlockTestForm()
{
    if (closedPort_)
        device_.OpenPort();
}

void TDoorlockTestForm::ConnectControls()
{
    connect(OpenPortBtn, &QPushButton::clicked, this, Guarded([this] {
                closedPort_ = false;
                device_.OpenPort();
            }));
    connect(beepBtn, &QPushButton::clicked, this, Guarded([this] { device_.Beep(); }));
    connect(ClosePortBtn, &QPushButton::clicked, this,
            Guarded([this] { closedPort_ = device_.ClosePort() || closedPort_; }));
    connect(WriteCardBtn, &QPushButton::clicked, this, Guarded([this] { WriteCardBtnClick(); }));
    connect(ReadCardBtn, &QPushButton::clicked, this, Guarded([this] { ReadCardBtnClick(); }));
    connect(EraseCardBtn, &QPushButton::clicked, this, Guarded([this] { device_.EraseCardData(); }));
}

TDateTime TDoorlockTestForm::CardStartTime(TDoorlockRecordManager::RoomTransaction& room,
                                           const std::string& roomKey, TDateTime checkIn, bool isCopy)
{
    if (!options_.UseNativeDoorlockDb)
        return checkIn;
    if (isCopy) {
        bool readFailed = false;
        const TDateTime last = room.GetLastCheckInTime(&readFailed);
        // A copy with another start than the room's current card would not
        // open with the guest's other cards.
        if (readFailed)
            throw ELockgateError("The room table could not be read, so the start time of room " + roomKey +
                                 "'s current card is not known; no copy is made");
        if (last.Value != 0.0)
            return last;
    }
    const TDateTime start = AddMinutes(now_(), -int64_t{options_.DelayMinutes});
    if (isCopy)
        room.InsertRoom(start);
    return start;
}

void TDoorlockTestForm::WriteCardBtnClick()
{
    // An unreadable date or code, or one the card cannot hold, raises here
    // and ends the write before the encoder or the store is touched; the
    // error box shows its text.
    const std::string building = TextOf(RoomBuildingCodeTxt);
    const std::string floor = TextOf(RoomFloorCodeTxt);
    const std::string room = TextOf(RoomNoTxt);
    const std::string roomKey = building + floor + room;
    const TDateTime checkIn = StrToDateTime(TextOf(CheckInDateTimeTxt));
    const TDateTime checkOut = StrToDateTime(TextOf(CheckOutDateTimeTxt));
    const bool isCopy = IsCopyCheckBox->isChecked();
    if (const std::string why = GuestCardRefusal(building, floor, room, checkIn, checkOut); !why.empty())
        throw ELockgateError(why);
    // A request for the same room on a connection thread waits until the
    // room's table row and this card agree.
    TDoorlockRecordManager::RoomTransaction hold(records_, roomKey);
    const TDateTime start = CardStartTime(hold, roomKey, checkIn, isCopy);
    int64_t cardNo = 0;
    const bool written = device_.WriteCardData("", building, floor, room, TestGuestName, start, start,
                                               checkOut, checkOut, isCopy, cardNo);
    if (written && options_.UseNativeDoorlockDb && !isCopy)
        hold.UpdateLastCheckInTime(start);
    if (options_.SaveDoorlockRecord)
        hold.InsertIssueRecord({"", std::to_string(cardNo), roomKey, 1, start, checkIn, checkOut, isCopy,
                                TestGuestName, now_()});
    hold.Commit();
}

void TDoorlockTestForm::ReadCardBtnClick()
{
    int64_t cardNo = 0;
    device_.ReadCardData(cardNo);
    NumberTxt->setText(QString::number(cardNo));
}

void ShowDoorlockTestForm()
{
    TDoorlockTestForm form(*DoorlockDevice, *DoorlockRecords, *SysOption);
    form.exec();
}
