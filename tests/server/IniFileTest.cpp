#include <gtest/gtest.h>

#include "IniFileUnit.h"
#include "LockgateErrorUnit.h"
#include "TestSupport.h"

namespace {

struct TReadCase {
    const char* Name;
    const char* File;
    const char* Section;
    const char* Key;
    const char* Expected; // "<default>" when the key is not found
};

const TReadCase ReadCases[] = {
    {"NamesIgnoreCase", "[SysOption]\r\nDoorlockPortNo=1234\r\n", "sysoption", "DOORLOCKPORTNO", "1234"},
    {"BlanksAroundNamesAndValue", "[ Door ]\n  Key  =  some value  \n", "Door", "key", "some value"},
    {"CommentLineIsNoKey", "[S]\n;k=comment\nk=real\n", "S", "k", "real"},
    {"CommentedOutKeyAlone", "[S]\n; k=comment\n", "S", "k", "<default>"},
    {"KeyOfAnotherSection", "[A]\nk=1\n[B]\nother=2\n", "B", "k", "<default>"},
    {"FirstOfTwoSectionsWins", "[S]\nk=1\n[s]\nk=2\n", "S", "k", "1"},
    {"EqualsInsideValue", "[S]\nk=a=b\n", "S", "k", "a=b"},
    {"LastLineWithoutLineEnd", "[S]\nk=v", "S", "k", "v"},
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

struct TWriteCase {
    const char* Name;
    const char* Before; // nullptr: no file yet
    const char* Section;
    const char* Key;
    const char* Value;
    const char* After;
};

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
    EXPECT_EQ(TIniFile(path).ReadString(GetParam().Section, GetParam().Key, "<default>"), GetParam().Value);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniWrite, testing::ValuesIn(WriteCases),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(IniFile, ReadsValuesUpTo2047Characters)
{
    TTempDir dir;
    TIniFile ini(dir.File("Option.ini"));
    for (size_t length : {size_t{2046}, size_t{2047}, size_t{2048}, size_t{5000}}) {
        std::string value(length, 'v');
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
    EXPECT_EQ(ini.ReadString("S", "Wide", ""), wide.substr(0, 2047 * 3));
}

TEST(IniFile, WriteThatCannotBeDoneThrowsWithThePath)
{
    TTempDir dir;
    WriteFileBytes(dir.File("plain-file"), "x");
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

TEST(IniFile, ReadOnlyFolderRefusesTheWrite)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    TTempDir dir;
    std::string folder = dir.File("ro");
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_THROW(TIniFile(folder + "/Option.ini").WriteString("S", "A", "1"), ELockgateError);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

TEST(IniFile, MissingFileReadsDefaultsAndStaysMissing)
{
    TTempDir dir;
    TIniFile ini(dir.File("Option.ini"));
    EXPECT_EQ(ini.ReadString("S", "A", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("S", "A", 42), 42);
    EXPECT_TRUE(ini.ReadBool("S", "A", true));
    EXPECT_FALSE(std::filesystem::exists(ini.FileName));
}

struct TIntegerCase {
    const char* Text;
    bool Valid;
    int32_t Value;
};

const TIntegerCase IntegerCases[] = {
    {"8886", true, 8886},
    {"-5", true, -5},
    {"+7", true, 7},
    {"$22B6", true, 8886},
    {"0x22B6", true, 8886},
    {"0X22b6", true, 8886},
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
        int32_t value = 12345;
        EXPECT_EQ(ParseIniInteger(c.Text, value), c.Valid) << c.Text;
        EXPECT_EQ(value, c.Valid ? c.Value : 12345) << c.Text;
    }
}

} // namespace
