/*
 * Tests how an administrator password is hashed, checked, looked up and reported when it is
 * missing. The first test compares typed text with stored text, and the next two build temporary
 * folders and point the lookup at them. Those folders are state of the whole process:
 * SetInitialPasswordFolders replaces them, and the tests that do so pass an empty list at the end
 * so that later tests get the standard folders again. The last test runs the real program as a
 * child process and reads its standard error and its log.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "PasswordUnit.h"
#include "SpawnedProcess.h"
#include "SysOptionUnit.h"
#include "TempDir.h"
#include "Wait.h"

using namespace testsupport;

namespace {

TEST(Password, HashAndClearTextChecks)
{
    // Hashing the same text twice gives two different results, so the table below refers to these
    // variables and cannot hold a fixed hash.
    const std::string hash = HashAdminPassword("qwmzte");
    const std::string emptyHash = HashAdminPassword("");
    EXPECT_TRUE(IsPasswordHash(hash));
    EXPECT_NE(hash, HashAdminPassword("qwmzte")) << "salted";

    // Stored may be a hash or clear text, and the typed text must match exactly, case and trailing
    // blanks included. Typing the stored hash itself is refused. "$argon2id$garbage" is refused
    // even against itself, so a damaged hash is never compared as if it were clear text.
    struct TCase {
        std::string Stored, Typed;
        bool Accepted;
    } cases[] = {
        {hash, "qwmzte", true},   {hash, "QWMZTE", false},
        {hash, "qwmzte ", false}, {hash, "qwmzt", false},
        {hash, "", false},        {hash, hash, false},
        {emptyHash, "", true},    {emptyHash, " ", false},
        {"abc", "abc", true},     {"abc", "abd", false},
        {"abc", "ab", false},     {"abc", "abcd", false},
        {"abc", "", false},       {"", "", true},
        {"", "x", false},         {"$argon2id$garbage", "$argon2id$garbage", false},
        {"门锁", "门锁", true},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(CheckAdminPasswordText(c.Stored, c.Typed), c.Accepted) << c.Stored << " / " << c.Typed;
}

// The initial password file as the lookup finds it, in three folders that
// stand for the home, /etc/lockgate and the program's folder.
TEST(Password, InitialPasswordIsLookedForInTheHomeThenEtcThenBesideTheProgram)
{
    // Differs from "qwmzte", the password of the file beside the tests, so a match below proves
    // that the file in the temporary folder was the one used.
    const std::string hash = HashAdminPassword("site pass");
    struct TCase {
        const char* Name;
        std::vector<std::string> Contents; // per folder; nullptr-like "-" for no file
        // The first folder that has the file wins, whatever the file holds. With {"clear", "hash",
        // "hash"} the answer is folder 0, and the good hashes in 1 and 2 are not reached.
        int Used;                          // index of the folder whose file is used, -1 none
        bool Opens;                        // "site pass" opens the settings
    } cases[] = {
        {"OnlyBesideTheProgram", {"-", "-", "hash"}, 2, true},
        {"EtcBeforeTheProgram", {"-", "hash", "clear"}, 1, true},
        {"HomeBeforeAll", {"hash", "clear", "clear"}, 0, true},
        {"AFileWithoutAHashInTheHomeStillHidesTheOthers", {"clear", "hash", "hash"}, 0, false},
        {"EmptyFile", {"-", "", "-"}, 1, false},
        {"None", {"-", "-", "-"}, -1, false},
    };
    for (const TCase& c : cases) {
        // Each case gets a fresh directory, so a file written for one case cannot be found by the
        // next.
        TTempDir dir;
        std::vector<std::string> folders;
        for (size_t i = 0; i < c.Contents.size(); ++i) {
            // Folders are named "0", "1" and "2" in lookup order, so Used is an index into this
            // list.
            folders.push_back(dir.File(std::to_string(i)));
            std::filesystem::create_directory(folders.back());
            const std::string& content = c.Contents[i];
            // A "-" leaves the folder there but without the file. The hash is written with blanks
            // and line ends around it, which the reader has to trim. "clear" holds the right
            // password, yet not as a hash, so it must not open anything.
            if (content != "-")
                WriteFileBytes(folders.back() + "/lockgate-initial-password",
                               content == "hash"    ? "\n  " + hash + "  \n"
                               : content == "clear" ? "site pass\n"
                                                    : "");
        }
        const TInitialPassword found = FindInitialPassword(folders);
        EXPECT_EQ(found.Found, c.Used >= 0) << c.Name;
        // When no file is found, FileName still names the place in the first folder, which is
        // where one should be installed.
        EXPECT_EQ(found.FileName, folders[c.Used >= 0 ? c.Used : 0] + "/lockgate-initial-password") << c.Name;
        // Hash and Problem go together: a usable file fills Hash and leaves Problem empty, and in
        // the other cases it is the reverse.
        EXPECT_EQ(found.Hash.empty(), !c.Opens) << c.Name;
        EXPECT_EQ(found.Problem.empty(), c.Opens) << c.Name;
        // FindInitialPassword gets its folders as an argument, but InitialPasswordHash takes none,
        // so the list has to be set before it is asked.
        SetInitialPasswordFolders(folders);
        EXPECT_EQ(CheckAdminPasswordText(InitialPasswordHash(), "site pass"), c.Opens) << c.Name;
        // Nothing opens a missing or broken installation, the empty entry included.
        EXPECT_FALSE(CheckAdminPasswordText(InitialPasswordHash(), "")) << c.Name;
        EXPECT_FALSE(CheckAdminPasswordText(InitialPasswordHash(), "qwmzte")) << c.Name;
    }
    // An empty list ends the override. The checks below need this, as they expect the folders to
    // be worked out from the home again.
    SetInitialPasswordFolders({});

    SetInitialPasswordHome("/srv/desk");
    EXPECT_EQ(InitialPasswordFolders(),
              (std::vector<std::string>{"/srv/desk", "/etc/lockgate", ExecutableFolder()}));
    // Without a home its entry drops out of the list altogether and does not stay behind as a
    // blank folder.
    SetInitialPasswordHome("");
    EXPECT_EQ(InitialPasswordFolders(), (std::vector<std::string>{"/etc/lockgate", ExecutableFolder()}));
    // A file in /etc/lockgate would be found before the one beside the tests and may hold another
    // password, so the check is made only where there is none.
    if (!std::filesystem::exists("/etc/lockgate/lockgate-initial-password")) {
        EXPECT_TRUE(CheckAdminPasswordText(InitialPasswordHash(), "qwmzte")) << "the file beside the tests";
    }
}

TEST(Password, MissingPasswordIsToldWithTheFileToInstall)
{
    TTempDir dir;
    const std::string home = dir.File("home"), etc = dir.File("etc");
    std::filesystem::create_directory(home);
    std::filesystem::create_directory(etc);
    const std::string ini = home + "/Option.ini";
    SetInitialPasswordFolders({home, etc});

    TSysOption sys(ini);
    sys.LoadFromFile();
    // With no file in either folder the text proposes the first one, the home, and lists both
    // folders in lookup order.
    EXPECT_EQ(MissingPasswordText(sys.Password, ini),
              "no administrator password: " + ini +
                  " has no Password key and no initial password file was found; install "
                  "lockgate-initial-password as " +
                  home + "/lockgate-initial-password (looked for in " + home + ", " + etc +
                  ") or set Password in [SysOption] of " + ini);

    // Now a file exists but is unusable. The text must propose replacing that same file in etc,
    // not adding another in the home.
    WriteFileBytes(etc + "/lockgate-initial-password", "not a hash\n");
    // Loading again refreshes sys.Password after the change on disk; the text is worked out from
    // that value.
    sys.LoadFromFile();
    EXPECT_EQ(MissingPasswordText(sys.Password, ini),
              "no administrator password: " + ini + " has no Password key and " + etc +
                  "/lockgate-initial-password holds no password hash; install lockgate-initial-password as " +
                  etc + "/lockgate-initial-password (looked for in " + home + ", " + etc +
                  ") or set Password in [SysOption] of " + ini);

    // Any password that can be given is no problem: the file's hash, or a key, even an empty one.
    WriteFileBytes(etc + "/lockgate-initial-password", HashAdminPassword("x") + "\n");
    sys.LoadFromFile();
    EXPECT_EQ(MissingPasswordText(sys.Password, ini), "");
    // With the file gone, the Password key written below is the only source left.
    std::filesystem::remove(etc + "/lockgate-initial-password");
    for (const char* file : {"[SysOption]\nPassword=\n", "[SysOption]\nPassword=clear\n"}) {
        WriteFileBytes(ini, file);
        sys.LoadFromFile();
        EXPECT_EQ(MissingPasswordText(sys.Password, ini), "") << file;
    }
    SetInitialPasswordFolders({});
}

// lockgate started from a folder of its own, without the initial password
// file beside it, tells on standard error and in the log before it serves.
class TStartedServer {
public:
    TStartedServer(const std::string& program, const std::string& home, const std::string& dir)
        : process_(dir, program, {"--headless", "--home", home})
    {
    }
    // Waits until it listens, then stops it; answers the exit status (-1: did not end).
    int ServeThenStop()
    {
        // Answers -1 if the process did not start or has not printed "listening on port" within 30
        // seconds. No signal is sent in that case.
        if (!process_.Started() ||
            !WaitFor([&] { return Out().find("listening on port") != std::string::npos; },
                     std::chrono::seconds(30)))
            return -1;
        // The callers expect 0 after this, so the server has to handle SIGTERM and end in an
        // orderly way instead of being killed by it.
        process_.Signal(SIGTERM);
        return process_.Wait(30);
    }
    std::string Out() const { return process_.Out(); }
    std::string Err() const { return process_.Err(); }

private:
    SpawnedProcess process_;
};

// Joins the files directly in the home whose extension is exactly ".LOG", in upper case. Directory
// order is unspecified, so the result suits a search for a line but not a comparison of order.
std::string LogText(const std::string& home)
{
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(home))
        if (entry.path().extension() == ".LOG")
            text += ReadFileBytes(entry.path().string());
    return text;
}

TEST(Password, StartWithoutAnyPasswordSaysSoOnStandardErrorAndInTheLog)
{
    // An installed file would supply a password and the message under test would not appear.
    if (std::filesystem::exists("/etc/lockgate/lockgate-initial-password"))
        GTEST_SKIP() << "this machine has an installed initial password file";
    TTempDir dir;
    const std::string bin = dir.File("bin"), home = dir.File("home");
    std::filesystem::create_directory(bin);
    std::filesystem::create_directory(home);
    const std::string program = bin + "/lockgate";
    std::error_code linked;
    // The program's own folder is part of the lookup, so it is placed in an empty one. A hard
    // link, unlike a symbolic one, has no path back to the folder it came from. Linking can fail,
    // for instance across file systems, and then the program is copied.
    std::filesystem::create_hard_link(LOCKGATE_PROGRAM, program, linked);
    if (linked)
        std::filesystem::copy_file(LOCKGATE_PROGRAM, program);
    const std::string ini = home + "/Option.ini";
    // There is no Password key, which is the state the message describes. By socket convention
    // port 0 lets the system pick a free port.
    WriteFileBytes(ini, "[SysOption]\nDoorlockPortNo=0\n");

    const std::string line = "no administrator password: " + ini +
                             " has no Password key and no initial password file was found; install "
                             "lockgate-initial-password as " +
                             home + "/lockgate-initial-password (looked for in " + home +
                             ", /etc/lockgate, " + bin + ") or set Password in [SysOption] of " + ini;
    {
        TStartedServer server(program, home, dir.Path());
        // Exit status 0 shows that a missing password is reported but does not keep the server
        // from starting.
        EXPECT_EQ(server.ServeThenStop(), 0) << server.Err();
        // Standard error carries the "lockgate: " prefix, while the log is searched for the bare
        // message.
        EXPECT_NE(server.Err().find("lockgate: " + line + "\n"), std::string::npos) << server.Err();
        EXPECT_NE(LogText(home).find(line), std::string::npos) << LogText(home);
    }
    // The file installed in the home is found there first.
    std::filesystem::copy_file(ExecutableFolder() + "/lockgate-initial-password",
                               home + "/lockgate-initial-password");
    {
        TStartedServer server(program, home, dir.Path());
        EXPECT_EQ(server.ServeThenStop(), 0) << server.Err();
        // The log is not searched here, because the home is the same and may still hold the line
        // from the first run.
        EXPECT_EQ(server.Err().find("no administrator password"), std::string::npos) << server.Err();
    }
}

} // namespace
