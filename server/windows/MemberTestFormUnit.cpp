/*
 * Drives the member-card device by hand from a modal dialog: button clicks become calls on the
 * TBaseMember given to the constructor. Reading fills the number and password boxes, writing takes
 * its number from the same number box, and both get their channel from the card-type box through
 * Channel(). Each device call runs under MemberDeviceLock(), a std::mutex that is not recursive,
 * so nothing called while it is held may lock it again.
 */
#include "MemberTestFormUnit.h"
#include "ProcessWideUnit.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <mutex>
#include <string>

#include "BaseMemberUnit.h"
#include "WindowLook.h"

namespace {

// Serves both as the entry in the card-type box and as the text Channel() compares with, so
// changing it here keeps the two in step.
const QString HotelCard = QStringLiteral("酒店会员卡");
const QString AllianceCard = QStringLiteral("Corvane联盟卡");
constexpr int32_t HotelChannel = -1;
constexpr int32_t AllianceChannel = 11;

// What the print button puts on the card: a test card and a sample receipt.
const std::string TestCardNo = "88888888";
const std::string TestPrintText = "\r\n当前消费:100\r\n卡内余额:300";

} // namespace

TMemberTestForm::TMemberTestForm(TBaseMember& device, QWidget* owner)
    : TTestForm("MemberTestForm", {441, 311}, owner), device_(device)
{
    // The buttons must exist before the next two calls: one looks them up among the dialog's
    // children, the other connects through member pointers that are null until then.
    CreateControls();
    KeepEnterFromButtons();
    ConnectControls();
}

void TMemberTestForm::CreateControls()
{
    OpenPortBtn = Placed(new QPushButton(QStringLiteral("打开串口"), this), "OpenPortBtn", {64, 24, 75, 25});
    beepBtn = Placed(new QPushButton(QStringLiteral("Beep"), this), "beepBtn", {184, 24, 75, 25});
    ClosePortBtn =
        Placed(new QPushButton(QStringLiteral("关闭串口"), this), "ClosePortBtn", {304, 24, 75, 25});
    Label1 = Placed(new QLabel(QStringLiteral("类型"), this), "Label1", {64, 96, 48, 13});
    ChannelCmb = Placed(new QComboBox(this), "ChannelCmb", {120, 92, 145, 21});
    ChannelCmb->setEditable(true);
    ChannelCmb->addItems({HotelCard, AllianceCard});
    ChannelCmb->setCurrentIndex(0);
    Label2 = Placed(new QLabel(QStringLiteral("卡号"), this), "Label2", {64, 144, 48, 13});
    CardNoEdit = Placed(new QLineEdit(this), "CardNoEdit", {120, 140, 145, 21});
    Label3 = Placed(new QLabel(QStringLiteral("密码:"), this), "Label3", {64, 192, 48, 13});
    PasswordEdit = Placed(new QLineEdit(this), "PasswordEdit", {120, 188, 145, 21});
    PasswordEdit->setEchoMode(QLineEdit::Password);
    ReadCardBtn = Placed(new QPushButton(QStringLiteral("读卡"), this), "ReadCardBtn", {304, 140, 75, 25});
    WriteCardBtn = Placed(new QPushButton(QStringLiteral("写卡"), this), "WriteCardBtn", {304, 188, 75, 25});
    PrintCardBtn =
        Placed(new QPushButton(QStringLiteral("打印卡"), this), "PrintCardBtn", {304, 240, 75, 25});
}

void TMemberTestForm::ConnectControls()
{
    // The handler runs on the window's own thread, so while another thread holds the lock the
    // dialog stands still.
    connect(OpenPortBtn, &QPushButton::clicked, this, [this] {
        std::lock_guard<std::mutex> guard(MemberDeviceLock());
        device_.OpenPort();
    });
    connect(beepBtn, &QPushButton::clicked, this, [this] {
        std::lock_guard<std::mutex> guard(MemberDeviceLock());
        device_.Beep();
    });
    connect(ClosePortBtn, &QPushButton::clicked, this, [this] {
        std::lock_guard<std::mutex> guard(MemberDeviceLock());
        device_.ClosePort();
    });
    connect(ReadCardBtn, &QPushButton::clicked, this, &TMemberTestForm::ReadCardBtnClick);
    connect(WriteCardBtn, &QPushButton::clicked, this, &TMemberTestForm::WriteCardBtnClick);
    connect(PrintCardBtn, &QPushButton::clicked, this, &TMemberTestForm::PrintCardBtnClick);
}

int32_t TMemberTestForm::Channel() const
{
    // The match is exact: the first list entry gives -1, while the second entry, an empty box or
    // the hotel text with a space added gives 11.
    return ChannelCmb->currentText() == HotelCard ? HotelChannel : AllianceChannel;
}

void TMemberTestForm::ReadCardBtnClick()
{
    // These start empty, so a read that fills in nothing clears both boxes. The last three are
    // fetched but not shown.
    std::string cardNo, password, expireDate, guestName, score;
    {
        // The inner block releases the lock before the boxes are updated.
        std::lock_guard<std::mutex> guard(MemberDeviceLock());
        device_.ReadCardData(false, cardNo, password, expireDate, guestName, score, Channel());
    }
    // Shown whatever the answer, so that what a failing device reports is visible too.
    CardNoEdit->setText(QString::fromStdString(cardNo));
    PasswordEdit->setText(QString::fromStdString(password));
}

void TMemberTestForm::WriteCardBtnClick()
{
    const std::string cardNo = CardNoEdit->text().toStdString();
    std::lock_guard<std::mutex> guard(MemberDeviceLock());
    device_.WriteCardData(cardNo, "", "", "", Channel());
}

// Prints the fixed number and text, whatever the boxes and the card type hold.
void TMemberTestForm::PrintCardBtnClick()
{
    std::lock_guard<std::mutex> guard(MemberDeviceLock());
    device_.PrintCard(TestCardNo, TestPrintText);
}

void ShowMemberTestForm()
{
    TMemberTestForm form(*MemberDevice);
    form.exec();
}
