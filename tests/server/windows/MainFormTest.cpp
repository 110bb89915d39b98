// The main window: its title for the kind, its listener, its actions and the
// password that guards closing; the listener is reached over real TCP.
#include <gtest/gtest.h>

#include <QAction>
#include <QLocale>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QToolBar>
#include <QToolButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "BaseDoorlockUnit.h"
#include "BasePoliceUnit.h"
#include "CardIssuerUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "InterfaceKindUnit.h"
#include "ListenerUnit.h"
#include "MainFormUnit.h"
#include "MessageHandlerUnit.h"
#include "PasswordUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "ProcessWideUnit.h"
#include "SysOptionUnit.h"
#include "WindowTestSupport.h"

namespace {

// Builds the real main window for each interface kind and drives it through its actions, its close
// event and its TCP port. A test first sets the process-wide variables through TWindowGlobals,
// then registers a TModalAnswer under the object name of the dialog it expects, here the password
// prompt, and only then triggers the action, because a modal dialog holds the calling code until
// it is answered. Message boxes are collected by TBoxRecorder, so a recorder has to exist before
// the window or action that may raise one.
const QString Prompt = QStringLiteral("CheckPasswordForm");

// The process-wide state the window reads, set for one test and put back.
class TWindowGlobals {
public:
    explicit TWindowGlobals(int32_t kind, TBaseDoorlock* device = nullptr)
        : doorlock{issuer, device, &keepConnection, home.LogFile.get()}
    {
        InterfaceKind = kind;
        DoorlockDevice = device;
        home.SysOption->Password = HashAdminPassword("secret");
        home.SysOption->DoorlockPortNo = FreeTcpPort();
        home.SysOption->PolicePortNo = home.SysOption->DoorlockPortNo;
        home.SysOption->MemberPortNo = home.SysOption->DoorlockPortNo;
        home.SysOption->HandPortNo = home.SysOption->DoorlockPortNo;
    }
    ~TWindowGlobals()
    {
        InterfaceKind = 1;
        DoorlockDevice = nullptr;
    }
    int Port() const { return home.SysOption->DoorlockPortNo; }
    // The door-lock requests served as start-up would have them served.
    THandlerFactory Handlers() const { return HandlerFactoryForKind(InterfaceKind, kinds); }

    TTestHome home;
    const TCardIssuer issuer{TCardRules{}, nullptr, home.LogFile.get()};
    std::atomic<bool> keepConnection{false};
    const TDoorlockContext doorlock;
    const TKindContext kinds{&doorlock, nullptr, nullptr, nullptr, home.LogFile.get()};
};

QString Memo(QWidget* form)
{
    return Control<QPlainTextEdit>(form, "InfoMemo")->toPlainText();
}

// Closes form, answering the prompt with password or with Cancel (null).
bool CloseWith(QWidget* form, const char* password, const std::function<void()>& whilePromptIsUp = {})
{
    // Registered before close(), which does not return while the prompt is up. The callback can
    // capture the arguments by reference because it runs inside that call.
    TModalAnswer answer(Prompt, [&](QWidget* prompt) {
        // Runs before anything is typed, so the caller can look at the window while the password
        // is still awaited.
        if (whilePromptIsUp)
            whilePromptIsUp();
        if (!password) {
            Click(prompt, "btnCancel");
            return;
        }
        TypeInto(prompt, "edtPswd", QString::fromUtf8(password));
        Click(prompt, "btnOK");
        // A refused password leaves the prompt open. Cancel then ends it; otherwise the close()
        // below would never return.
        if (prompt->isVisible())
            Click(prompt, "btnCancel");
    });
    // True when the form accepted the close, so both a wrong password and Cancel give false.
    return form->close();
}

// Gives the same guest on every call, which lets a test ask again for the expected value after the
// window has shown its own.
class TGuestAtTheDesk : public TBasePolice {
public:
    std::optional<TPoliceGuest> CurrentGuest() override
    {
        TPoliceGuest guest;
        guest.RoomNo = "0101";
        guest.Name = "张三";
        guest.GenderID = "1";
        return guest;
    }
};

// Counts the calls instead of opening a dialog, so a test can tell whether the options were
// reached without having to answer a second window.
class TRecordingOptions : public TBaseDoorlock {
public:
    void ShowOptions() override { ++Shown; }
    int Shown = 0;
};

} // namespace

TEST(MainForm, CaptionAndApplicationTitleAreTheKindsTitle)
{
    const std::pair<int32_t, const char*> kinds[] = {{1, "CorvaneXentra门锁接口"},
                                                     {2, "CorvaneXentra公安接口"},
                                                     {3, "CorvaneXentra会员卡接口"},
                                                     {4, "CorvaneXentra手牌接口"}};
    for (const auto& [kind, title] : kinds) {
        // Globals, window and listener are rebuilt for each kind, so each pass starts its own
        // listener on its own port.
        TWindowGlobals globals(kind);
        TMainForm form(*globals.home.SysOption);
        EXPECT_EQ(form.windowTitle(), QString::fromUtf8(title));
        EXPECT_EQ(QGuiApplication::applicationDisplayName(), QString::fromUtf8(title));
        EXPECT_EQ(Memo(&form), QString::fromStdString(ListenerStartMessage(kind)));
        ASSERT_NE(form.TCPServer(), nullptr);
        EXPECT_TRUE(form.TCPServer()->Active());
        EXPECT_EQ(form.TCPServer()->Port(), globals.Port());
    }
}

