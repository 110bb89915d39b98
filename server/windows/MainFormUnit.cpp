#include "MainFormUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>

#include "AboutFormUnit.h"
#include "BaseDoorlockUnit.h"
#include "BaseHandUnit.h"
#include "BaseMemberUnit.h"
#include "BasePoliceUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DoorlockTestFormUnit.h"
#include "HandTestFormUnit.h"
#include "ListenerUnit.h"
#include "LogFileUnit.h"
#include "MemberTestFormUnit.h"
#include "MessageHandlerUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "ProcessWideUnit.h"
#include "SysOptionUnit.h"
#include "WindowApplication.h"
#include "WindowLook.h"

TMainForm* MainForm = nullptr;

namespace {

// InfoMemo as the core sees it. Lines from another thread are handed to the
// main thread, which alone writes the memo.
class TMemoSink : public TInfoMemo {
public:
    explicit TMemoSink(QPlainTextEdit* memo) : memo_(memo) {}
    void Append(const std::string& line) override
    {
        const QString text = QString::fromStdString(line);
        QPlainTextEdit* memo = memo_;
        QMetaObject::invokeMethod(
            memo, [memo, text] { memo->appendPlainText(text); }, Qt::AutoConnection);
    }

private:
    QPlainTextEdit* memo_;
};

// The window's part of the kind table: whether the kind's device is
// installed, its options dialog and its test action, run only while the
// device is installed.
struct TKindTest {
    TInterfaceKind Kind;
    bool (*DevicePresent)();
    void (*ShowOptions)();
    void (*Run)(TMainForm& form);
};

template <class TDevice, TDevice** Device> bool Present()
{
    return *Device != nullptr;
}

template <class TDevice, TDevice** Device> void ShowOptionsOf()
{
    if (*Device != nullptr)
        (*Device)->ShowOptions();
}

// The police device answers CurrentGuest on connection threads; its options
// dialog must not run in the middle of one.
void ShowPoliceOptions()
{
    if (PoliceDevice == nullptr)
        return;
    std::lock_guard hold(PoliceDeviceLock());
    PoliceDevice->ShowOptions();
}

void ShowPoliceGuest(TMainForm& form)
{
    if (auto text = PoliceTestText(PoliceDevice))
        ShowMessageBox(&form, QMessageBox::NoIcon, form.windowTitle(), QString::fromStdString(*text));
}

const TKindTest KindTests[] = {
    {TInterfaceKind::Doorlock, Present<TBaseDoorlock, &DoorlockDevice>,
     ShowOptionsOf<TBaseDoorlock, &DoorlockDevice>, [](TMainForm&) { ShowDoorlockTestForm(); }},
    {TInterfaceKind::Police, Present<TBasePolice, &PoliceDevice>, ShowPoliceOptions, ShowPoliceGuest},
    {TInterfaceKind::Member, Present<TBaseMember, &MemberDevice>, ShowOptionsOf<TBaseMember, &MemberDevice>,
     [](TMainForm&) { ShowMemberTestForm(); }},
    {TInterfaceKind::Hand, Present<TBaseHand, &HandDevice>, ShowOptionsOf<TBaseHand, &HandDevice>,
     [](TMainForm&) { ShowHandTestForm(); }},
};

const TKindTest* KindTestOf(int32_t kind)
{
    for (const TKindTest& test : KindTests)
        if (static_cast<int32_t>(test.Kind) == kind)
            return &test;
    return nullptr;
}

} // namespace

