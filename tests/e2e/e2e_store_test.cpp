// The issued-card record store as the hotel system's requests drive it: the
// room table that gives copies their card's start time, the issue records,
// and a database that is missing or locked by another program.
#include <gtest/gtest.h>

#include <filesystem>

#include "CardImage.h"
#include "DoorRequests.h"
#include "E2eServer.h"
#include "StoreReader.h"

using namespace e2e;

namespace {

constexpr double kMinute = 1.0 / 1440;

std::vector<Row> Rooms(const ServerHome& home, const std::string& roomNo)
{
    return QueryRows(home.Path("Client.db"),
                     "select * from T_Room where RoomNo = '" + roomNo + "' order by rowid");
}

std::vector<Row> Records(const ServerHome& home)
{
    return QueryRows(home.Path("Client.db"), "select * from T_IssueCardRecord order by rowid");
}

// The card number in a "<DoorResponse>" reply.
int64_t CardNoOf(const Reply& reply)
{
    const auto from = reply.bytes.find("<CardNo>") + 8;
    return std::stoll(reply.bytes.substr(from, reply.bytes.find("</CardNo>") - from));
}

IssueRequest Room123(bool copy, const std::string& checkInTime = "14:00:00")
{
    IssueRequest issue;
    issue.isCopy = copy ? "1" : "0";
    issue.checkInTime = checkInTime;
    return issue;
}

LockgateConfig NativeStore()
{
    LockgateConfig config;
    config.useNativeDoorlockDb = true;
    config.saveDoorlockRecord = true;
    config.delayMinutes = 7;
    return config;
}

// With the room table in use, a new card starts now less DelayMinutes and
// that start is kept for the room; a copy takes the start of the room's
// current card, so it gets the same card number.
TEST(RoomTable, CopiesTakeTheStartOfTheRoomsCurrentCard)
{
    E2eRig rig(NativeStore());

    // A copy for a room the table does not know: the room is added with the
    // present time less 7 minutes, and the card starts then.
    const double before = NowDayCount() - 7 * kMinute;
    const Reply firstCopy = Serve(rig, Room123(true).Xml());
    const double after = NowDayCount() - 7 * kMinute;
    auto rooms = Rooms(rig.home, "123");
    ASSERT_EQ(rooms.size(), 1u);
    const double firstStart = rooms[0].at("LastCheckInTime").real;
    EXPECT_GE(firstStart, before - 1e-6);
    EXPECT_LE(firstStart, after + 1e-6);
    EXPECT_EQ(firstCopy.bytes,
              DoorResponse("200", "发卡成功", std::stoll(CardNumberDate(firstStart) + "123")));
    EXPECT_EQ(CountEntries(rig.home.Log().entries, "新建房间123"), 1u);

    // A new card moves the room's start time on, without adding a row.
    const Reply newCard = Serve(rig, Room123(false).Xml());
    rooms = Rooms(rig.home, "123");
    ASSERT_EQ(rooms.size(), 1u);
    const double newStart = rooms[0].at("LastCheckInTime").real;
    EXPECT_GT(newStart, firstStart);
    EXPECT_EQ(newCard.bytes, DoorResponse("200", "发卡成功", std::stoll(CardNumberDate(newStart) + "123")));
    EXPECT_EQ(CountEntries(rig.home.Log().entries, "新建房间123"), 1u);

    // A copy made after it, with another check-in time, is that card again.
    const Reply secondCopy = Serve(rig, Room123(true, "18:45").Xml());
    EXPECT_EQ(CardNoOf(secondCopy), CardNoOf(newCard));
    EXPECT_DOUBLE_EQ(Rooms(rig.home, "123").at(0).at("LastCheckInTime").real, newStart);
    EXPECT_EQ(Serve(rig, ReadRequest()).bytes, DoorResponse("200", "读卡成功", CardNoOf(newCard)));

    // One record per issue, each with the start its card got and the
    // check-in time of its request less DelayMinutes.
    const auto records = Records(rig.home);
    ASSERT_EQ(records.size(), 3u);
    const double starts[] = {firstStart, newStart, newStart};
    const StayTime checkIn = TheStay().checkIn;
    const double checkIns[] = {(checkIn - 7min).DayCount(), (checkIn - 7min).DayCount(),
                               StayTime::At(checkIn.day, 18, 38).DayCount()};
    const double copies[] = {1, 0, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(records[i].at("LastCheckInTime").real, starts[i]);
        EXPECT_NEAR(records[i].at("CheckInTime").real, checkIns[i], 1e-9);
        EXPECT_EQ(records[i].at("IsCopy").real, copies[i]);
        EXPECT_EQ(records[i].at("RoomNo").text, "123");
    }
}

// Room keys are the three codes joined as texts and compared whole.
TEST(RoomTable, RoomKeysAreTheJoinedCodes)
{
    E2eRig rig(NativeStore());
    const struct {
        std::string building, floor, room;
    } issues[] = {{"0", "01", "01"}, {"00", "1", "01"}, {"00", "01", "01"}};
    for (const auto& codes : issues) {
        IssueRequest issue;
        issue.building = codes.building;
        issue.floor = codes.floor;
        issue.room = codes.room;
        EXPECT_NE(Serve(rig, issue.Xml()).bytes.find("<ResultCode>200</ResultCode>"), std::string::npos);
    }
    EXPECT_EQ(Rooms(rig.home, "00101").size(), 1u);
    EXPECT_EQ(Rooms(rig.home, "000101").size(), 1u);
    const auto entries = rig.home.Log().entries;
    EXPECT_EQ(CountEntries(entries, "新建房间00101"), 1u);
    EXPECT_EQ(CountEntries(entries, "新建房间000101"), 1u);
}

// Without the room table every card starts at its request's check-in time
// less DelayMinutes and ends at its check-out time plus DelayMinutes2; the
// room table is never touched.
TEST(RoomTable, WithoutItCardsFollowTheRequestTimes)
{
    LockgateConfig config;
    config.saveDoorlockRecord = true;
    config.delayMinutes = 5;
    config.delayMinutes2 = 10;
    E2eRig rig(config);

    const StayTime checkIn = TheStay().checkIn;
    const StayTime start = checkIn - 5min;
    const StayTime laterStart = StayTime::At(checkIn.day, 16, 25);
    PackedStay card;
    card.start = start;
    card.end = TheStay().checkOut + 10min;
    EXPECT_EQ(Serve(rig, Room123(false).Xml()).bytes,
              DoorResponse("200", "发卡成功", CardNumber(start, "1", "2", "3")));
    // Start 5 minutes before the check-in, end 10 minutes after the
    // check-out, as packed on the card.
    EXPECT_EQ(BlockHex(rig.CardFile(), 1, 1).substr(0, 20), GuestBlockHex(card, 1).substr(0, 20));
    EXPECT_EQ(Serve(rig, Room123(true, "16:30").Xml()).bytes,
              DoorResponse("200", "发卡成功", CardNumber(laterStart, "1", "2", "3")));
    EXPECT_EQ(Serve(rig, Room123(true).Xml()).bytes,
              DoorResponse("200", "发卡成功", CardNumber(start, "1", "2", "3")));

    EXPECT_TRUE(QueryRows(rig.home.Path("Client.db"), "select * from T_Room").empty());
    const auto records = Records(rig.home);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_DOUBLE_EQ(records[0].at("CheckOutTime").real, card.end.DayCount());
    EXPECT_NEAR(records[1].at("LastCheckInTime").real, laterStart.DayCount(), 1e-9);
    EXPECT_EQ(records[1].at("IsCopy").real, 1);
}

TEST(IssueRecords, AreKeptAlsoWhenTheDriverCannotLoad)
{
    LockgateConfig config;
    config.pinCode = "";
    config.saveDoorlockRecord = true;
    E2eRig rig(config);
    IssueRequest issue;
    issue.registerId = "R-77";
    issue.guestName = "Ann &lt;Smith&gt;";
    EXPECT_EQ(Serve(rig, issue.Xml()).bytes, DoorResponse("500", "发卡失败", 0));
    const auto records = Records(rig.home);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("CardNo").text, "0");
    EXPECT_EQ(records[0].at("RegisterId").text, "R-77");
    EXPECT_EQ(records[0].at("GuestName").text, "Ann <Smith>");
    EXPECT_EQ(records[0].at("CardType").text, "1");
}

