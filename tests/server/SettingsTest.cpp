/*
 * Checks how TSysOption and TOption load one ini file into public fields, replace unusable values
 * with defaults and write themselves back. The tests that touch the disk work in a temporary
 * folder of their own: they write the ini text as raw bytes, construct the objects on that path,
 * call LoadFromFile and compare the fields and LoadWarnings. Saves are judged from the disk, by a
 * freshly loaded object, a plain TIniFile or the raw text, and not from the object that saved.
 * Both classes use the same path and share [DoorlockOption], so several tests run them one after
 * the other on one file and check that neither loses what the other wrote.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "IniFileUnit.h"
#include "LockgateErrorUnit.h"
#include "OptionUnit.h"
#include "PasswordUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"
#include "Wait.h"

using namespace testsupport;

namespace {

TEST(Settings, DefaultsWithoutAFileAndNoFileCreated)
{
    TTempDir dir;
    std::string path = dir.File("Option.ini");
    TOption option(path);
    // Loading from a path where nothing exists must not throw; the fields then hold the defaults
    // compared below.
    option.LoadFromFile();
    TSysOption sys(path);
    sys.LoadFromFile();

    EXPECT_EQ(option.PortName, "COM1");
    EXPECT_EQ(option.PinCode, "");
    EXPECT_EQ(option.Sector, 0);
    EXPECT_EQ(sys.DoorlockPortNo, 8886);
    EXPECT_EQ(sys.HandPortNo, 8886);
    EXPECT_EQ(sys.PolicePortNo, 8885);
    EXPECT_EQ(sys.MemberPortNo, 8883);
    EXPECT_EQ(sys.ScanPortNo, 8881);
    EXPECT_TRUE(sys.WriteLog);
    EXPECT_FALSE(sys.UseNativeDoorlockDb);
    EXPECT_FALSE(sys.SaveDoorlockRecord);
    EXPECT_FALSE(sys.AutoReadDoorCard);
    EXPECT_EQ(sys.DelayMinutes, 0);
    EXPECT_EQ(sys.DelayMinutes2, 0);
    EXPECT_EQ(sys.PmsServer, "127.0.0.1");
    EXPECT_EQ(sys.PmsServerPort, 9873);
    // The deployment's initial password, as shipped beside the program.
    EXPECT_TRUE(IsPasswordHash(sys.Password));
    EXPECT_TRUE(CheckAdminPasswordText(sys.Password, "qwmzte"));
    // Both loads have run by now, so this shows that reading alone never creates the file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// One ini line and what three fields must hold after loading it. The fields the line does not
// touch are expected at their defaults (8886, true, false), so each row also shows that a value
// does not spill into another key.
struct TValueCase {
    const char* Line; // in the section of the key
    const char* Section;
    int32_t DoorlockPortNo;
    bool WriteLog;
    bool UseNativeDoorlockDb;
};

// Switches are read as numbers, not words: "false" leaves WriteLog at its default true, and "true"
// leaves UseNativeDoorlockDb at its default false. Any number but zero is on, so -1 gives true,
// and $0 is a hexadecimal zero and gives false. Section and key names match in any letter case, as
// the 9001 row shows.
const TValueCase ValueCases[] = {
    {"DoorlockPortNo=0x22B6", "SysOption", 8886, true, false},
    {"DoorlockPortNo=$22B6", "SysOption", 8886, true, false},
    {"DoorlockPortNo=abc", "SysOption", 8886, true, false},
    {"DoorlockPortNo=", "SysOption", 8886, true, false},
    {"doorlockportno=9001", "SYSOPTION", 9001, true, false},
    {"WriteLog=0", "SysOption", 8886, false, false},
    {"WriteLog=false", "SysOption", 8886, true, false},
    {"WriteLog=$0", "SysOption", 8886, false, false},
    {"UseNativeDoorlockDb=true", "DoorlockOption", 8886, true, false},
    {"UseNativeDoorlockDb=1", "DoorlockOption", 8886, true, true},
    {"UseNativeDoorlockDb=-1", "DoorlockOption", 8886, true, true},
    {"UseNativeDoorlockDb=1", "SysOption", 8886, true, false}, // the key lives in the other section
};

TEST(Settings, ValuesReadAsTheirType)
{
    for (const TValueCase& c : ValueCases) {
        TTempDir dir;
        std::string path = dir.File("Option.ini");
        // The file holds this one section and key only, so whatever else is compared comes from
        // the defaults.
        WriteFileBytes(path, std::string("[") + c.Section + "]\r\n" + c.Line + "\r\n");
        TSysOption sys(path);
        sys.LoadFromFile();
        EXPECT_EQ(sys.DoorlockPortNo, c.DoorlockPortNo) << c.Line;
        EXPECT_EQ(sys.WriteLog, c.WriteLog) << c.Line;
        EXPECT_EQ(sys.UseNativeDoorlockDb, c.UseNativeDoorlockDb) << c.Line;
    }
}

// A hexadecimal value of one digit is a value like any other: a Sector of
// 0x5 that fell back to its default would put the stay in another sector.
TEST(Settings, OneDigitHexadecimalValuesReadAsTheirNumber)
{
    // Neither default in play, 0 for the Sector field and -1 in the direct read below, is among
    // the expected numbers, so a fallback cannot pass for a parsed value.
    const std::pair<const char*, int32_t> cases[] = {{"0x5", 5}, {"0XA", 10}, {"0x0f", 15}, {"$7", 7}};
    for (const auto& [text, value] : cases) {
        TTempDir dir;
        const std::string path = dir.File("Option.ini");
        WriteFileBytes(path, std::string("[DoorlockOption]\r\nSector=") + text + "\r\n");
        TOption option(path);
        option.LoadFromFile();
        EXPECT_EQ(option.Sector, value) << text;
        // The same text read straight through TIniFile, to show that the number is right below
        // TOption as well.
        EXPECT_EQ(TIniFile(path).ReadInteger("DoorlockOption", "Sector", -1), value) << text;
    }
}

// Nearly every value differs from its default, so one lost on the way shows up. The comment line,
// the Installer key and the [Other] section stand for text that a save has to carry over
// untouched, and the clear-text password for text that must disappear.
const char HandEdited[] = "; front desk PC 2\r\n"
                          "[SysOption]\r\n"
                          "Password=secret\r\n"
                          "DoorlockPortNo=8886\r\n"
                          "PolicePortNo=7777\r\n"
                          "MemberPortNo=$1000\r\n"
                          "ScanPortNo=1\r\n"
                          "WriteLog=0\r\n"
                          "Installer=Mr Wu\r\n"
                          "[DoorlockOption]\r\n"
                          "PortName=/dev/ttyUSB0\r\n"
                          "PinCode=0102030405060708090A0B\r\n"
                          "Sector=0x0201\r\n"
                          "DelayMinutes=15\r\n"
                          "DelayMinutes2=-5\r\n"
                          "UseNativeDoorlockDb=1\r\n"
                          "SaveDoorlockRecord=1\r\n"
                          "AutoReadDoorCard=1\r\n"
                          "PmsServer=pms.hotel.example\r\n"
                          "PmsServerPort=10000\r\n"
                          "[Other]\r\n"
                          "Keep=me\r\n";

TEST(Settings, SaveAfterLoadWritesBackEveryValueAndKeepsTheRest)
{
    TTempDir dir;
    std::string path = dir.File("Option.ini");
    WriteFileBytes(path, HandEdited);
    TSysOption sys(path);
    sys.LoadFromFile();
    // Both objects load before either one saves, so the second save works on a file that has
    // changed since its object read it.
    TOption option(path);
    option.LoadFromFile();
    EXPECT_EQ(option.Sector, 0x0201);
    EXPECT_EQ(option.PortName, "/dev/ttyUSB0");

    sys.Password = HashAdminPassword("new password");
    sys.SaveToFile();
    // This save comes after the one of sys, and the checks of sys's values below read the result
    // of both: they fail if saving option puts back older text.
    option.SaveToFile();

    TSysOption again(path);
    again.LoadFromFile();
    EXPECT_EQ(again.PolicePortNo, 7777);
    EXPECT_EQ(again.DoorlockPortNo, 8886);
    // The file said $1000; only the number, 4096, has to survive the save, and the way it is
    // spelled is not checked.
    EXPECT_EQ(again.MemberPortNo, 0x1000);
    EXPECT_EQ(again.ScanPortNo, 1);
    EXPECT_FALSE(again.WriteLog);
    EXPECT_EQ(again.DelayMinutes, 15);
    EXPECT_EQ(again.DelayMinutes2, -5);
    EXPECT_TRUE(again.UseNativeDoorlockDb);
    EXPECT_TRUE(again.SaveDoorlockRecord);
    EXPECT_TRUE(again.AutoReadDoorCard);
    EXPECT_EQ(again.PmsServer, "pms.hotel.example");
    EXPECT_EQ(again.PmsServerPort, 10000);
    EXPECT_TRUE(CheckAdminPasswordText(again.Password, "new password"));
    TOption optionAgain(path);
    optionAgain.LoadFromFile();
    EXPECT_EQ(optionAgain.PinCode, "0102030405060708090A0B");
    EXPECT_EQ(optionAgain.Sector, 0x0201);

    std::string text = ReadFileBytes(path);
    for (const char* kept : {"; front desk PC 2\r\n", "Installer=Mr Wu\r\n", "[Other]\r\nKeep=me\r\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    // The whole file is searched, not just the Password key, so the old clear text may not linger
    // anywhere in it.
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

// Values that would make wrong cards (a start decades away, a negation that
// overflows) or a desk that waits without end are read as the default, each
// with a warning that names the key, the value and the range.
TEST(Settings, DelaysAndEncoderWaitOutsideTheirRangeFallBackToTheDefault)
{
    struct TCase {
        const char* Key;
        const char* Value;
        int32_t Read;
        bool Warned;
    };
    // The limits themselves are allowed: 4320 minutes, three days either way, is kept without a
    // warning, while 4321 becomes 0. For the encoder wait, 0 and 16 lie just outside 1..15 and
    // give the default 10, not the nearest limit.
    const TCase cases[] = {
        {"DelayMinutes", "2147483647", 0, true}, {"DelayMinutes", "-2147483648", 0, true},
        {"DelayMinutes", "4321", 0, true},       {"DelayMinutes", "4320", 4320, false},
        {"DelayMinutes", "-4320", -4320, false}, {"DelayMinutes2", "-2147483648", 0, true},
        {"DelayMinutes2", "99999", 0, true},     {"DelayMinutes2", "30", 30, false},
        {"EncoderWaitSeconds", "0", 10, true},   {"EncoderWaitSeconds", "16", 10, true},
        {"EncoderWaitSeconds", "2", 2, false},   {"EncoderWaitSeconds", "-1", 10, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Key) + "=" + c.Value);
        TTempDir dir;
        const std::string path = dir.File("Option.ini");
        WriteFileBytes(path, std::string("[DoorlockOption]\r\n") + c.Key + "=" + c.Value + "\r\n");
        TSysOption sys(path);
        sys.LoadFromFile();
        // Picks the field that belongs to the row's key; a key added to the table needs its own
        // branch here, or it is compared with EncoderWaitSeconds.
        const int32_t read = std::string(c.Key) == "DelayMinutes"    ? sys.DelayMinutes
                             : std::string(c.Key) == "DelayMinutes2" ? sys.DelayMinutes2
                                                                     : sys.EncoderWaitSeconds;
        EXPECT_EQ(read, c.Read);
        // ASSERT rather than EXPECT, because the code below indexes the first warning and must not
        // run on an empty list. The count also shows that keys absent from the file raise no
        // warning.
        ASSERT_EQ(sys.LoadWarnings.size(), c.Warned ? 1u : 0u);
        if (c.Warned) {
            const std::string& warning = sys.LoadWarnings[0];
            // rfind with position 0 can match only at the start of the text, so the warning has to
            // begin with the key, the value and the section.
            EXPECT_EQ(warning.rfind(std::string(c.Key) + "=" + c.Value + " in [DoorlockOption]", 0), 0u)
                << warning;
            EXPECT_NE(warning.find(c.Key == std::string("EncoderWaitSeconds") ? "outside 1..15"
                                                                              : "outside -4320..4320"),
                      std::string::npos)
                << warning;
        }
    }
}

// A negative count of days to keep would prune every log file; it reads as
// 0 (keep every file), with a warning.
TEST(Settings, LogKeepDaysIsReadInItsRangeOnly)
{
    const std::pair<const char*, int32_t> cases[] = {{"30", 30}, {"0", 0}, {"-1", 0}, {"40000", 0}};
    for (const auto& [text, read] : cases) {
        SCOPED_TRACE(text);
        TTempDir dir;
        const std::string path = dir.File("Option.ini");
        WriteFileBytes(path, std::string("[SysOption]\r\nLogKeepDays=") + text + "\r\n");
        TSysOption sys(path);
        EXPECT_EQ(sys.LogKeepDays, 0) << "the default keeps every file";
        sys.LoadFromFile();
        EXPECT_EQ(sys.LogKeepDays, read);
        // A refused value and a genuine 0 both read as 0, so the text tells them apart: "-1" and
        // "40000" must warn, "0" must not.
        const bool warned = read == 0 && std::string(text) != "0";
        ASSERT_EQ(sys.LoadWarnings.size(), warned ? 1u : 0u);
        if (warned) {
            EXPECT_EQ(sys.LoadWarnings[0].rfind(std::string("LogKeepDays=") + text + " in [SysOption] of " +
                                                    path + " is outside 0..36500",
                                                0),
                      0u)
                << sys.LoadWarnings[0];
        }
    }
}

TEST(Settings, ClearTextPasswordIsAcceptedThenSavedAsItsHash)
{
    TTempDir dir;
    std::string path = dir.File("Option.ini");
    WriteFileBytes(path, "[SysOption]\nPassword=old pass\n");
    TSysOption sys(path);
    sys.LoadFromFile();
    EXPECT_TRUE(CheckAdminPasswordText(sys.Password, "old pass"));
    // A password set in the file replaces the initial one; the two are not accepted side by side.
    EXPECT_FALSE(CheckAdminPasswordText(sys.Password, "qwmzte"));

    // Password is not assigned between load and save, so the change from clear text to hash has to
    // come from the class itself.
    sys.SaveToFile();
    // Read with TIniFile so that the stored text is seen as it stands, without anything TSysOption
    // might do to it on loading.
    std::string stored = TIniFile(path).ReadString("SysOption", "Password", "");
    EXPECT_TRUE(IsPasswordHash(stored));
    EXPECT_TRUE(CheckAdminPasswordText(stored, "old pass"));
    EXPECT_EQ(ReadFileBytes(path).find("old pass"), std::string::npos);
}

TEST(Settings, NewFileHoldsTheKeysInSaveOrder)
{
    TTempDir dir;
    std::string path = dir.File("Option.ini");
    TSysOption sys(path);
    sys.Password = HashAdminPassword("x");
    sys.SaveToFile();
    // This object never loads, so it writes its constructed defaults. Its keys join the
    // [DoorlockOption] section that the save of sys has just made, which is why PortName follows
    // PmsServerPort in the list below.
    TOption(path).SaveToFile();
    std::string text = ReadFileBytes(path);
    const char* order[] = {"[SysOption]",
                           "Password=",
                           "DoorlockPortNo=8886",
                           "HandPortNo=8886",
                           "PolicePortNo=8885",
                           "MemberPortNo=8883",
                           "ScanPortNo=8881",
                           "WriteLog=1",
                           "[DoorlockOption]",
                           "DelayMinutes=0",
                           "DelayMinutes2=0",
                           "UseNativeDoorlockDb=0",
                           "SaveDoorlockRecord=0",
                           "AutoReadDoorCard=0",
                           "PmsServer=127.0.0.1",
                           "PmsServerPort=9873",
                           "PortName=COM1",
                           "PinCode=",
                           "Sector=0"};
    // Each search starts where the previous piece was found, so a key that is present but too
    // early in the file fails as well. The equals sign in the pieces keeps DelayMinutes from
    // matching DelayMinutes2.
    size_t at = 0;
    for (const char* piece : order) {
        size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << " in order in\n" << text;
        at = found;
    }
}

TEST(Settings, FailedSaveNamesTheFile)
{
    TTempDir dir;
    // The folder "gone" is never created, so the file cannot be opened for writing, and the save
    // has to throw rather than make the folder.
    std::string path = dir.File("gone/Option.ini");
    TSysOption sys(path);
    sys.Password = HashAdminPassword("x");
    try {
        sys.SaveToFile();
        FAIL() << "no error";
    } catch (const ELockgateError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    }
    TOption option(path);
    EXPECT_THROW(option.SaveToFile(), ELockgateError);
}

// Option.ini kept in another folder through a link, as a package keeps it
// under /etc, and a file made read-only by hand.
TEST(Settings, SaveWritesThroughALinkAndLeavesAReadOnlyFileAlone)
{
    TTempDir dir;
    std::filesystem::create_directory(dir.File("etc"));
    WriteFileBytes(dir.File("etc/Option.ini"), "[DoorlockOption]\nPmsServer=10.0.0.9\n");
    const std::string link = dir.File("Option.ini");
    // The target is relative, and a relative link is resolved from the folder that holds the link,
    // so it leads to etc/Option.ini inside the temporary folder.
    std::filesystem::create_symlink("etc/Option.ini", link);
    TSysOption sys(link);
    sys.LoadFromFile();
    sys.Password = HashAdminPassword("new");
    sys.SaveToFile();
    // A save that put a new file in place of the path would turn the link into a plain file and
    // leave the one in etc with its old content; the load from the real path below checks that
    // other half.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    TSysOption again(dir.File("etc/Option.ini"));
    again.LoadFromFile();
    EXPECT_EQ(again.Password, sys.Password);
    EXPECT_EQ(again.PmsServer, "10.0.0.9");

    std::filesystem::permissions(dir.File("etc/Option.ini"), std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::group_read |
                                                                 std::filesystem::perms::others_read);
    const std::string before = ReadFileBytes(dir.File("etc/Option.ini"));
    TOption option(link);
    // A value that differs from the file's, so that a write that slipped through would change the
    // bytes compared below.
    option.PortName = "COM4";
    try {
        option.SaveToFile();
        ADD_FAILURE() << "a read-only file was written";
    } catch (const ELockgateError& e) {
        // The message names the path the object was given, the link, and not the file it leads to.
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + link);
    }
    EXPECT_EQ(ReadFileBytes(dir.File("etc/Option.ini")), before);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The two classes share [DoorlockOption]; a key named twice would be read
// and written by both, the later save silently winning.
TEST(Settings, EveryKeyIsNamedOnceAcrossBothTables)
{
    // Holds "section/name" in lower case, because the ini lookup ignores case and two keys
    // differing only in case would be the same entry.
    std::set<std::string> seen;
    auto note = [&seen](const std::string& section, const std::string& name) {
        std::string folded;
        // std::tolower is defined only for values of unsigned char and EOF, so a char that may be
        // negative is converted first.
        for (char c : section + "/" + name)
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(seen.insert(folded).second) << section << " " << name;
    };
    for (const auto& key : SysOptionKeys())
        note(key.Section, key.Name);
    for (const auto& key : OptionKeys())
        note(key.Section, key.Name);
    EXPECT_EQ(seen.size(), SysOptionKeys().size() + OptionKeys().size());
}

TEST(Settings, ReportGivesValueInForceDefaultAndWhetherTheFileSetIt)
{
    TTempDir dir;
    std::string path = dir.File("Option.ini");
    WriteFileBytes(
        path, "[SysOption]\nPassword=plain\nPolicePortNo=$1000\n[DoorlockOption]\nPortName=/dev/ttyS4\n");
    TSysOption sys(path);
    sys.LoadFromFile();
    TOption option(path);
    option.LoadFromFile();
    // Returns a copy, so a result stays valid after the vector it came from is gone, as with the
    // temporary one passed for PortName. A missing name is recorded as a failure and gives an
    // empty report, and the test goes on.
    auto find = [](const std::vector<TSettingReport>& lines, const std::string& name) {
        for (const TSettingReport& line : lines)
            if (line.Name == name)
                return line;
        ADD_FAILURE() << name << " not reported";
        return TSettingReport{};
    };
    // The values come from the loaded object and the defaults from the key table; the ini file is
    // handed in as well because the report tells whether a key was set there.
    std::vector<TSettingReport> sysLines = ReportSettings(sys, SysOptionKeys(), TIniFile(path));
    TSettingReport police = find(sysLines, "PolicePortNo");
    // The report shows the number in force in decimal: $1000 in the file is 4096 here.
    EXPECT_EQ(police.Value, "4096");
    EXPECT_EQ(police.Default, "8885");
    EXPECT_TRUE(police.FromFile);
    TSettingReport writeLog = find(sysLines, "WriteLog");
    EXPECT_EQ(writeLog.Value, "1");
    EXPECT_FALSE(writeLog.FromFile);
    EXPECT_EQ(writeLog.Type, "yes/no");
    // Every line is searched, not just the one for Password, so the clear text cannot turn up
    // under another key either.
    for (const TSettingReport& line : sysLines)
        EXPECT_EQ(line.Value.find("plain"), std::string::npos) << "the password is never shown";
    TSettingReport port = find(ReportSettings(option, OptionKeys(), TIniFile(path)), "PortName");
    EXPECT_EQ(port.Value, "/dev/ttyS4");
    EXPECT_EQ(port.Default, "COM1");
    EXPECT_EQ(port.Section, "DoorlockOption");
    EXPECT_EQ(find(sysLines, "MaxConnections").Default, "256");

    // The listener's keys are edited in the file only; a save leaves them out.
    sys.SaveToFile();
    // None of these names was in the file before the save, so finding one now would mean that the
    // save had added it.
    std::string text = ReadFileBytes(path);
    for (const char* key : {"ListenAddress", "AllowedClients", "MaxConnections", "RequestSeconds"})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
}

} // namespace
