// The hand-tag and member-card test dialogs driven offscreen, and the main
// window's test action for the three kinds.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <string>
#include <vector>

#include "HandTestFormUnit.h"
#include "KindsTestSupport.h"
#include "MainFormUnit.h"
#include "MemberTestFormUnit.h"
#include "PasswordUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "WindowTestSupport.h"

namespace {

// 2013-05-06 15:30:00
TDateTime FixedNow()
{
    // Passed to the hand form as its clock, so that the times it shows can be compared with fixed
    // texts.
    return EncodeDateTime({2013, 5, 6, 15, 30, 0, 0});
}

struct TCaption {
    const char* Name;
    QString Text;
};

// Tries the widget classes in turn; the button branch also covers check boxes. A control of
// another class yields its class name in angle brackets, such as <QSpinBox>, so a wrong control
// type shows up as a readable mismatch.
QString TextOf(QWidget* window, const char* name)
{
    QWidget* control = Control<QWidget>(window, name);
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        return edit->text();
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text();
    if (auto* combo = qobject_cast<QComboBox*>(control))
        return combo->currentText();
    return QStringLiteral("<%1>").arg(QString::fromLatin1(control->metaObject()->className()));
}

// Texts are compared as UTF-8 std::string so that GoogleTest can print both sides; the control's
// name is added to the failure.
void ExpectCaptions(QWidget* window, const std::vector<TCaption>& captions)
{
    for (const TCaption& c : captions)
        EXPECT_EQ(TextOf(window, c.Name).toStdString(), c.Text.toStdString()) << c.Name;
}

TEST(HandTestForm, ShowsTheDesignedControlsAndTimes)
{
    TFakeHand device;
    THandTestForm form(device, FixedNow);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("测试"));
    EXPECT_EQ(form.size(), QSize(599, 394));
    // With the clock at 15:30 on 6 May, the start is expected one hour earlier, at 14:30, and the
    // end two days later, at 15:30 on 8 May.
    ExpectCaptions(&form, {{"OpenPortBtn", "打开串口"},
                           {"beepBtn", "Beep"},
                           {"ClosePortBtn", "关闭串口"},
                           {"Label2", "楼号:"},
                           {"RoomBuildingCodeTxt", "00"},
                           {"Label3", "楼层:"},
                           {"RoomFloorCodeTxt", "01"},
                           {"Label4", "房号:"},
                           {"RoomNoTxt", "01"},
                           {"Label7", "起始时间："},
                           {"CheckInDateTimeTxt", "2013-05-06 14:30:00"},
                           {"Label8", "到"},
                           {"CheckOutDateTimeTxt", "2013-05-08 15:30:00"},
                           {"IsCopyCheckBox", "复制"},
                           {"WriteCardBtn", "写卡"},
                           {"Label1", "卡号"},
                           {"HandNoTxt", ""},
                           {"ReadCardBtn", "读卡"},
                           {"EraseCardBtn", "销卡"}});
    EXPECT_FALSE(Control<QCheckBox>(&form, "IsCopyCheckBox")->isChecked());
    EXPECT_TRUE(ControlsOutside(&form).empty());
    // Merely building the form must not touch the device.
    EXPECT_TRUE(device.Calls.empty());
}

TEST(HandTestForm, ButtonsCallTheDevice)
{
    struct TCase {
        const char* Button;
        const char* Call;
        bool Answer;
        // What HandNoTxt shows afterwards; it starts as "typed".
        const char* Shown;
    };
    // The fake writes "1024" into the number it is handed on read, write and erase alike. The
    // write and erase rows still expect "typed", so only reading may copy the number back into the
    // field.
    for (const TCase& c :
         {TCase{"OpenPortBtn", "OpenPort", true, "typed"}, TCase{"beepBtn", "Beep", true, "typed"},
          TCase{"ClosePortBtn", "ClosePort", true, "typed"},
          TCase{"ReadCardBtn", "ReadCardData", true, "1024"},
          // The number a device reports is shown even when it answers no.
          TCase{"ReadCardBtn", "ReadCardData", false, "1024"},
          TCase{"WriteCardBtn", "WriteCardData", true, "typed"},
          TCase{"EraseCardBtn", "EraseCardData", true, "typed"}}) {
        // A new device for each row keeps Calls down to the one click made here.
        TFakeHand device;
        device.Answer = c.Answer;
        THandTestForm form(device, FixedNow);
        // A known text in the field makes "left alone" distinguishable from "overwritten", which
        // an empty field would not.
        TypeInto(&form, "HandNoTxt", QStringLiteral("typed"));
        Click(&form, c.Button);
        EXPECT_EQ(device.Calls, std::vector<std::string>{c.Call}) << c.Button;
        EXPECT_EQ(TextOf(&form, "HandNoTxt").toStdString(), c.Shown) << c.Button;
    }
}