// The program never creates the database by itself: without Client.db it
// logs why at start-up, serves on, and a card issue that needs the room
// table reports failure with the number of the card it did write.
TEST(MissingDatabase, IsLoggedAndIssuesReportFailure)
{
    LockgateConfig config = NativeStore();
    config.createDatabase = false;
    E2eRig rig(config);
    const std::string db = rig.home.Path("Client.db");
    auto entries = rig.home.Log().entries;
    const std::size_t loaded = FindEntry(entries, "接口加载成功");
    ASSERT_NE(loaded, std::string::npos);
    ASSERT_GE(loaded, 1u) << "the store's error comes before the adapter's line";
    EXPECT_FALSE(entries[0].text.empty());

    const std::string xml = Room123(false).Xml();
    const Reply reply = Serve(rig, xml);
    const int64_t cardNo = CardNoOf(reply);
    EXPECT_EQ(reply.bytes, DoorResponse("500", "发卡失败", cardNo));
    EXPECT_EQ(std::to_string(cardNo).substr(12), "123");
    const auto log = RequestLog(rig.home, xml);
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[2], "发卡成功,卡号为:" + std::to_string(cardNo));
    EXPECT_EQ(log[log.size() - 3], "房间(3)发卡失败");
    // Between the two: the store's errors, each its text alone.
    for (std::size_t i = 3; i + 3 < log.size(); ++i)
        EXPECT_FALSE(log[i].empty());
    EXPECT_GT(log.size(), 6u) << "the failed store operations are logged";

    EXPECT_EQ(Serve(rig, ReadRequest()).bytes, DoorResponse("200", "读卡成功", cardNo));
    EXPECT_FALSE(std::filesystem::exists(db));
}