TMainForm::TMainForm(TSysOption& options, THandlerFactory handlers, QWidget* parent)
    : QMainWindow(parent), options_(options), handlers_(std::move(handlers))
{
    setObjectName(QStringLiteral("MainForm"));
    // The designed caption; FormCreate replaces it with the kind's title.
    setWindowTitle(QStringLiteral("CorvaneXentra公安接口"));
    setWindowIcon(LockgateIcon());
    setFont(DesignedFont(QStringLiteral("MS Sans Serif"), 11));
    InfoMemo = new QPlainTextEdit(this);
    InfoMemo->setObjectName(QStringLiteral("InfoMemo"));
    InfoMemo->setMinimumSize(200, 100);
    setCentralWidget(InfoMemo);
    memo_ = std::make_unique<TMemoSink>(InfoMemo);
    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setFixedHeight(21);
    setStatusBar(StatusBar);
    CreateActions();
    CreateMenu();
    CreateToolBar();
    ConnectActions();
    resize(857, menuBar()->sizeHint().height() + 442);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

TMainForm::~TMainForm()
{
    try {
        StopListener();
    } catch (...) {
        ShowException(std::current_exception());
    }
    // Releasing the listener waits for connection threads still in a request.
    tcpServer_.reset();
}

void TMainForm::CreateActions()
{
    auto make = [this](const char* name, const QString& caption, int image) {
        auto* action = new QAction(caption, this);
        action->setObjectName(QString::fromLatin1(name));
        if (image >= 0)
            action->setIcon(ImageListIcon(image));
        return action;
    };
    ExitAction = make("ExitAction", QStringLiteral("退出(&X)"), 3);
    OptionAction = make("OptionAction", QStringLiteral("选项(&O)..."), 0);
    ChangePasswordAction = make("ChangePasswordAction", QStringLiteral("更改管理员密码(&C)"), 1);
    AboutAction = make("AboutAction", QStringLiteral("关于(&A)..."), 2);
    TestAction = make("TestAction", QStringLiteral("测试(&T)"), -1);
}

void TMainForm::CreateMenu()
{
    QMenuBar* mainMenu = menuBar();
    mainMenu->setObjectName(QStringLiteral("MainMenu"));
    QMenu* file = mainMenu->addMenu(QStringLiteral("文件(&F)"));
    file->addAction(ExitAction);
    QMenu* tools = mainMenu->addMenu(QStringLiteral("工具(&T)"));
    tools->addAction(OptionAction);
    tools->addAction(TestAction);
    tools->addSeparator();
    tools->addAction(ChangePasswordAction);
    QMenu* help = mainMenu->addMenu(QStringLiteral("帮助(&H)"));
    help->addAction(AboutAction);
}

void TMainForm::CreateToolBar()
{
    ToolBar = addToolBar(QStringLiteral("ToolBar"));
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setFixedHeight(25);
    ToolBar->setIconSize(QSize(16, 16));
    ToolBar->setMovable(false);
    auto add = [this](QAction* action, const char* name) {
        ToolBar->addAction(action);
        ToolBar->widgetForAction(action)->setObjectName(QString::fromLatin1(name));
    };
    add(OptionAction, "OptionButton");
    add(ChangePasswordAction, "ChangePasswordButton");
    ToolBar->addSeparator();
    add(AboutAction, "HelpButton");
    ToolBar->addSeparator();
    add(ExitAction, "ExitButton");
}

void TMainForm::ConnectActions()
{
    connect(ExitAction, &QAction::triggered, this, Guarded([this] { close(); }));
    connect(OptionAction, &QAction::triggered, this, Guarded([this] { OptionActionExecute(); }));
    connect(ChangePasswordAction, &QAction::triggered, this, Guarded([this] {
                if (CheckAdminPassword())
                    ChangeAdminPassword();
            }));
    connect(AboutAction, &QAction::triggered, this, Guarded([this] { ShowAboutBox(); }));
    connect(TestAction, &QAction::triggered, this, Guarded([this] { TestActionExecute(); }));
}

void TMainForm::FormCreate()
{
    // The date and time texts need no setting here: every conversion goes
    // through DateTimeUnit, whose "yyyy-mm-dd hh:nn:ss" with "-" and ":" is
    // fixed and never follows the machine's regional settings.
    const QString title = QString::fromStdString(InterfaceTitle(InterfaceKind));
    QGuiApplication::setApplicationDisplayName(title);
    setWindowTitle(title);
    // The construction is no event handler, so its error is shown here; the
    // window is made and usable without a listener.
    try {
        StartListener();
    } catch (...) {
        ShowException(std::current_exception());
    }
}

void TMainForm::StartListener()
{
    tcpServer_ = std::make_unique<TListener>(
        *memo_, ListenerConfigForKind(InterfaceKind, options_, KeepConnection), handlers_, *LogFile);
    tcpServer_->StartListener();
}

void TMainForm::StopListener()
{
    if (tcpServer_)
        tcpServer_->StopListener();
}

bool TMainForm::CheckAdminPassword()
{
    return ::CheckAdminPassword(options_, this);
}

void TMainForm::ChangeAdminPassword()
{
    ::ChangeAdminPassword(options_, this);
}

void TMainForm::ShowAboutBox()
{
    ::ShowAboutBox(InterfaceKind);
}

void TMainForm::OptionActionExecute()
{
    if (!CheckAdminPassword())
        return;
    if (const TKindTest* kind = KindTestOf(InterfaceKind))
        kind->ShowOptions();
}

void TMainForm::TestActionExecute()
{
    const TKindTest* kind = KindTestOf(InterfaceKind);
    if (kind != nullptr && kind->DevicePresent())
        kind->Run(*this);
}

void TMainForm::ShowModal()
{
    setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    connect(this, &TMainForm::Closed, &loop, &QEventLoop::quit);
    show();
    loop.exec();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    if (!CheckAdminPassword()) {
        event->ignore();
        return;
    }
    event->accept();
    emit Closed();
}

void TMainForm::AppendToMemo(const std::string& line)
{
    memo_->Append(line);
}

void RunDoorlockInterface(TBaseDoorlock* adapter, TSysOption& options, THandlerFactory handlers,
                          const std::vector<std::string>& problems,
                          const std::function<void(const TListener*)>& shown)
{
    SelectDoorlockInterface(adapter);
    struct TForgetMainForm {
        ~TForgetMainForm() { MainForm = nullptr; }
    } forget;
    auto form = std::make_unique<TMainForm>(options, std::move(handlers));
    // Declared after the form, so the listener is let go of before the form ends it.
    struct TForgetListener {
        const std::function<void(const TListener*)>& Shown;
        ~TForgetListener()
        {
            if (Shown)
                Shown(nullptr);
        }
    } forgetListener{shown};
    for (const std::string& problem : problems)
        form->AppendToMemo(problem);
    MainForm = form.get();
    if (shown)
        shown(form->TCPServer());
    form->ShowModal();
}