// Flattens each menu into one string, "title: item, item", with "-" for a separator, so that a
// single comparison covers texts, order and grouping. The tool bar is flattened in the same way,
// but by the object names of its buttons.
TEST(MainForm, MenusAndToolBarHoldTheActionsInTheirOrder)
{
    TWindowGlobals globals(1);
    TMainForm form(*globals.home.SysOption);
    QStringList menus;
    for (QAction* menu : form.menuBar()->actions()) {
        QStringList items;
        for (QAction* item : menu->menu()->actions())
            items << (item->isSeparator() ? QStringLiteral("-") : item->text());
        menus << menu->text() + QStringLiteral(": ") + items.join(QStringLiteral(", "));
    }
    EXPECT_EQ(menus, QStringList({QStringLiteral("文件(&F): 退出(&X)"),
                                  QStringLiteral("工具(&T): 选项(&O)..., 测试(&T), -, 更改管理员密码(&C)"),
                                  QStringLiteral("帮助(&H): 关于(&A)...")}));
    QStringList buttons;
    auto* toolBar = Control<QToolBar>(&form, "ToolBar");
    for (QAction* action : toolBar->actions())
        buttons << (action->isSeparator() ? QStringLiteral("-")
                                          : toolBar->widgetForAction(action)->objectName());
    EXPECT_EQ(buttons, QStringList({QStringLiteral("OptionButton"), QStringLiteral("ChangePasswordButton"),
                                    QStringLiteral("-"), QStringLiteral("HelpButton"), QStringLiteral("-"),
                                    QStringLiteral("ExitButton")}));
    for (const char* name : {"ExitAction", "OptionAction", "ChangePasswordAction", "AboutAction"})
        EXPECT_FALSE(Control<QAction>(&form, name)->icon().isNull()) << name;
    // The test action is the one without an icon, and it has no button in the tool bar list above
    // either.
    EXPECT_TRUE(Control<QAction>(&form, "TestAction")->icon().isNull());
}

TEST(MainForm, ClosesOnlyWithThePasswordAndServesWhileThePromptIsUp)
{
    TWindowGlobals globals(1);
    TBoxRecorder boxes;
    TMainForm form(*globals.home.SysOption, globals.Handlers());
    form.show();
    bool servedDuringPrompt = false;
    EXPECT_FALSE(CloseWith(&form, "wrong", [&] { servedDuringPrompt = Serves(globals.Port()); }));
    EXPECT_TRUE(servedDuringPrompt);
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, QStringLiteral("密码错误 ！"));
    EXPECT_FALSE(CloseWith(&form, nullptr));
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(Serves(globals.Port()));
    bool closed = false;
    QObject::connect(&form, &TMainForm::Closed, [&closed] { closed = true; });
    EXPECT_TRUE(CloseWith(&form, " secret "));
    EXPECT_TRUE(closed);
}

TEST(MainForm, TheModalRunEndsWithTheConfirmedCloseAndStopsTheListener)
{
    TWindowGlobals globals(1);
    bool closeRefused = false;
    TModalAnswer answer(QStringLiteral("MainForm"), [&](QWidget* form) {
        EXPECT_EQ(MainForm, form);
        closeRefused = !CloseWith(form, nullptr);
        TModalAnswer confirm(Prompt, [](QWidget* prompt) {
            TypeInto(prompt, "edtPswd", QStringLiteral("secret"));
            PressKey(prompt, Qt::Key_Return);
        });
        Control<QAction>(form, "ExitAction")->trigger();
        EXPECT_TRUE(confirm.Ran());
    });
    RunDoorlockInterface(nullptr, *globals.home.SysOption, globals.Handlers());
    EXPECT_TRUE(answer.Ran());
    EXPECT_TRUE(closeRefused);
    EXPECT_EQ(MainForm, nullptr);
    EXPECT_FALSE(Serves(globals.Port()));
}

TEST(MainForm, APortAlreadyTakenIsShownAndTheWindowStillOpens)
{
    TWindowGlobals globals(1);
    // A plain socket takes the port first. The zeroed address means all interfaces, so the
    // window's own bind to the same port must fail.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(globals.Port()));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // The bind fails while the form is being constructed, so the recorder has to be in place
    // before it.
    TBoxRecorder boxes;
    {
        TMainForm form(*globals.home.SysOption);
        ASSERT_EQ(boxes.Boxes.size(), 1u);
        EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("错误"));
        EXPECT_EQ(boxes.Boxes[0].Text,
                  QStringLiteral("Could not bind socket. Address and port are already in use."));
        EXPECT_EQ(Memo(&form), QString::fromStdString(ListenerStartMessage(1)));
        form.show();
        EXPECT_TRUE(form.isVisible());
    }
    ::close(holder);
    // Counted again after the form is destroyed: taking down a window whose listener never started
    // raises no second box.
    EXPECT_EQ(boxes.Boxes.size(), 1u);
}