TEST(MemberTestForm, ShowsTheDesignedControls)
{
    TFakeMember device;
    TMemberTestForm form(device);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("测试"));
    EXPECT_EQ(form.size(), QSize(441, 311));
    ExpectCaptions(&form, {{"OpenPortBtn", "打开串口"},
                           {"beepBtn", "Beep"},
                           {"ClosePortBtn", "关闭串口"},
                           {"Label1", "类型"},
                           {"ChannelCmb", "酒店会员卡"},
                           {"Label2", "卡号"},
                           {"CardNoEdit", ""},
                           {"Label3", "密码:"},
                           {"PasswordEdit", ""},
                           {"ReadCardBtn", "读卡"},
                           {"WriteCardBtn", "写卡"},
                           {"PrintCardBtn", "打印卡"}});
    auto* channel = Control<QComboBox>(&form, "ChannelCmb");
    // The box accepts free text as well as its two items, so its text need not match the selected
    // index.
    EXPECT_TRUE(channel->isEditable());
    ASSERT_EQ(channel->count(), 2);
    EXPECT_EQ(channel->itemText(0), QStringLiteral("酒店会员卡"));
    EXPECT_EQ(channel->itemText(1), QStringLiteral("Corvane联盟卡"));
    EXPECT_EQ(Control<QLineEdit>(&form, "PasswordEdit")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(ControlsOutside(&form).empty());
}

TEST(MemberTestForm, ChannelFollowsTheCardType)
{
    struct TCase {
        int Index;
        const char* Typed;
        int32_t Channel;
    };
    // The channel goes by the text, not the index: index 0 gives -1 while it reads 酒店会员卡, but 11
    // once 其他卡 is typed over it. Any text here other than that one name gives 11, the empty one
    // included.
    for (const TCase& c : {TCase{0, nullptr, -1}, TCase{1, nullptr, 11}, TCase{0, "酒店会员卡", -1},
                           TCase{0, "其他卡", 11}, TCase{0, "", 11}}) {
        TFakeMember device;
        TMemberTestForm form(device);
        auto* combo = Control<QComboBox>(&form, "ChannelCmb");
        combo->setCurrentIndex(c.Index);
        // A null Typed keeps the selected item's text, whereas an empty string is a real edit that
        // clears it.
        if (c.Typed)
            combo->setEditText(QString::fromUtf8(c.Typed));
        TypeInto(&form, "CardNoEdit", QStringLiteral("C-9"));
        Click(&form, "WriteCardBtn");
        Click(&form, "ReadCardBtn");
        // Stops the test before the element access below if the click did not reach the device.
        ASSERT_EQ(device.Writes.size(), 1u);
        EXPECT_EQ(device.Writes[0].Channel, c.Channel) << c.Index << " " << (c.Typed ? c.Typed : "");
        ASSERT_EQ(device.Reads.size(), 1u);
        EXPECT_EQ(device.Reads[0].Channel, c.Channel) << c.Index << " " << (c.Typed ? c.Typed : "");
    }
}

TEST(MemberTestForm, ButtonsCallTheDevice)
{
    // The expectations are the same for both answers: a device that reports failure must not
    // change what is sent or shown.
    for (bool answer : {true, false}) {
        TFakeMember device;
        device.Answer = answer;
        TMemberTestForm form(device);
        TypeInto(&form, "CardNoEdit", QStringLiteral("C-9"));
        Click(&form, "WriteCardBtn");
        ASSERT_EQ(device.Writes.size(), 1u);
        EXPECT_EQ(device.Writes[0].CardNo, "C-9");
        // Joining the three texts gives an empty string only if each of them is empty.
        EXPECT_EQ(device.Writes[0].Text1 + device.Writes[0].Text2 + device.Writes[0].Text3, "");

        Click(&form, "PrintCardBtn");
        ASSERT_EQ(device.Prints.size(), 1u);
        // The print button sends a fixed sample card number and text, not the "C-9" typed into the
        // form.
        EXPECT_EQ(device.Prints[0].CardNo, "88888888");
        EXPECT_EQ(device.Prints[0].Text, "\r\n当前消费:100\r\n卡内余额:300");

        // What the device reports is shown whatever it answers.
        Click(&form, "ReadCardBtn");
        ASSERT_EQ(device.Reads.size(), 1u);
        EXPECT_FALSE(device.Reads[0].ReadFlag);
        // The number from the device replaces the typed "C-9", and the password arrives unchanged,
        // angle brackets included.
        EXPECT_EQ(TextOf(&form, "CardNoEdit"), QStringLiteral("M-77"));
        EXPECT_EQ(TextOf(&form, "PasswordEdit"), QStringLiteral("pw<1>"));

        for (const char* button : {"OpenPortBtn", "beepBtn", "ClosePortBtn"})
            Click(&form, button);
        // Calls keeps the order of the clicks, so this also proves that each button made exactly
        // one call and no other button's call.
        EXPECT_EQ(device.Calls, (std::vector<std::string>{"WriteCardData", "PrintCard", "ReadCardData",
                                                          "OpenPort", "Beep", "ClosePort"}));
    }
}

