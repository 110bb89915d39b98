// The administrator password prompt and the change-password dialog, driven
// through their controls.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "PasswordUnit.h"
#include "SysOptionUnit.h"
#include "WindowTestSupport.h"

namespace {

// Answers the password dialogs from inside their modal runs and checks the result, the message
// boxes and the stored password. Answer and ChangeTo carry the common sequence: register the
// reply, call the blocking function, note whether OK closed the dialog, and cancel if it did not.
// The stored password may be a hash or clear text, and the prompt must accept both. Tests that
// save load the file into a fresh TSysOption, so that they judge what reached the disk.
const QString Prompt = QStringLiteral("CheckPasswordForm");
const QString ChangeDialog = QStringLiteral("ChangePasswordForm");

// Answers the prompt with text and OK; gives whether the prompt accepted it.
bool Answer(const TSysOption& options, const QString& text, TBoxRecorder& boxes)
{
    // Set by the callback while the prompt runs and read after it has ended.
    bool stayedOpen = false;
    TModalAnswer answer(Prompt, [&](QWidget* prompt) {
        TypeInto(prompt, "edtPswd", text);
        Click(prompt, "btnOK");
        // Read right after OK and before Cancel, since afterwards the prompt is closed in either
        // case.
        stayedOpen = prompt->isVisible();
        if (stayedOpen)
            Click(prompt, "btnCancel");
    });
    const bool accepted = CheckAdminPassword(options, nullptr);
    EXPECT_EQ(accepted, !stayedOpen);
    // The count covers all that boxes has recorded so far, so the caller must pass a recorder that
    // is still empty. A refusal adds one box, an accepted entry none.
    EXPECT_EQ(boxes.Boxes.size(), accepted ? 0u : 1u);
    return accepted;
}

// A stored password, the text typed against it and the expected verdict.
struct TPromptCase {
    const char* stored; // clear text, hashed unless storedInClear
    bool storedInClear;
    QString typed;
    bool accepted;
};

// Names the case in GoogleTest's output. The typed text is quoted so that blanks at its ends can
// be seen.
void PrintTo(const TPromptCase& c, std::ostream* out)
{
    *out << "stored " << c.stored << (c.storedInClear ? " in clear" : " hashed") << ", typed \""
         << c.typed.toStdString() << "\"";
}

class PasswordPromptTest : public ::testing::TestWithParam<TPromptCase> {};

} // namespace

TEST_P(PasswordPromptTest, AcceptsExactlyThePasswordWithBlanksAroundIgnored)
{
    const TPromptCase& c = GetParam();
    TTestHome home;
    // In the clear case the text goes into the options as it is, so the check must recognise that
    // it is not a hash and compare directly.
    home.SysOption->Password = c.storedInClear ? c.stored : HashAdminPassword(c.stored);
    TBoxRecorder boxes;
    EXPECT_EQ(Answer(*home.SysOption, c.typed, boxes), c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(boxes.Boxes[0].Text, QStringLiteral("密码错误 ！"));
        EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("提示"));
        EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
    }
}

// Blanks and tabs at the ends are dropped, so "  secret\t " passes, while case and length count:
// "Secret" and "secre" fail. With an empty password stored, three blanks shrink to nothing and are
// accepted. The Chinese case checks that the typed text and the hash use the same encoding.
INSTANTIATE_TEST_SUITE_P(Cases, PasswordPromptTest,
                         ::testing::Values(TPromptCase{"secret", false, QStringLiteral("secret"), true},
                                           TPromptCase{"secret", false, QStringLiteral("  secret\t "), true},
                                           TPromptCase{"secret", false, QStringLiteral("Secret"), false},
                                           TPromptCase{"secret", false, QStringLiteral("secre"), false},
                                           TPromptCase{"secret", false, QString(), false},
                                           TPromptCase{"", false, QStringLiteral("   "), true},
                                           TPromptCase{"qwmzte", true, QStringLiteral("qwmzte "), true},
                                           TPromptCase{"qwmzte", true, QStringLiteral("QWMZTE"), false},
                                           TPromptCase{"密码", false, QStringLiteral("密码"), true}));

