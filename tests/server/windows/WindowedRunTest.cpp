// The whole windowed run on a folder of its own: start-up, the window with
// its listener, the encoder settings reached through the adapter, the test
// dialog, and the shut-down after the confirmed close.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QProcess>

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

} // namespace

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