// The process-wide state the main window reads, set for one test and put back.
class TKindWindow {
public:
    // All three kinds get the same free port, so the settings suit whichever kind is passed in.
    // The home member already exists when this body runs.
    explicit TKindWindow(int32_t kind)
    {
        InterfaceKind = kind;
        home.SysOption->Password = HashAdminPassword("secret");
        const int port = FreeTcpPort();
        home.SysOption->PolicePortNo = port;
        home.SysOption->MemberPortNo = port;
        home.SysOption->HandPortNo = port;
    }
    // The device pointers are aimed at fakes on a test's stack, so they must not outlast that
    // test. Kind 1 is put back for the same reason: later tests read the same variables.
    ~TKindWindow()
    {
        InterfaceKind = 1;
        HandDevice = nullptr;
        MemberDevice = nullptr;
        PoliceDevice = nullptr;
    }

    // Built before the constructor body, which fills in its options, and destroyed after the
    // destructor body. Tests hand its SysOption to the main form, so the TKindWindow must be
    // declared before the form.
    TTestHome home;
};

// Each kind opens its own dialog, on its own device, and only while that
// device is installed.
TEST(KindTestAction, OpensTheKindsDialogOnlyWithItsDevice)
{
    struct TCase {
        int32_t Kind;
        bool WithDevice;
    };
    // Both dialogs with and without a device. The rows without one expect the action to do
    // nothing.
    for (const TCase& c : {TCase{3, true}, TCase{3, false}, TCase{4, true}, TCase{4, false}}) {
        TKindWindow window(c.Kind);
        TFakeHand hand;
        TFakeMember member;
        // Both fakes are installed whatever the kind, so a dialog opened on the wrong device would
        // leave its beep in the other fake's Calls.
        HandDevice = c.WithDevice ? &hand : nullptr;
        MemberDevice = c.WithDevice ? &member : nullptr;
        TBoxRecorder boxes;
        TMainForm form(*window.home.SysOption);
        QString opened;
        // Whichever dialog comes up is pressed and closed, so a wrong one cannot hang the run.
        QTimer poll;
        // The action does not return while a modal dialog is open, so the dialog has to be
        // operated from a timer that fires inside its event loop.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (QWidget* dialog = QApplication::activeModalWidget()) {
                // Stopped first, so that a later tick cannot press the button a second time.
                poll.stop();
                // The name is taken before the dialog is closed, while the object surely still
                // exists.
                opened = dialog->objectName();
                Click(dialog, "beepBtn");
                dialog->close();
            }
        });
        // Must be running before the action is triggered, since nothing after the trigger is
        // reached until the dialog closes.
        poll.start(5);
        Control<QAction>(&form, "TestAction")->trigger();
        // An empty name stands for "no dialog came up", which is also the initial value of opened.
        const QString expected = !c.WithDevice ? QString()
                                 : c.Kind == 3 ? QStringLiteral("MemberTestForm")
                                               : QStringLiteral("HandTestForm");
        EXPECT_EQ(opened.toStdString(), expected.toStdString()) << c.Kind;
        const std::vector<std::string> beeped{"Beep"};
        // One beep on the kind's own device and none on the other; together the two checks tie the
        // dialog to its device.
        EXPECT_EQ(member.Calls, c.WithDevice && c.Kind == 3 ? beeped : std::vector<std::string>{});
        EXPECT_EQ(hand.Calls, c.WithDevice && c.Kind == 4 ? beeped : std::vector<std::string>{});
        EXPECT_TRUE(boxes.Boxes.empty());
    }
}

TEST(KindTestAction, PoliceShowsTheCurrentGuestText)
{
    TKindWindow window(2);
    TFakePolice device;
    TBoxRecorder boxes;
    TMainForm form(*window.home.SysOption);
    QAction* test = Control<QAction>(&form, "TestAction");

    test->trigger(); // no device: nothing
    // Installed after the form was built, so the action has to look at the pointer when it is
    // triggered, not when the window is created.
    PoliceDevice = &device;
    test->trigger(); // no current guest: nothing
    // The recorder has been in place since before the first trigger, so this covers both the
    // missing device and the missing guest.
    EXPECT_TRUE(boxes.Boxes.empty());

    device.Guest = SampleGuest();
    test->trigger();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    // The box must show exactly the text the police handler produces for the same guest.
    EXPECT_EQ(boxes.Boxes[0].Text.toStdString(), TPoliceMessageHandler::GuestToXml(SampleGuest()));
    // A literal start is checked as well, because the comparison above would still hold if
    // GuestToXml itself changed its markup.
    EXPECT_EQ(boxes.Boxes[0].Text.toStdString().rfind("<Guest><RoomNo>0101</RoomNo>", 0), 0u);
}

} // namespace
