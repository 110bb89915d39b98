// The whole windowed run on a folder of its own: start-up, the window with
// its listener, the encoder settings reached through the adapter, the test
// dialog, and the shut-down after the confirmed close.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "BaseDoorlockUnit.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "ProcessWideUnit.h"
#include "WindowMain.h"
#include "WindowTestSupport.h"

namespace {

const QString Prompt = QStringLiteral("CheckPasswordForm");

void AnswerPrompt(QWidget* prompt)
{
    TypeInto(prompt, "edtPswd", QStringLiteral("qwmzte"));
    Click(prompt, "btnOK");
}

// Triggers the window's action and answers the dialog it opens (and the
// password prompt before it); whether both came up.
bool TriggerAndAnswer(QWidget* form, const char* action, const QString& dialog,
                      const std::function<void(QWidget*)>& script, bool asksPassword)
{
    std::optional<TModalAnswer> prompt;
    if (asksPassword)
        prompt.emplace(Prompt, AnswerPrompt);
    TModalAnswer answer(dialog, script);
    Control<QAction>(form, action)->trigger();
    return answer.Ran() && (!prompt || prompt->Ran());
}

// The first record lockgate's FIAS front end sends on a connection to port
// (its LS in server mode), without STX and ETX; empty when none came in 5 s.
std::string FirstFiasRecord(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string bytes;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        pollfd readable{fd, POLLIN, 0};
        char chunk[256];
        while (bytes.find('\x03') == std::string::npos && ::poll(&readable, 1, 5000) == 1) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const std::size_t stx = bytes.find('\x02'), etx = bytes.find('\x03');
    return stx == std::string::npos || etx == std::string::npos ? "" : bytes.substr(stx + 1, etx - stx - 1);
}

} // namespace

// The window starts the FIAS front end beside the listener when
// [FiasFrontEnd] has a Port, and stops it when it closes.
TEST(WindowedRun, ServesTheFiasLinkWhileTheWindowRuns)
{
    QTemporaryDir home;
    const int port = FreeTcpPort();
    int fiasPort = FreeTcpPort();
    while (fiasPort == port)
        fiasPort = FreeTcpPort();
    {
        QFile ini(home.filePath(QStringLiteral("Option.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(
            QStringLiteral("[SysOption]\r\nDoorlockPortNo=%1\r\nPassword=qwmzte\r\n[Encoder.1]\r\nPortName="
                           "%2/encoder\r\n[FiasFrontEnd]\r\nMode=server\r\nPort=%3\r\n")
                .arg(port)
                .arg(home.path())
                .arg(fiasPort)
                .toUtf8());
        QFile rooms(home.filePath(QStringLiteral("RoomMap.csv")));
        ASSERT_TRUE(rooms.open(QIODevice::WriteOnly));
        rooms.write("roomId,building,floor,room\n415,1,2,3\n");
    }
    std::string ls;
    TModalAnswer window(QStringLiteral("MainForm"), [&](QWidget* form) {
        ls = FirstFiasRecord(fiasPort);
        TModalAnswer confirm(Prompt, AnswerPrompt);
        Control<QAction>(form, "ExitAction")->trigger();
    });
    EXPECT_EQ(RunServerWindow(home.path().toStdString()), 0);
    EXPECT_TRUE(window.Ran());
    EXPECT_EQ(ls.rfind("LS|DA", 0), 0u) << ls;
    EXPECT_EQ(FirstFiasRecord(fiasPort), "");
}

TEST(WindowedRun, StartsServesShowsTheSettingsAndShutsDownAfterTheConfirmedClose)
{
    QTemporaryDir home;
    const int port = FreeTcpPort();
    {
        QFile ini(home.filePath(QStringLiteral("Option.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(
            QStringLiteral("[SysOption]\r\nDoorlockPortNo=%1\r\nPassword=qwmzte\r\n").arg(port).toUtf8());
    }
    TBoxRecorder boxes;
    bool optionsShown = false, testShown = false, served = false, closed = false;
    TModalAnswer window(QStringLiteral("MainForm"), [&](QWidget* form) {
        served = Serves(port);
        optionsShown = TriggerAndAnswer(
            form, "OptionAction", QStringLiteral("OptionForm"),
            [](QWidget* dialog) { Click(dialog, "CancelBtn"); }, true);
        testShown = TriggerAndAnswer(
            form, "TestAction", QStringLiteral("DoorlockTestForm"), [](QWidget* dialog) { dialog->close(); },
            false);
        TModalAnswer confirm(Prompt, AnswerPrompt);
        Control<QAction>(form, "ExitAction")->trigger();
        closed = confirm.Ran();
    });
    EXPECT_EQ(RunServerWindow(home.path().toStdString()), 0);
    EXPECT_TRUE(window.Ran());
    EXPECT_TRUE(served);
    EXPECT_TRUE(optionsShown);
    EXPECT_TRUE(testShown);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(Serves(port));
    // Every process-wide object is released again.
    EXPECT_EQ(Option, nullptr);
    EXPECT_EQ(LogFile, nullptr);
    EXPECT_EQ(DoorlockDevice, nullptr);
    // Without an information code the driver cannot be made; the window ran all the same.
    const QStringList logs = QDir(home.path()).entryList({QStringLiteral("*.LOG")});
    ASSERT_EQ(logs.size(), 1);
    QFile log(home.filePath(logs[0]));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("接口加载失败"))) << text.toStdString();
    EXPECT_LT(text.indexOf(QStringLiteral("接口加载失败")), text.indexOf(QStringLiteral("卸载接口失败")));
    EXPECT_TRUE(boxes.Boxes.empty());
}

TEST(WindowedRun, WithoutADisplaySaysSoInOneLineAndPointsToHeadless)
{
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess lockgate;
    lockgate.setProcessEnvironment(environment);
    lockgate.start(QStringLiteral(LOCKGATE_PROGRAM), {QStringLiteral("--home"), home.path()});
    ASSERT_TRUE(lockgate.waitForFinished(30000));
    EXPECT_EQ(lockgate.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(lockgate.exitCode(), 2);
    const QString error = QString::fromUtf8(lockgate.readAllStandardError());
    EXPECT_EQ(error.count(QLatin1Char('\n')), 1) << error.toStdString();
    EXPECT_TRUE(error.startsWith(QStringLiteral("lockgate-gui: no display"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("--headless"))) << error.toStdString();
    // Nothing was started: no log file, no database.
    EXPECT_TRUE(QDir(home.path()).entryList(QDir::Files).isEmpty());
}
