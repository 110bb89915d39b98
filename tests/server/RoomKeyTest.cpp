// The pieces of the room-key front end that the end-to-end tests cannot
// reach in every case: the contract's date-times in and out of local time
// (other zones, summer time, day and year boundaries), the body's problems
// as the answers and the log quote them, and the room map.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "DateTimeUnit.h"
#include "LockgateErrorUnit.h"
#include "RoomKeyRequestUnit.h"
#include "RoomMapUnit.h"
#include "TempDir.h"

namespace {

// The process's time zone for one test, the earlier one restored after it.
class ZoneForTest {
public:
    explicit ZoneForTest(const char* zone)
    {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // after setenv.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ at once; not every local time function is bound
        // to read it again by itself.
        tzset();
    }
    ~ZoneForTest()
    {
        // An unset TZ and an empty one mean different things to the C library, so the optional
        // keeps them apart and an unset variable is removed again.
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// Turns a refused text into "none", so that one table column can hold both results and refusals.
std::string Local(const std::string& text)
{
    const std::optional<TDateTime> value = ReadContractDateTime(text);
    return value ? DateTimeToStr(*value) : "none";
}

TEST(ContractDateTime, OffsetsBecomeTheServersLocalTime)
{
    // POSIX writes the sign the other way round: "-3" here is three hours ahead of UTC. So
    // 14:00+01:00 is 13:00 UTC and 16:00 local time.
    const ZoneForTest zone("<+03>-3");
    struct Case {
        const char* text;
        const char* local;
    };
    // Date changes follow from the same sum: 23:30-01:00 on 31 December is 00:30 UTC on 1 January,
    // hence 03:30 local time. Lower-case letters, an offset without a colon and missing seconds
    // are accepted; a trailing blank, hour 24 and a date alone are not.
    const Case cases[] = {
        {"2026-12-18T14:00:00+01:00", "2026-12-18 16:00:00"},
        {"2026-12-18T14:00:00Z", "2026-12-18 17:00:00"},
        {"2026-12-18t14:00:00z", "2026-12-18 17:00:00"},
        {"2026-12-18T14:00:00-05:30", "2026-12-18 22:30:00"},
        {"2026-12-18T14:00:00.250+0100", "2026-12-18 16:00:00"},
        {"2026-12-31T23:30:00-01:00", "2027-01-01 03:30:00"},
        {"2028-02-29T22:00:00Z", "2028-03-01 01:00:00"},
        // Without an offset the time is taken as local already.
        {"2026-12-18T14:00:00", "2026-12-18 14:00:00"},
        {"2026-12-18 14:00", "2026-12-18 14:00:00"},
        {"2026-13-01T00:00:00Z", "none"},
        {"2027-02-29T00:00:00Z", "none"},
        {"2026-12-18T24:00:00Z", "none"},
        {"2026-12-18", "none"},
        {"2026-12-18T14:00:00+1", "none"},
        {"2026-12-18T14:00:00+01:00 ", "none"},
        {"2026-12-18T14:00:00+24:00", "none"},
        {"18.12.2026 14:00", "none"},
        {"", "none"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Local(c.text), c.local) << c.text;
}

TEST(ContractDateTime, AnswersCarryTheOffsetOfTheirMoment)
{
    // The rule is spelled out, so the test needs no zone database: one hour ahead of UTC, two from
    // the last Sunday in March to the last Sunday in October.
    const ZoneForTest zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto at = [](int y, int m, int d, int h, int n) { return EncodeDateTime({y, m, d, h, n, 0, 0}); };
    // The offset belongs to the date given and not to the day the test runs: December gets +01:00,
    // July +02:00.
    EXPECT_EQ(ContractDateTime(at(2026, 12, 18, 14, 5)), "2026-12-18T14:05:00+01:00");
    EXPECT_EQ(ContractDateTime(at(2026, 7, 1, 9, 0)), "2026-07-01T09:00:00+02:00");
    // What goes out comes back as the same local time.
    EXPECT_EQ(Local(ContractDateTime(at(2026, 7, 1, 9, 0))), "2026-07-01 09:00:00");
    EXPECT_EQ(Local("2026-07-01T07:00:00Z"), "2026-07-01 09:00:00");
}

// A local time without an offset that the clocks skip, or pass twice, names
// no single instant: it is refused, naming the field and the time.
TEST(ContractDateTime, LocalTimesTheClocksSkipOrRepeatAreRefused)
{
    const ZoneForTest zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::pair<const char*, TLocalTime> cases[] = {
        {"2026-03-29T02:30:00", TLocalTime::Skipped},    {"2026-03-29T02:00:00", TLocalTime::Skipped},
        {"2026-03-29T03:00:00", TLocalTime::Once},       {"2026-03-29T01:59:00", TLocalTime::Once},
        {"2026-10-25T02:30:00", TLocalTime::Twice},      {"2026-10-25T02:00:00", TLocalTime::Twice},
        {"2026-10-25T03:00:00", TLocalTime::Once},       {"2026-10-25T01:59:59", TLocalTime::Once},
        {"2026-03-29T02:30:00+01:00", TLocalTime::Once}, // an offset names the instant
        {"2026-10-25T02:30:00Z", TLocalTime::Once},      {"2026-12-18T14:00:00", TLocalTime::Once},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(LocalTimeKind(text), kind) << text;
    // An instant in the gap given with its offset is the local time after it.
    EXPECT_EQ(Local("2026-03-29T02:30:00+01:00"), "2026-03-29 03:30:00");

    const std::string body =
        R"({"keyType":"New","encoderId":"E","encoderTerminal":"T","roomKeyType":"HardKey",
        "keyUserType":"Guest","keyRequestTime":"2026-03-28T12:00:00Z","keyValidityStart":"2026-03-29T02:30:00",
        "keyValidityEnd":"2026-10-25T02:30:00"})";
    try {
        ParseRoomKeyRequest(body);
        ADD_FAILURE() << "a local time in the gap was taken";
    } catch (const ERoomKeyBadRequest& e) {
        EXPECT_EQ(e.Path, "keyValidityStart");
        EXPECT_NE(std::string(e.what()).find("2026-03-29T02:30:00"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("skip"), std::string::npos) << e.what();
    }
    // Without summer time every local time comes once.
    const ZoneForTest utc("UTC0");
    EXPECT_EQ(LocalTimeKind("2026-03-29T02:30:00"), TLocalTime::Once);
    EXPECT_EQ(LocalTimeKind("2026-10-25T02:30:00"), TLocalTime::Once);
}

// However a body is broken, the text that says so quotes none of its bytes
// (a one-byte body 0xE8 once gave a 500: the parser's message carried it).
TEST(RoomKeyBody, ProblemsQuoteNoBytesOfTheBody)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\xE8", "The body is not UTF-8: byte 1 of 1 is not part of a UTF-8 character"},
        {"{\"roomId\": \xE9}", "The body is not UTF-8: byte 12 of 13 is not part of a UTF-8 character"},
        {"{\"a\":1,}", "The body is not JSON: it goes wrong at byte 8 of 8"},
        {"{\"roomId\": tru", "The body is not JSON: it ends before its JSON does (after 14 bytes)"},
        {"\x01\x02", "The body is not JSON: it goes wrong at byte 1 of 2"},
        // The parser would stop at the NUL and take the rest for the end.
        {std::string("{\"keyType\":\"New\"}\0junk", 22),
         "The body is not JSON: it goes wrong at byte 18 of 22"},
        {"[1e999]", "The body holds a number too large to be read"},
        {"{\"keyType\": \"New\"}", ""},
    };
    for (const auto& [body, problem] : cases) {
        EXPECT_EQ(RoomKeyBodyProblem(body), problem) << testing::PrintToString(body);
        if (problem.empty())
            continue;
        try {
            ParseRoomKeyRequest(body);
            ADD_FAILURE() << "parsed: " << testing::PrintToString(body);
        } catch (const ERoomKeyBadRequest& e) {
            EXPECT_EQ(std::string(e.what()), problem);
        }
    }
}

// Fields hold no control characters: they would reach the log raw (a roomId
// "101\r\n<date> <text>" writes a line of the sender's choosing).
TEST(RoomKeyBody, ControlCharactersInAFieldAreRefused)
{
    for (const char* roomId : {"101\\r\\n2026-12-18 14:00:00 x", "101\\u0000", "1\\u007f", "1\\u0085"}) {
        const std::string body =
            std::string(R"({"keyType":"Remove","encoderId":"E","encoderTerminal":"T",)") +
            R"("roomKeyType":"HardKey","keyUserType":"Guest",)" +
            R"("keyRequestTime":"2026-12-18T12:00:00Z","roomId":")" + roomId + "\"}";
        try {
            ParseRoomKeyRequest(body);
            ADD_FAILURE() << "taken: " << roomId;
        } catch (const ERoomKeyBadRequest& e) {
            EXPECT_EQ(e.Path, "roomId") << roomId;
        }
    }
}

// The body as the log quotes it means what it meant, without a raw control
// character: line ends between tokens become blanks, DEL and C1 inside
// strings their escapes.
TEST(RoomKeyBody, JsonWithoutRawControlsMeansTheSame)
{
    const std::string body = "{\r\n\t\"a\": \"x\x7F\xC2\x85y\\\"\\n\",\n \"b\": [1,\r\n2]}";
    const std::string flat = JsonWithoutRawControls(body);
    EXPECT_EQ(flat, "{   \"a\": \"x\\u007f\\u0085y\\\"\\n\",  \"b\": [1,  2]}");
    EXPECT_EQ(nlohmann::json::parse(flat), nlohmann::json::parse(body));
    for (const char c : flat)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
}

TEST(RoomMap, ReadsTheCodesAsWritten)
{
    // Mixes both line ends, blanks after commas, an empty line, a comment and a last line without
    // an end. The heading and these extras must not count as rooms, which leaves three.
    const TRoomMap map = TRoomMap::Parse("roomId,building,floor,room\r\n"
                                         "101, 1, 01, 01\r\n"
                                         "\r\n"
                                         "# the suite\r\n"
                                         "S7,0,00,255\n"
                                         "A-2,12,3,4",
                                         "RoomMap.csv");
    EXPECT_EQ(map.Size(), 3u);
    ASSERT_TRUE(map.Find("101"));
    // The key joins the codes as they were written, leading zeros included: "1", "01" and "01"
    // give "10101".
    EXPECT_EQ(map.Find("101")->RoomKey(), "10101");
    EXPECT_EQ(map.Find("S7")->RoomKey(), "000255");
    EXPECT_EQ(map.Find("A-2")->RoomKey(), "1234");
    EXPECT_FALSE(map.Find("102"));
    // Room ids are matched with their case.
    EXPECT_FALSE(map.Find("s7"));
    // This lookup goes by value, so the written "01" is found as 1.
    ASSERT_TRUE(map.FindByNumbers(1, 1, 1));
    EXPECT_EQ(map.FindByNumbers(1, 1, 1)->RoomId, "101");
    EXPECT_EQ(map.FindByNumbers(0, 0, 255)->RoomId, "S7");
    EXPECT_FALSE(map.FindByNumbers(1, 1, 2));
}

// As a spreadsheet saves it: a byte-order mark first, with or without the
// header line; the mark is not part of the first room's roomId.
TEST(RoomMap, FileSavedWithAByteOrderMarkReadsAsWithout)
{
    testsupport::TTempDir dir;
    for (const std::string header : {"roomId,building,floor,room\r\n", ""}) {
        const std::string path = dir.File("RoomMap.csv");
        testsupport::WriteFileBytes(path, "\xEF\xBB\xBF" + header + "101,1,01,01\r\n102,1,01,02\r\n");
        const TRoomMap map = TRoomMap::Load(path);
        EXPECT_EQ(map.Size(), 2u) << header;
        ASSERT_TRUE(map.Find("101")) << header;
        EXPECT_EQ(map.Find("101")->RoomKey(), "10101");
        EXPECT_EQ(map.Find("102")->RoomKey(), "10102");
    }
}

TEST(RoomMap, RefusesLinesACardCannotCarry)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // Lines are counted from 1. The codes 100, 100 and 100 are each in range, but together they
    // have 9 digits where 7 are the limit.
    const Case cases[] = {
        {"101,1,2", "RoomMap.csv line 1: expected roomId,building,floor,room, found 3 fields"},
        {"101,1,2,3\n102,1,2,3,4", "RoomMap.csv line 2: expected roomId,building,floor,room, found 5 fields"},
        {",1,2,3", "RoomMap.csv line 1: the roomId is empty"},
        {"101,1,256,3", "RoomMap.csv line 1: '256' is not a code from 0 to 255"},
        {"101,1,-2,3", "RoomMap.csv line 1: '-2' is not a code from 0 to 255"},
        {"101,1,x,3", "RoomMap.csv line 1: 'x' is not a code from 0 to 255"},
        {"101,1,,3", "RoomMap.csv line 1: '' is not a code from 0 to 255"},
        {"101,100,100,100", "RoomMap.csv line 1: the three codes of room 101 have more than 7 digits "
                            "together, too many for a card "
                            "number"},
        {"101,1,2,3\n101,1,2,4", "RoomMap.csv line 2: room 101 is listed twice"},
    };
    for (const Case& c : cases) {
        try {
            TRoomMap::Parse(c.text, "RoomMap.csv");
            // Records the failure and carries on, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ELockgateError& e) {
            // Made a std::string so that the text is compared; two char pointers would be compared
            // by address.
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

} // namespace
