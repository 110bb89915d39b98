// The pieces of the room-key front end that the end-to-end tests cannot
// reach in every case: the contract's date-times in and out of local time
// (other zones, summer time, day and year boundaries) and the room map.
#include <gtest/gtest.h>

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
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneForTest()
    {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

std::string Local(const std::string& text)
{
    const std::optional<TDateTime> value = ReadContractDateTime(text);
    return value ? DateTimeToStr(*value) : "none";
}

TEST(ContractDateTime, OffsetsBecomeTheServersLocalTime)
{
    const ZoneForTest zone("<+03>-3");
    struct Case {
        const char* text;
        const char* local;
    };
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
    const ZoneForTest zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto at = [](int y, int m, int d, int h, int n) { return EncodeDateTime({y, m, d, h, n, 0, 0}); };
    EXPECT_EQ(ContractDateTime(at(2026, 12, 18, 14, 5)), "2026-12-18T14:05:00+01:00");
    EXPECT_EQ(ContractDateTime(at(2026, 7, 1, 9, 0)), "2026-07-01T09:00:00+02:00");
    // What goes out comes back as the same local time.
    EXPECT_EQ(Local(ContractDateTime(at(2026, 7, 1, 9, 0))), "2026-07-01 09:00:00");
    EXPECT_EQ(Local("2026-07-01T07:00:00Z"), "2026-07-01 09:00:00");
}

TEST(RoomMap, ReadsTheCodesAsWritten)
{
    const TRoomMap map = TRoomMap::Parse("roomId,building,floor,room\r\n"
                                         "101, 1, 01, 01\r\n"
                                         "\r\n"
                                         "# the suite\r\n"
                                         "S7,0,00,255\n"
                                         "A-2,12,3,4",
                                         "RoomMap.csv");
    EXPECT_EQ(map.Size(), 3u);
    ASSERT_TRUE(map.Find("101"));
    EXPECT_EQ(map.Find("101")->RoomKey(), "10101");
    EXPECT_EQ(map.Find("S7")->RoomKey(), "000255");
    EXPECT_EQ(map.Find("A-2")->RoomKey(), "1234");
    EXPECT_FALSE(map.Find("102"));
    EXPECT_FALSE(map.Find("s7"));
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
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ELockgateError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

} // namespace