// Another program holding the database locked makes the store's operations
// fail after their wait; once it lets go, the same server stores again, the
// record of the card made meanwhile first.
TEST(LockedDatabase, FailsWhileHeldAndRecoversAfter)
{
    E2eRig rig(NativeStore());
    const std::string db = rig.home.Path("Client.db");
    DatabaseLock lock(db);

    const std::string locked = Room123(false).Xml();
    const Reply whileLocked = Serve(rig, locked);
    EXPECT_EQ(whileLocked.bytes, DoorResponse("500", "发卡失败", CardNoOf(whileLocked)));
    const auto log = RequestLog(rig.home, locked);
    bool reported = false;
    for (const auto& text : log)
        reported = reported || text.find("locked") != std::string::npos;
    EXPECT_TRUE(reported) << ::testing::PrintToString(log);

    lock.Release();
    const std::string later = Room123(false, "15:00").Xml();
    const Reply afterwards = Serve(rig, later);
    EXPECT_EQ(afterwards.bytes, DoorResponse("200", "发卡成功", CardNoOf(afterwards)));
    ASSERT_EQ(Rooms(rig.home, "123").size(), 1u);
    const auto records = Records(rig.home);
    ASSERT_EQ(records.size(), 2u) << "the record of the locked attempt waited and went in";
    EXPECT_EQ(records[0].at("CardNo").text, std::to_string(CardNoOf(whileLocked)));
    EXPECT_EQ(records[1].at("CardNo").text, std::to_string(CardNoOf(afterwards)));
    EXPECT_NEAR(records[1].at("CheckInTime").real, StayTime::At(TheStay().checkIn.day, 14, 53).DayCount(),
                1e-9);
    EXPECT_FALSE(std::filesystem::exists(rig.home.Path("IssueRecords.spool")));
}

} // namespace