TEST(PasswordPrompt, WrongEntryKeepsTextAndFocusThenAcceptsTheRightOne)
{
    TTestHome home;
    home.SysOption->Password = HashAdminPassword("secret");
    TBoxRecorder boxes;
    // Both attempts happen in one run of the prompt. The ASSERT inside leaves only this callback,
    // not the test.
    TModalAnswer answer(Prompt, [&](QWidget* prompt) {
        TypeInto(prompt, "edtPswd", QStringLiteral("wrong"));
        auto* edit = Control<QLineEdit>(prompt, "edtPswd");
        Click(prompt, "btnOK");
        ASSERT_TRUE(prompt->isVisible());
        EXPECT_EQ(edit->text(), QStringLiteral("wrong"));
        EXPECT_EQ(prompt->focusWidget(), edit);
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
        // The first entry is still in the box, so typing has to replace it; "wrongsecret" would be
        // refused.
        TypeInto(prompt, "edtPswd", QStringLiteral("secret"));
        Click(prompt, "btnOK");
    });
    EXPECT_TRUE(CheckAdminPassword(*home.SysOption, nullptr));
    // Only the first attempt raised a box.
    EXPECT_EQ(boxes.Boxes.size(), 1u);
}

// An installation without any password: the prompt's refusal says why and
// which file to install; a wrong entry against a real password does not.
TEST(PasswordPrompt, RefusalTellsWhenNoPasswordCanBeGiven)
{
    TTestHome home;
    const std::string folder = home.File("nowhere");
    // The search folders are process-wide. This one is never created, so loading finds no initial
    // password in it. The last line of the test empties the list again for those that follow.
    SetInitialPasswordFolders({folder});
    home.SysOption->LoadFromFile();
    const std::string missing = MissingPasswordText(home.SysOption->Password, home.SysOption->FileName);
    ASSERT_NE(missing.find(folder + "/lockgate-initial-password"), std::string::npos) << missing;
    // Neither an empty entry nor a guess may get in: a missing password is not the same as an
    // empty one.
    for (const QString& typed : {QString(), QStringLiteral("qwmzte")}) {
        TBoxRecorder boxes;
        EXPECT_FALSE(Answer(*home.SysOption, typed, boxes));
        ASSERT_EQ(boxes.Boxes.size(), 1u);
        // The usual refusal comes first, then a blank line and the reason. With a real password
        // the box holds the first part alone.
        EXPECT_EQ(boxes.Boxes[0].Text, QStringLiteral("密码错误 ！\n\n") + QString::fromStdString(missing));
        EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
    }
    SetInitialPasswordFolders({});
}

TEST(PasswordPrompt, EnterMeansOkAndEscMeansCancel)
{
    TTestHome home;
    home.SysOption->Password = HashAdminPassword("secret");
    // The same correct password is typed for both keys, so the key alone decides: Enter gives true
    // and Esc gives false.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        TModalAnswer answer(Prompt, [&](QWidget* prompt) {
            TypeInto(prompt, "edtPswd", QStringLiteral("secret"));
            PressKey(prompt, key);
        });
        EXPECT_EQ(CheckAdminPassword(*home.SysOption, nullptr), key == Qt::Key_Return) << key;
    }
}

// The right password is already in the box when the prompt is closed, so closing must count as a
// refusal without looking at the entry.
TEST(PasswordPrompt, ClosingThePromptGivesFalse)
{
    TTestHome home;
    home.SysOption->Password = HashAdminPassword("secret");
    TModalAnswer answer(Prompt, [](QWidget* prompt) {
        TypeInto(prompt, "edtPswd", QStringLiteral("secret"));
        prompt->close();
    });
    EXPECT_FALSE(CheckAdminPassword(*home.SysOption, nullptr));
}

