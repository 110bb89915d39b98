/*
 * Checks reading, writing and number parsing of settings files against real files in a temporary
 * folder, mostly by comparing whole contents byte for byte. Tables of cases feed the parameterized
 * tests, and each case starts from its own folder. The permission cases build files with chosen
 * owners and modes, record the state of the file, write as root or in a forked child that has
 * become an unprivileged user, and compare the state again. They need root and are skipped without
 * it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "IniFileUnit.h"
#include "LockgateErrorUnit.h"
#include "TempDir.h"
#include "Wait.h"

using namespace testsupport;

namespace {

// One file content and one lookup in it. Name becomes part of the test's name, so it must be
// unique in its table and hold only letters, digits and underscores.
struct TReadCase {
    const char* Name;
    const char* File;
    const char* Section;
    const char* Key;
    const char* Expected; // "<default>" when the key is not found
};

// Only the first section of a name counts, and names compare without case: with k=1 under [S] and
// k=2 under [s], the answer is 1. A key that is present with nothing after its "=" is found and
// does not fall back to the default.
const TReadCase ReadCases[] = {
    {"NamesIgnoreCase", "[SysOption]\r\nDoorlockPortNo=1234\r\n", "sysoption", "DOORLOCKPORTNO", "1234"},
    {"BlanksAroundNamesAndValue", "[ Door ]\n  Key  =  some value  \n", "Door", "key", "some value"},
    {"CommentLineIsNoKey", "[S]\n;k=comment\nk=real\n", "S", "k", "real"},
    {"CommentedOutKeyAlone", "[S]\n; k=comment\n", "S", "k", "<default>"},
    {"KeyOfAnotherSection", "[A]\nk=1\n[B]\nother=2\n", "B", "k", "<default>"},
    {"FirstOfTwoSectionsWins", "[S]\nk=1\n[s]\nk=2\n", "S", "k", "1"},
    {"EqualsInsideValue", "[S]\nk=a=b\n", "S", "k", "a=b"},
    {"LastLineWithoutLineEnd", "[S]\nk=v", "S", "k", "v"},
    {"LastLineEndCutAfterItsCr", "[S]\r\nk=5\r", "S", "k", "5"},
    {"EmptyValueIsAValue", "[S]\nk=\n", "S", "k", ""},
    {"KeyBeforeAnySection", "k=v\n[S]\n", "S", "k", "<default>"},
    {"UnknownLinesAround", "junk\n[S]\nno equals here\nk=v\n", "S", "k", "v"},
    {"Utf8Value", "[S]\nk=门锁\n", "S", "k", "门锁"},
};

class IniRead : public testing::TestWithParam<TReadCase> {};

TEST_P(IniRead, FindsTheKeyAsTheProfileFunctionsDo)
{
    TTempDir dir;
    std::string path = dir.File("Option.ini");
    WriteFileBytes(path, GetParam().File);
    EXPECT_EQ(TIniFile(path).ReadString(GetParam().Section, GetParam().Key, "<default>"),
              GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniRead, testing::ValuesIn(ReadCases),
                         [](const auto& p) { return std::string(p.param.Name); });

// Before and After are the whole file, so a case also fails when a byte outside the written key
// changes.
struct TWriteCase {
    const char* Name;
    const char* Before; // nullptr: no file yet
    const char* Section;
    const char* Key;
    const char* Value;
    const char* After;
};

// A replaced line keeps all up to its "=" and its line end: "Key = old value\r\n" becomes "Key
// =new\r\n". A new key goes straight after the section's last key, ahead of the blank line that
// parts it from the next section. Added lines take the file's own line end, and a created file
// uses \r\n. A key found only in a second [S] is still added to the first, the one that reading
// looks at.
const TWriteCase WriteCases[] = {
    {"ReplacesInPlaceKeepingEverythingElse",
     "; settings\r\n[S]\r\nA=1\r\nKey = old value\r\n\r\nB=2\r\n[T]\r\nkey=x\r\n", "s", "KEY", "new",
     "; settings\r\n[S]\r\nA=1\r\nKey =new\r\n\r\nB=2\r\n[T]\r\nkey=x\r\n"},
    {"AppendsKeyAfterLastKeyOfSection", "[S]\nA=1\n\n[T]\nB=2\n", "S", "C", "3",
     "[S]\nA=1\nC=3\n\n[T]\nB=2\n"},
    {"AppendsKeyToEmptySection", "[S]\n[T]\nB=2\n", "S", "C", "3", "[S]\nC=3\n[T]\nB=2\n"},
    {"AppendsSectionAtEnd", "[S]\nA=1\n", "T", "B", "2", "[S]\nA=1\n[T]\nB=2\n"},
    {"CompletesLastLineFirst", "[S]\nA=1", "S", "B", "2", "[S]\nA=1\nB=2\n"},
    {"CreatesTheFile", nullptr, "S", "A", "1", "[S]\r\nA=1\r\n"},
    {"KeepsUnknownBytes", "garbage \x01 line\n[S]\nnot a key\nA=1\n;A=2\n", "S", "A", "9",
     "garbage \x01 line\n[S]\nnot a key\nA=9\n;A=2\n"},
    {"WritesIntoFirstOfTwoSections", "[S]\nA=1\n[S]\nB=1\n", "S", "B", "2", "[S]\nA=1\nB=2\n[S]\nB=1\n"},
};

class IniWrite : public testing::TestWithParam<TWriteCase> {};

TEST_P(IniWrite, ChangesOnlyTheOneKey)
{
    TTempDir dir;
    std::string path = dir.File("Option.ini");
    if (GetParam().Before)
        WriteFileBytes(path, GetParam().Before);
    TIniFile(path).WriteString(GetParam().Section, GetParam().Key, GetParam().Value);
    EXPECT_EQ(ReadFileBytes(path), GetParam().After);
    // A second object reads the value back, so nothing the writer may still hold can pass for what
    // is on disk.
    EXPECT_EQ(TIniFile(path).ReadString(GetParam().Section, GetParam().Key, "<default>"), GetParam().Value);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniWrite, testing::ValuesIn(WriteCases),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(IniFile, ReadsValuesUpTo2047Characters)
{
    TTempDir dir;
    TIniFile ini(dir.File("Option.ini"));
    // One below the limit, the limit itself, one above and far above. Writing has no such limit:
    // of 2048 characters all reach the file, and reading gives back the first 2047.
    for (size_t length : {size_t{2046}, size_t{2047}, size_t{2048}, size_t{5000}}) {
        std::string value(length, 'v');
        // With equal characters throughout, any piece of 2047 would look right; the different
        // first one shows that the cut is made at the end.
        value[0] = 'a';
        ini.WriteString("S", "Long", value);
        EXPECT_NE(ReadFileBytes(ini.FileName).find(value), std::string::npos) << "written whole, " << length;
        EXPECT_EQ(ini.ReadString("S", "Long", ""), value.substr(0, 2047)) << length;
    }
    // Characters, not bytes: a cut never splits a character.
    std::string wide;
    for (int i = 0; i < 2100; ++i)
        wide += "门";
    ini.WriteString("S", "Wide", wide);
    // The character takes three bytes in UTF-8, so 2047 of the 2100 written are 6141 bytes.
    EXPECT_EQ(ini.ReadString("S", "Wide", ""), wide.substr(0, 2047 * 3));
}

TEST(IniFile, WriteThatCannotBeDoneThrowsWithThePath)
{
    TTempDir dir;
    WriteFileBytes(dir.File("plain-file"), "x");
    // One path has no folder, the other uses a plain file as a folder. Neither depends on
    // permissions, so both fail for root as well.
    for (const std::string& path :
         {dir.File("missing-folder/Option.ini"), dir.File("plain-file/Option.ini")}) {
        try {
            TIniFile(path).WriteString("S", "A", "1");
            ADD_FAILURE() << "no error for " << path;
        } catch (const ELockgateError& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
        }
    }
}

// Who may change a settings file. The service's own user is nobody here,
// switched to in a child process so that the permission checks apply; root
// cases run in the test itself.
struct TFileState {
    std::string Bytes;
    mode_t Mode = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// stat follows links, so this describes the file that holds the settings, not a link to it. The
// mask drops the file type and keeps the permission bits: 0100640 becomes 0640.
TFileState StateOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {ReadFileBytes(path), st.st_mode & 07777, st.st_uid, st.st_gid};
}

// The numbers stand in when the system has no account of the name looked up below.
struct TServiceUser {
    uid_t Uid = 65534;
    gid_t Gid = 65534;
};

TServiceUser ServiceUser()
{
    TServiceUser user;
    if (const passwd* pw = ::getpwnam("nobody")) {
        user.Uid = pw->pw_uid;
        user.Gid = pw->pw_gid;
    }
    return user;
}

// An owner that is neither root nor the service user.
constexpr uid_t StrangerUid = 12345;
// Owner and group differ so that a mix-up of the two would show. chown takes bare numbers, so no
// such account has to exist.
constexpr gid_t StrangerGid = 12346;

// The umask can take bits from the mode given to mkdir, so chmod sets the exact one at the end. A
// failed ASSERT leaves only this helper; the guard test checks for that after the set-up.
void MakeFolder(const std::string& path, mode_t mode, uid_t uid, gid_t gid)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The comment line and the section are there to show that a write of A leaves its surroundings as
// they were.
void MakeFile(const std::string& path, mode_t mode, uid_t uid, gid_t gid)
{
    WriteFileBytes(path, "; kept\n[S]\nA=old\n");
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The target is stored as plain text: it need not exist, and a relative one is resolved from the
// folder of the link.
void MakeLink(const std::string& target, const std::string& link)
{
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Writes A=new into path, as root or as the service user; answers whether
// the write went through. Any answer but the write or its one error fails.
bool WriteNewValue(const std::string& path, bool asServiceUser)
{
    // Turns the outcome into a bool, which the child can hand over as its exit status.
    auto write = [&]() -> bool {
        try {
            TIniFile(path).WriteString("S", "A", "new");
            return true;
        } catch (const ELockgateError& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
            return false;
        }
    };
    if (!asServiceUser)
        return write();
    const TServiceUser user = ServiceUser();
    // Setting the real, effective and saved ids leaves no way back to root, so the switch is made
    // in a child and the test process keeps its rights.
    const pid_t child = ::fork();
    if (child == 0) {
        // The groups go first: once the user id is given up, the process may no longer change
        // them. Root's extra groups are dropped too, or they could grant access that the service
        // user does not have.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.Gid, user.Gid, user.Gid) != 0 ||
            ::setresuid(user.Uid, user.Uid, user.Uid) != 0)
            ::_exit(3);
        ::_exit(write() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // Fails for status 3 and for a child ended by a signal, as after an exception that write()
    // does not catch; neither may count as a refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Setup is a function because the folder it builds in exists only once the test runs. The path it
// returns and the file it sets differ when the settings are reached through a link.
struct TGuardCase {
    const char* Name;
    bool AsServiceUser;
    // Builds home/ and etc/ under root; answers the path written, and sets
    // file to the file that holds the settings.
    std::function<std::string(const std::string& root, std::string& file)> Setup;
    // Whether the write is expected to go through. If not, the file must keep its old bytes.
    bool Written;
};

// The settings file lies directly in home, so the path written and the file checked are the same.
// By default the folder belongs to root with mode 0755, which keeps the service user from creating
// files in it.
std::string Plain(const std::string& root, std::string& file, mode_t mode, uid_t uid, gid_t gid,
                  mode_t folderMode = 0755, uid_t folderUid = 0)
{
    MakeFolder(root + "/home", folderMode, folderUid, 0);
    file = root + "/home/Option.ini";
    MakeFile(file, mode, uid, gid);
    return file;
}

// home/Option.ini, owned with home by homeUid, links to etc/Option.ini.
std::string Linked(const std::string& root, std::string& file, mode_t mode, uid_t uid, gid_t gid,
                   uid_t homeUid, mode_t etcMode, uid_t etcUid)
{
    MakeFolder(root + "/home", 0755, homeUid, 0);
    MakeFolder(root + "/etc", etcMode, etcUid, 0);
    // The checks look at this target, while the path returned below is the link.
    file = root + "/etc/Option.ini";
    MakeFile(file, mode, uid, gid);
    MakeLink(file, root + "/home/Option.ini");
    return root + "/home/Option.ini";
}

// Defined at namespace scope, so the lambdas of the table can use it without a capture.
const TServiceUser Service = ServiceUser();

// A write needs leave from both the file and the folder it really lies in. Root normally passes
// the system's permission checks, so its refusals at 0444 and 0555 must come from looking at the
// mode bits. For the service user, owning the folder does not open root's 0644 file, and owning
// the file does not help in root's 0755 folder. Mode 0664 with its group does let it write a
// stranger's file.
const TGuardCase GuardCases[] = {
    {"RootReadOnlyFile", false, [](auto& r, auto& f) { return Plain(r, f, 0444, 0, 0); }, false},
    {"RootReadOnlyFolder", false, [](auto& r, auto& f) { return Plain(r, f, 0644, 0, 0, 0555); }, false},
    {"RootFileOfAnotherUserKeepsItsOwner", false,
     [](auto& r, auto& f) { return Plain(r, f, 0640, StrangerUid, StrangerGid); }, true},
    {"RootAbsoluteLinkWritesItsTarget", false,
     [](auto& r, auto& f) { return Linked(r, f, 0600, 0, 0, 0, 0755, 0); }, true},
    {"RootChainOfRelativeLinks", false,
     [](const std::string& r, std::string& f) {
         MakeFolder(r + "/home", 0755, 0, 0);
         MakeFolder(r + "/etc", 0755, 0, 0);
         f = r + "/etc/Option.ini";
         MakeFile(f, 0640, StrangerUid, StrangerGid);
         // The path goes from Option.ini to second and from there to ../etc/Option.ini; both steps
         // are relative to home, where the links lie.
         MakeLink("../etc/Option.ini", r + "/home/second");
         MakeLink("second", r + "/home/Option.ini");
         return r + "/home/Option.ini";
     },
     true},
    {"RootLinkToAReadOnlyFile", false, [](auto& r, auto& f) { return Linked(r, f, 0444, 0, 0, 0, 0755, 0); },
     false},
    {"ServiceOwnFileKeepsItsMode", true,
     [](auto& r, auto& f) { return Plain(r, f, 0600, Service.Uid, Service.Gid, 0755, Service.Uid); }, true},
    {"ServiceOwnReadOnlyFile", true,
     [](auto& r, auto& f) { return Plain(r, f, 0444, Service.Uid, Service.Gid, 0755, Service.Uid); }, false},
    {"ServiceFileOfRootInItsOwnFolder", true,
     [](auto& r, auto& f) { return Plain(r, f, 0644, 0, 0, 0755, Service.Uid); }, false},
    {"ServiceGroupWritableFileOfAnotherUser", true,
     [](auto& r, auto& f) { return Plain(r, f, 0664, StrangerUid, Service.Gid, 0755, Service.Uid); }, true},
    {"ServiceOwnFileInAFolderItMayNotWrite", true,
     [](auto& r, auto& f) { return Plain(r, f, 0644, Service.Uid, Service.Gid, 0755, 0); }, false},
    {"ServiceLinkIntoAnotherFolder", true,
     [](auto& r, auto& f) {
         return Linked(r, f, 0640, Service.Uid, Service.Gid, Service.Uid, 0755, Service.Uid);
     },
     true},
    {"ServiceLinkToAFileOfRoot", true,
     [](auto& r, auto& f) { return Linked(r, f, 0644, 0, 0, Service.Uid, 0777, 0); }, false},
};

// GoogleTest finds this through the type's namespace when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const TGuardCase& c, std::ostream* out)
{
    *out << c.Name;
}

class IniWriteGuard : public testing::TestWithParam<TGuardCase> {};

TEST_P(IniWriteGuard, WritesOnlyWhatTheUserMayWriteAndKeepsModeOwnerAndLinks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "setting owners and switching users needs root";
    TTempDir dir;
    // The service user has to pass through this folder to reach home and etc. Without that right
    // its cases would be refused for the wrong reason.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    std::string file;
    const std::string path = GetParam().Setup(dir.Path(), file);
    // Stops here if a helper failed, since its ASSERT did not end the test itself.
    ASSERT_FALSE(HasFailure());
    const TFileState before = StateOf(file);
    struct stat link {};
    // lstat describes the link itself, where stat would describe its target.
    ASSERT_EQ(::lstat(path.c_str(), &link), 0);

    EXPECT_EQ(WriteNewValue(path, GetParam().AsServiceUser), GetParam().Written);

    const TFileState after = StateOf(file);
    EXPECT_EQ(after.Bytes, GetParam().Written ? "; kept\n[S]\nA=new\n" : before.Bytes);
    // A file put in place of the old one would start with the writer's ids and a fresh mode, so
    // these checks show that all three are kept. The group-writable case is the strictest: an
    // unprivileged user cannot give a file to the stranger, so the owner survives only if the file
    // is written in place.
    EXPECT_EQ(after.Mode, before.Mode);
    EXPECT_EQ(after.Uid, before.Uid);
    EXPECT_EQ(after.Gid, before.Gid);
    struct stat linkAfter {};
    ASSERT_EQ(::lstat(path.c_str(), &linkAfter), 0);
    EXPECT_EQ(S_ISLNK(linkAfter.st_mode), S_ISLNK(link.st_mode)) << "a link stays a link";
    // No temporary file is left beside the settings.
    for (const char* folder : {"/home", "/etc"}) {
        // Only the cases with links create etc.
        if (!std::filesystem::exists(dir.Path() + folder))
            continue;
        // The dot at the end of the pattern leaves Option.ini itself out and catches names that
        // continue after it.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path() + folder))
            EXPECT_EQ(entry.path().filename().string().find("Option.ini."), std::string::npos)
                << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IniWriteGuard, testing::ValuesIn(GuardCases),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(IniFile, LinkToAFileNotThereYetCreatesItAndALoopIsRefused)
{
    TTempDir dir;
    std::filesystem::create_directory(dir.File("etc"));
    const std::string link = dir.File("Option.ini");
    // The target is relative to the folder of the link, not to the working directory of the test.
    MakeLink("etc/Option.ini", link);
    TIniFile(link).WriteString("S", "A", "1");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(dir.File("etc/Option.ini")), "[S]\r\nA=1\r\n");

    const std::string loop = dir.File("loop.ini");
    // The link names itself, so following it never reaches a file. The write has to give up with
    // its error and leave the link in place.
    MakeLink("loop.ini", loop);
    EXPECT_THROW(TIniFile(loop).WriteString("S", "A", "1"), ELockgateError);
    EXPECT_TRUE(std::filesystem::is_symlink(loop));
}

TEST(IniFile, ReadOnlyFolderRefusesANewFile)
{
    TTempDir dir;
    std::string folder = dir.File("ro");
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // There is no skip for root here, so the refusal has to hold for root too.
    EXPECT_THROW(TIniFile(folder + "/Option.ini").WriteString("S", "A", "1"), ELockgateError);
    EXPECT_FALSE(std::filesystem::exists(folder + "/Option.ini"));
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

TEST(IniFile, MissingFileReadsDefaultsAndStaysMissing)
{
    TTempDir dir;
    TIniFile ini(dir.File("Option.ini"));
    EXPECT_EQ(ini.ReadString("S", "A", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("S", "A", 42), 42);
    EXPECT_TRUE(ini.ReadBool("S", "A", true));
    // Reading must not create the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(ini.FileName));
}

struct TIntegerCase {
    const char* Text;
    bool Valid;
    int32_t Value;
};

// Hexadecimal digits are taken as a 32-bit pattern, so $ffffffff is -1, while decimal 2147483648
// is already too large. 0x100000000 needs a 33rd bit and is refused. A sign may stand before the
// prefix: -$10 is -16. The whole text has to be a number, so "12a" fails instead of giving 12.
const TIntegerCase IntegerCases[] = {
    {"8886", true, 8886},
    {"-5", true, -5},
    {"+7", true, 7},
    {"$22B6", true, 8886},
    {"0x22B6", true, 8886},
    {"0X22b6", true, 8886},
    {"0x5", true, 5},
    {"0XA", true, 10},
    {"0x0", true, 0},
    {"$ffffffff", true, -1},
    {"0xFFFFFFFF", true, -1},
    {"-$10", true, -16},
    {"2147483647", true, 2147483647},
    {"-2147483648", true, INT32_MIN},
    {"0", true, 0},
    {"007", true, 7},
    {"2147483648", false, 0},
    {"0x100000000", false, 0},
    {"abc", false, 0},
    {"", false, 0},
    {"0x", false, 0},
    {"$", false, 0},
    {"-", false, 0},
    {"12a", false, 0},
    {"true", false, 0},
    {"0xG1", false, 0},
    {"1 2", false, 0},
};

TEST(IniFile, IntegersInDecimalAndHexadecimal)
{
    for (const TIntegerCase& c : IntegerCases) {
        // A start value that is in no case of the table shows that a failed parse leaves the
        // caller's variable untouched.
        int32_t value = 12345;
        EXPECT_EQ(ParseIniInteger(c.Text, value), c.Valid) << c.Text;
        EXPECT_EQ(value, c.Valid ? c.Value : 12345) << c.Text;
    }
}

} // namespace