TEST(MainForm, OptionActionAsksThePasswordThenShowsTheKindsOptionsWhenPresent)
{
    struct TCase {
        int32_t kind;
        bool withDevice;
        const char* password;
        int shown;
    };
    // Only kind 1 with a device and the right password reaches ShowOptions. Kinds 2 to 4 get the
    // door lock device too, which shows that the kind decides and not merely the presence of a
    // device.
    for (const TCase& c :
         {TCase{1, true, "secret", 1}, TCase{1, true, "wrong", 0}, TCase{1, false, "secret", 0},
          TCase{2, true, "secret", 0}, TCase{3, true, "secret", 0}, TCase{4, true, "secret", 0}}) {
        // Declared before the globals, so it is destroyed after they have dropped their pointer to
        // it.
        TRecordingOptions device;
        TWindowGlobals globals(c.kind, c.withDevice ? &device : nullptr);
        TBoxRecorder boxes;
        TMainForm form(*globals.home.SysOption);
        TModalAnswer answer(Prompt, [&](QWidget* prompt) {
            TypeInto(prompt, "edtPswd", QString::fromUtf8(c.password));
            Click(prompt, "btnOK");
            if (prompt->isVisible())
                Click(prompt, "btnCancel");
        });
        Control<QAction>(&form, "OptionAction")->trigger();
        // The password is asked in every case, even where there are no options to show afterwards.
        EXPECT_TRUE(answer.Ran()) << c.kind;
        EXPECT_EQ(device.Shown, c.shown) << c.kind << " " << c.password;
    }
}

TEST(MainForm, TestActionOpensTheDoorlockTestDialogOnlyForTheDoorLockWithADevice)
{
    for (int32_t kind : {1, 2, 3, 4}) {
        TBaseDoorlock device;
        TWindowGlobals globals(kind, &device);
        TDoorlockRecordManager store(globals.home.File("Client.db"));
        // TWindowGlobals does not manage this pointer, so it is set here and cleared before the
        // store goes out of scope at the end of the pass.
        DoorlockRecords = &store;
        TBoxRecorder boxes;
        TMainForm form(*globals.home.SysOption);
        TModalAnswer answer(QStringLiteral("DoorlockTestForm"), [](QWidget* dialog) { dialog->close(); });
        Control<QAction>(&form, "TestAction")->trigger();
        // For kinds 2 to 4 the answer must stay unused, and no message box may appear in its
        // place.
        EXPECT_EQ(answer.Ran(), kind == 1) << kind;
        EXPECT_TRUE(boxes.Boxes.empty());
        DoorlockRecords = nullptr;
    }
    // The other half of the condition: the right kind without a device opens nothing.
    TWindowGlobals globals(1, nullptr);
    TMainForm form(*globals.home.SysOption);
    TModalAnswer answer(QStringLiteral("DoorlockTestForm"), [](QWidget* dialog) { dialog->close(); });
    Control<QAction>(&form, "TestAction")->trigger();
    EXPECT_FALSE(answer.Ran());
}

TEST(MainForm, PoliceTestActionShowsTheCurrentGuestWhenADeviceIsPresent)
{
    TWindowGlobals globals(2);
    TGuestAtTheDesk police;
    PoliceDevice = &police;
    TBoxRecorder boxes;
    TMainForm form(*globals.home.SysOption);
    Control<QAction>(&form, "TestAction")->trigger();
    // Cleared before the first ASSERT, which leaves the test at once on failure and would
    // otherwise keep the global pointing at a destroyed local.
    PoliceDevice = nullptr;
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text,
              QString::fromStdString(TPoliceMessageHandler::GuestToXml(*police.CurrentGuest())));
    EXPECT_TRUE(boxes.Boxes[0].Text.contains(QStringLiteral("张三")));
    EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("CorvaneXentra公安接口"));
    EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::NoIcon); // a plain box, OK only
}

TEST(MainForm, DatesConvertWithDashAndColonUnderAForeignLocale)
{
    // Set before the window is built, so neither its construction nor the conversions may pick up
    // Japanese date formats. The last line sets the default to the C locale for the tests that
    // follow.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    TWindowGlobals globals(1);
    TMainForm form(*globals.home.SysOption);
    const TDateTime t = StrToDateTime("2013-05-06 15:30:07");
    const TDateTimeParts p = DecodeDateTime(t);
    EXPECT_EQ(std::vector<int>({p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second}),
              std::vector<int>({2013, 5, 6, 15, 30, 7}));
    EXPECT_EQ(DateTimeToStr(t), "2013-05-06 15:30:07");
    // A date without a time is read as midnight and written back with the time spelled out.
    EXPECT_EQ(DateTimeToStr(StrToDateTime("2013-05-06")), "2013-05-06 00:00:00");
    QLocale::setDefault(QLocale::c());
}