namespace {

// Types the two entries, presses OK and then Cancel when the dialog is still up.
bool ChangeTo(TSysOption& options, const QString& entry, const QString& confirmation)
{
    // Tells whether OK was enough to end the dialog. It is noted before Cancel, which would hide
    // the difference.
    bool closedByOk = false;
    TModalAnswer answer(ChangeDialog, [&](QWidget* dialog) {
        TypeInto(dialog, "edtPswd", entry);
        TypeInto(dialog, "edtConfirmPswd", confirmation);
        Click(dialog, "btnOK");
        closedByOk = !dialog->isVisible();
        if (!closedByOk)
            Click(dialog, "btnCancel");
    });
    // Blocks until the callback has closed the dialog, so the flag is final when it is returned.
    ChangeAdminPassword(options, nullptr);
    return closedByOk;
}

} // namespace

TEST(ChangePassword, MismatchKeepsTheDialogOpenAndChangesNothing)
{
    TTestHome home;
    home.SysOption->Password = "qwmzte";
    TBoxRecorder boxes;
    // The entries differ only in the last letter. The old password stays in memory, and no file is
    // written.
    EXPECT_FALSE(ChangeTo(*home.SysOption, QStringLiteral("new one"), QStringLiteral("new on")));
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, QStringLiteral("您两次输入的密码不一致，请重新输入！"));
    EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("提示"));
    EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(home.SysOption->Password, "qwmzte");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(home.File("Option.ini"))));
}

TEST(ChangePassword, SavesTheTrimmedPasswordAsAHashThatThePromptAccepts)
{
    // The second pass sets an empty password, which is allowed.
    for (const QString& typed : {QStringLiteral("  new pw \t"), QString()}) {
        TTestHome home;
        home.SysOption->Password = "qwmzte";
        // Changed from outside the dialog, to show that saving the password writes the other
        // options along with it.
        home.SysOption->PolicePortNo = 9001;
        TBoxRecorder boxes;
        // The first entry has blanks around it and the confirmation has none, so the two match
        // only if they are trimmed before being compared. The blank inside "new pw" stays.
        EXPECT_TRUE(ChangeTo(*home.SysOption, typed, typed.trimmed()));
        ASSERT_EQ(boxes.Boxes.size(), 1u);
        EXPECT_EQ(boxes.Boxes[0].Text, QStringLiteral("管理员密码更改成功！"));
        EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Information);

        TSysOption saved(home.File("Option.ini"));
        saved.LoadFromFile();
        EXPECT_TRUE(IsPasswordHash(saved.Password));
        // Checked against the trimmed text, and then against a longer one, so a check that accepts
        // everything would fail.
        EXPECT_TRUE(CheckAdminPasswordText(saved.Password, typed.trimmed().toStdString()));
        EXPECT_FALSE(CheckAdminPasswordText(saved.Password, typed.toStdString() + "x"));
        EXPECT_EQ(saved.PolicePortNo, 9001);
        // Answer expects an empty recorder, and the success message is still in this one.
        boxes.Boxes.clear();
        EXPECT_TRUE(Answer(saved, QStringLiteral(" ") + typed.trimmed(), boxes));
    }
}

// The password is replaced in the options before the file is written, so a failed save leaves the
// new one in force for this run. ChangeTo gives false because the dialog stayed open after OK and
// had to be cancelled.
TEST(ChangePassword, FailedSaveShowsTheErrorKeepsTheDialogAndTheNewPasswordInMemory)
{
    TTestHome home;
    // A folder that does not exist cannot take the file.
    TSysOption options(home.File("missing/Option.ini"));
    options.Password = "qwmzte";
    TBoxRecorder boxes;
    EXPECT_FALSE(ChangeTo(options, QStringLiteral("next"), QStringLiteral("next")));
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("错误"));
    EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.Boxes[0].Text, QString::fromStdString("Unable to write to " + options.FileName));
    EXPECT_TRUE(CheckAdminPasswordText(options.Password, "next"));
}
