#include "WindowTestSupport.h"

#include "FreePort.h"
#include "ProcessWideUnit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"
#include "WindowApplication.h"

// File() already works here because Folder is declared before the other members. LogFile comes
// last, as it takes SysOption. The leading :: picks the globals, which the members of the same
// names hide.
TTestHome::TTestHome()
    : Option(std::make_unique<TOption>(File("Option.ini"))),
      SysOption(std::make_unique<TSysOption>(File("Option.ini"))),
      LogFile(std::make_unique<TLogFile>(File("test.LOG"), SysOption.get()))
{
    ::Option = Option.get();
    ::SysOption = SysOption.get();
    ::LogFile = LogFile.get();
}

// The globals are cleared before the members die, so none is left dangling. The members then go in
// reverse order, the folder last.
TTestHome::~TTestHome()
{
    ::Option = nullptr;
    ::SysOption = nullptr;
    ::LogFile = nullptr;
}

std::string TTestHome::File(const std::string& name) const
{
    return QDir(Folder.path()).filePath(QString::fromStdString(name)).toStdString();
}

std::string TTestHome::LogText() const
{
    QFile file(QString::fromStdString(LogFile->FileName));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

TBoxRecorder::TBoxRecorder()
{
    // The handler captures this, so the destructor has to take it away again: a later box would
    // write into a dead Boxes. It returns at once, and the code that raised the box carries on.
    SetMessageBoxHandler(
        [this](QWidget*, QMessageBox::Icon icon, const QString& caption, const QString& text) {
            Boxes.push_back({icon, caption, text});
        });
}

TBoxRecorder::~TBoxRecorder()
{
    SetMessageBoxHandler({});
}

TModalAnswer::TModalAnswer(const QString& objectName, std::function<void(QWidget*)> script)
    : objectName_(objectName), script_(std::move(script)), poll_(std::make_unique<QTimer>())
{
    // A modal dialog blocks its caller but runs an event loop of its own, in which this timer
    // still fires. The object must therefore exist before the action that opens the dialog.
    QObject::connect(poll_.get(), &QTimer::timeout, [this] { Poll(); });
    poll_->start(5);
}

TModalAnswer::~TModalAnswer() = default;

void TModalAnswer::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    // A different dialog in front, such as a password prompt, is left alone and the next tick
    // looks again. That lets answers for two dialogs wait side by side.
    if (!modal || modal->objectName() != objectName_)
        return;
    // Stopped before the script runs: the script may open dialogs of its own, and in their loops
    // this timer would start it a second time.
    poll_->stop();
    ran_ = true;
    // The dialog may be deleted, and this object gone, before the 20 s are over. The guard then
    // turns null, and the name is a copy.
    QPointer<QWidget> guard(modal);
    const QString name = objectName_;
    script_(modal);
    QTimer::singleShot(20000, qApp, [guard, name] {
        if (guard && guard->isVisible()) {
            ADD_FAILURE() << name.toStdString() << " was left open";
            if (auto* dialog = qobject_cast<QDialog*>(guard.data()))
                dialog->reject();
        }
    });
}

void TypeInto(QWidget* window, const char* editName, const QString& text)
{
    auto* edit = Control<QLineEdit>(window, editName);
    edit->setFocus();
    // With everything selected, insert replaces the old text instead of adding to it.
    edit->selectAll();
    edit->insert(text);
}

void Click(QWidget* window, const char* buttonName)
{
    auto* button = Control<QAbstractButton>(window, buttonName);
    const QPointF at = button->rect().center();
    const QPointF global = button->mapToGlobal(at);
    // The buttons argument is the state after the event: left held for the press, none for the
    // release.
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(button, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    // The button clicks on release, so its handler runs inside this call. Click returns only after
    // any modal dialog opened there has closed.
    QApplication::sendEvent(button, &release);
}

void PressKey(QWidget* window, Qt::Key key)
{
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tried before the deadline and before any event, so one that already holds
    // returns true without processing anything.
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

int FreeTcpPort()
{
    return testsupport::FreeTcpPort();
}

std::string Exchange(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The extra byte is the NUL that c_str() ends with. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a signal that would end the test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.c_str(), request.size() + 1, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size() + 1)) {
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\0')
            reply += c;
    }
    ::close(fd);
    return reply;
}

bool Serves(int port)
{
    // Only the beginning is compared, so it does not matter whether a card was read. A refused
    // connection gives an empty reply and so false.
    return Exchange(port, "<DoorRequest type=\"ReadCard\"/>")
               .rfind("<DoorResponse><RequestID></RequestID>", 0) == 0;
}

std::vector<std::string> ControlsOutside(QWidget* window)
{
    std::vector<std::string> outside;
    const QRect client = window->rect();
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (!child->isVisibleTo(window) || child->isWindow())
            continue;
        // Mapped into the window's coordinates, since a nested control's position is relative to
        // its parent. In a window 306 wide, a control at x=300 fits with width 6 and is reported
        // with width 7.
        const QRect area(child->mapTo(window, QPoint(0, 0)), child->size());
        if (!client.contains(area))
            outside.push_back(child->objectName().toStdString() + " (" + child->metaObject()->className() +
                              ") at " + std::to_string(area.x()) + "," + std::to_string(area.y()) + " " +
                              std::to_string(area.width()) + "x" + std::to_string(area.height()));
    }
    return outside;
}

QImage SaveScreenshot(QWidget* window, const QString& fileName)
{
    const QImage image = window->grab().toImage();
    image.save(QDir::current().filePath(fileName));
    const QString folder = qEnvironmentVariable("LOCKGATE_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        image.save(QDir(folder).filePath(fileName));
    return image;
}

int main(int argc, char** argv)
{
    // The listing of the tests at build time runs without the test's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform plugin is chosen while this object is made, so the variable has to be set by
    // now.
    TWindowApplication app(argc, argv);
    // Tests open and close many windows in one process; closing the last one must not ask the
    // application to quit.
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
