// The exported interface on its own: what a caller sees without an encoder.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "vexacard.h"

namespace {

// The set is compared whole, so an extra exported symbol fails the test as surely as a missing
// one. Keeping nm's kind letter beside the name also pins each entry as global code (T).
TEST(Exports, TheLibraryExportsExactlyTheTenFunctions)
{
    const std::string command = std::string("nm -D --defined-only ") + VEXACARD_LIBRARY_PATH;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (fields >> address >> kind >> name)
            names.insert(name + " " + kind);
    }
    ASSERT_EQ(::pclose(pipe), 0);
    const std::set<std::string> expected = {
        "CreateGuestCard T", "DestroyGuestCard T",   "DriverCreate T", "DriverRefDeallocate T",
        "GetLastErrno T",    "GetMifareCardPhyID T", "ReadCard T",     "ReadCardInfo T",
        "StrErrno T",        "WriteCard T"};
    EXPECT_EQ(names, expected);
}

TEST(LastStatus, IsZeroAfterLoadAndDriverCreateLeavesIt)
{
    // Zero holds only while no earlier test in the same process has run a failing card operation,
    // so this test has to stay ahead of those that do.
    EXPECT_EQ(GetLastErrno(), 0);
    DriverHandle* h = DriverCreate("0102030405060708090A0B", "/nonexistent/port", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastErrno(), 0);
    // DriverCreate accepted a path that does not exist, so the port failure first shows here, when
    // an operation needs the line.
    EXPECT_EQ(DestroyGuestCard(h), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_OPEN_PORT_FAILURE);
    EXPECT_EQ(DriverCreate("bad", "COM1", 1), nullptr);
    EXPECT_EQ(GetLastErrno(), VEXACARD_OPEN_PORT_FAILURE) << "DriverCreate stores no status";
    DriverRefDeallocate(h);
    DriverRefDeallocate(nullptr);
}

TEST(LastStatus, AThreadThatRanNoOperationSeesTheProcessWideStatus)
{
    DriverHandle* h = DriverCreate("0102030405060708090A0B", "/nonexistent/port", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetMifareCardPhyID(h), -1);
    // -100 is no expected status, so a thread that failed to store a result could not pass.
    // Joining before the read keeps the access free of a race.
    int32_t seen = -100;
    std::thread other([&] { seen = GetLastErrno(); });
    other.join();
    EXPECT_EQ(seen, VEXACARD_OPEN_PORT_FAILURE);
    DriverRefDeallocate(h);
}

struct CreateCase {
    const char* name;
    const char* info;
    const char* port;
    bool made;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CreateCase.
void PrintTo(const CreateCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverCreateArguments : public ::testing::TestWithParam<CreateCase> {};

TEST_P(DriverCreateArguments, MakesAHandleOnlyFromAUsableCodeAndPort)
{
    DriverHandle* h = DriverCreate(GetParam().info, GetParam().port, 1);
    EXPECT_EQ(h != nullptr, GetParam().made);
    DriverRefDeallocate(h);
}

// Codes of 21 and 22 hex digits are accepted, while 20 and 24 are not. The rejected cases also
// pass a null handle to DriverRefDeallocate.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DriverCreateArguments,
    ::testing::Values(CreateCase{"TwentyTwoDigits", "0102030405060708090A0B", "COM1", true},
                      CreateCase{"TwentyOneDigits", "0102030405060708090A0", "COM1", true},
                      CreateCase{"TwentyDigits", "0102030405060708090A", "COM1", false},
                      CreateCase{"TwentyFourDigits", "0102030405060708090A0B0C", "COM1", false},
                      CreateCase{"LetterG", "0G02030405060708090A0B", "COM1", false},
                      CreateCase{"NullCode", nullptr, "COM1", false},
                      CreateCase{"EmptyCode", "", "COM1", false},
                      CreateCase{"NullPort", "0102030405060708090A0B", nullptr, false},
                      CreateCase{"EmptyPort", "0102030405060708090A0B", "", false}),
    [](const auto& c) { return std::string(c.param.name); });

// The result is the text length without its terminator: "Header not found" gives 16. With room for
// 2, one character and the terminator fit, so the result is 1.
TEST(StrErrno, WritesBoundedTextsAndPassesTheCodeForANullBuffer)
{
    char buffer[128];
    EXPECT_EQ(StrErrno(7, buffer, 128), 16);
    EXPECT_STREQ(buffer, "Header not found");
    EXPECT_EQ(StrErrno(9, buffer, 128), 13);
    EXPECT_STREQ(buffer, "Unknown error");
    EXPECT_EQ(StrErrno(-1, buffer, 128), 13);
    EXPECT_STREQ(buffer, "Unknown error");
    EXPECT_EQ(StrErrno(3, nullptr, 128), 3);
    EXPECT_EQ(StrErrno(0, buffer, 2), 1);
    EXPECT_STREQ(buffer, "O");
}

// Callers share these structures in binary form. Reserved3 at 72 plus its four bytes ends the
// record at 76, so an added or moved field shows up here.
TEST(Layout, RecordAndKeyHaveTheirInterfaceSizes)
{
    EXPECT_EQ(sizeof(GuestCardRecord), 76u);
    EXPECT_EQ(sizeof(CardKey), 6u);
    EXPECT_EQ(offsetof(GuestCardRecord, Reserved3), 72u);
    EXPECT_EQ(offsetof(CardKey, KeyBytes4to5), 4u);
}

} // namespace
