// Several front desks on one PostgreSQL record store: each desk is its own
// lockgate --headless with its own home and encodersim, and all of them share
// the room table and the issue records in a private PostgreSQL server.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "CardImage.h"
#include "DoorRequests.h"
#include "E2eServer.h"
#include "PgCluster.h"
#include "StoreReader.h"

using namespace e2e;

namespace {

int64_t CardNoOf(const Reply& reply)
{
    const auto from = reply.bytes.find("<CardNo>") + 8;
    return std::stoll(reply.bytes.substr(from, reply.bytes.find("</CardNo>") - from));
}

std::string CodeOf(const Reply& reply)
{
    const auto from = reply.bytes.find("<ResultCode>") + 12;
    return reply.bytes.substr(from, reply.bytes.find("</ResultCode>") - from);
}

LockgateConfig DeskConfig(const PgCluster& pg, const std::string& database)
{
    LockgateConfig config;
    config.useNativeDoorlockDb = true;
    config.saveDoorlockRecord = true;
    config.delayMinutes = 7;
    config.recordBackend = "postgresql";
    config.recordConnection = pg.LockgateConnection(database);
    return config;
}

IssueRequest Issue(const std::string& room, bool copy, const std::string& registerId = "R1")
{
    IssueRequest issue;
    issue.room = room;
    issue.isCopy = copy ? "1" : "0";
    issue.registerId = registerId;
    return issue;
}

// Asks again every 20 ms until the condition holds; false at the deadline.
bool PollUntil(const std::function<bool()>& condition, Clock::duration timeout = 20s)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

double Real(const PgRow& row, const std::string& column)
{
    return std::stod(row.at(column).value());
}

// The stay as `encodersim show` prints it for the guest sector: every line
// after the sector's heading.
std::vector<std::string> ShownStay(const ServerHome& home, const std::string& cardFile)
{
    std::vector<std::string> lines;
    const int status = RunToEnd(EncodersimProgram(), {"show", cardFile, "--sector", "1"}, home, &lines);
    EXPECT_EQ(DescribeStatus(status), "exited with 0");
    const auto heading = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.rfind("guest sector", 0) == 0; });
    return heading == lines.end() ? std::vector<std::string>{}
                                  : std::vector<std::string>(heading + 1, lines.end());
}

// A new card at one desk and a copy of it at another: the copy starts when
// the card started, so both carry the same number, and both issues are in
// the one record table.
TEST(TwoDesks, ACopyAtOneDeskIsTheCardIssuedAtTheOther)
{
    PgCluster& pg = SharedPgCluster();
    const std::string db = pg.CreateDatabase();
    E2eRig deskA(DeskConfig(pg, db));
    E2eRig deskB(DeskConfig(pg, db));

    const Reply issued = Serve(deskA, Issue("3", false).Xml());
    ASSERT_EQ(CodeOf(issued), "200") << issued.bytes;
    IssueRequest copy = Issue("3", true, "R2");
    copy.checkInTime = "18:45:00";
    const Reply copied = Serve(deskB, copy.Xml());
    ASSERT_EQ(CodeOf(copied), "200") << copied.bytes;
    EXPECT_EQ(CardNoOf(copied), CardNoOf(issued));

    // The two card images hold the same stay, start and end to the minute;
    // only the lost flag of the new card tells them apart.
    const auto stayA = ShownStay(deskA.home, deskA.CardFile());
    const auto stayB = ShownStay(deskB.home, deskB.CardFile());
    ASSERT_EQ(stayA.size(), 4u) << ::testing::PrintToString(stayA);
    ASSERT_EQ(stayB.size(), 4u) << ::testing::PrintToString(stayB);
    EXPECT_EQ(stayA[0], "  guest card, system code 0x070A, building 1 floor 2 room 3, lost");
    EXPECT_EQ(stayB[0], "  guest card, system code 0x070A, building 1 floor 2 room 3, not lost");
    EXPECT_EQ(stayA[1].rfind("  start ", 0), 0u) << stayA[1];
    EXPECT_EQ(stayB[1], stayA[1]);
    EXPECT_EQ(stayB[2], stayA[2]);

    const auto rooms = pg.Query(db, "select * from T_Room");
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].at("roomno"), "123");
    const auto records = pg.Query(db, "select * from T_IssueCardRecord order by Id");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("registerid"), "R1");
    EXPECT_EQ(records[1].at("registerid"), "R2");
    for (const auto& record : records) {
        EXPECT_EQ(Real(record, "lastcheckintime"), Real(rooms[0], "lastcheckintime"));
        EXPECT_EQ(record.at("cardno"), std::to_string(CardNoOf(issued)));
    }
    EXPECT_EQ(CardNumberDate(Real(rooms[0], "lastcheckintime")) + "123", std::to_string(CardNoOf(issued)));
    // The second desk's --create-database found the schema and left it.
    EXPECT_EQ(pg.Query(db, "select * from T_SchemaVersion").size(), 1u);
}

// Many issues at once over both desks for a few rooms, new cards and copies
// mixed: every request is answered, every issue recorded once, and in the
// order the room lock put them, each copy starts where the room's card
// before it started, which is where the room's row ends.
TEST(TwoDesks, SimultaneousIssuesForAFewRoomsStayConsistent)
{
    PgCluster& pg = SharedPgCluster();
    const std::string db = pg.CreateDatabase();
    E2eRig deskA(DeskConfig(pg, db));
    E2eRig deskB(DeskConfig(pg, db));
    constexpr int kThreadsPerDesk = 4;
    constexpr int kIssuesPerThread = 6;
    const std::string rooms[] = {"3", "4", "5"};

    std::latch start(2 * kThreadsPerDesk);
    std::vector<std::future<std::vector<std::string>>> workers;
    for (int t = 0; t < 2 * kThreadsPerDesk; ++t) {
        const E2eRig& desk = t % 2 == 0 ? deskA : deskB;
        workers.push_back(std::async(std::launch::async, [&, t] {
            std::vector<std::string> codes;
            start.arrive_and_wait();
            for (int n = 0; n < kIssuesPerThread; ++n) {
                const IssueRequest issue = Issue(rooms[(t + n) % 3], (t + n) % 3 != 0,
                                                 "R" + std::to_string(t) + "-" + std::to_string(n));
                codes.push_back(CodeOf(desk.Send(issue.Xml(), 30s)));
            }
            return codes;
        }));
    }
    for (auto& worker : workers)
        for (const std::string& code : worker.get())
            EXPECT_EQ(code, "200");

    const auto records = pg.Query(db, "select * from T_IssueCardRecord order by Id");
    ASSERT_EQ(records.size(), static_cast<std::size_t>(2 * kThreadsPerDesk * kIssuesPerThread));
    std::set<std::string> registerIds;
    std::map<std::string, double> current; // room key -> start of its current card
    for (const auto& record : records) {
        const std::string roomNo = record.at("roomno").value();
        const double begins = Real(record, "lastcheckintime");
        SCOPED_TRACE(record.at("registerid").value());
        EXPECT_TRUE(registerIds.insert(record.at("registerid").value()).second) << "recorded twice";
        EXPECT_EQ(record.at("cardno"), CardNumberDate(begins) + roomNo);
        if (record.at("iscopy") == "1" && current.count(roomNo))
            EXPECT_EQ(begins, current[roomNo]) << "a copy that is not the room's card";
        else
            current[roomNo] = begins;
    }
    const auto roomRows = pg.Query(db, "select * from T_Room");
    ASSERT_EQ(roomRows.size(), 3u);
    for (const auto& row : roomRows)
        EXPECT_EQ(Real(row, "lastcheckintime"), current.at(row.at("roomno").value()))
            << row.at("roomno").value();
}

// A desk killed while it holds a room (its encoder is slow, so the card
// write is under way): the database ends the dead desk's transaction, and
// the other desk issues a new card for the room at once.
TEST(TwoDesks, ADeskKilledHoldingARoomLetsGoOfIt)
{
    PgCluster& pg = SharedPgCluster();
    const std::string db = pg.CreateDatabase();
    E2eRig deskA(DeskConfig(pg, db), {"--delay", "1500"});
    E2eRig deskB(DeskConfig(pg, db));

    PmsConnection stuck(deskA.server->Port());
    stuck.Send(Issue("3", false).Xml());
    const auto holding = [&] {
        return !pg.Query(db, "select 1 from pg_locks where locktype = 'advisory' and granted").empty();
    };
    ASSERT_TRUE(PollUntil(holding)) << "desk A never held the room";
    deskA.server->Kill();

    const Reply reply = Serve(deskB, Issue("3", false, "R2").Xml());
    EXPECT_EQ(CodeOf(reply), "200") << reply.bytes;
    const auto records = pg.Query(db, "select * from T_IssueCardRecord");
    ASSERT_EQ(records.size(), 1u) << "the dead desk's transaction left nothing";
    EXPECT_EQ(records[0].at("registerid"), "R2");
    EXPECT_EQ(pg.Query(db, "select * from T_Room").size(), 1u);
}

// A desk's own Client.db, prepared as an earlier single-desk installation
// left it: made by lockgate --create-database, rows written with sqlite3.
void PrepareClientDb(const std::string& file, const std::vector<std::string>& inserts)
{
    ServerHome single;
    ASSERT_EQ(DescribeStatus(RunToEnd(LockgateProgram(),
                                      {"--create-database", "--home", single.Dir().string()}, single)),
              "exited with 0");
    std::filesystem::copy_file(single.Path("Client.db"), file);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    for (const std::string& insert : inserts)
        EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
    sqlite3_close(db);
}

std::vector<std::string> RunLockgate(const ServerHome& home, const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--home", home.Dir().string()});
    EXPECT_EQ(DescribeStatus(RunToEnd(LockgateProgram(), all, home, &out)), "exited with 0")
        << ReadFile(home.Path("tools.stderr"));
    return out;
}

// A hotel's first desk joins the shared store: its rooms and issue records
// are copied in once (a second import adds nothing), the later start of a
// room wins, and texts that look like SQL, in the file as in the requests,
// are stored as they are. --create-database on the store that has its
// schema says so and changes nothing.
TEST(TwoDesks, ImportAddsADesksRecordsOnceAndKeepsEveryText)
{
    PgCluster& pg = SharedPgCluster();
    const std::string db = pg.CreateDatabase();
    E2eRig desk(DeskConfig(pg, db));
    const std::string guest = "Robert'); DROP TABLE T_IssueCardRecord; -- 王 \"x\" $1";
    IssueRequest issue = Issue("3", false, "1' or '1'='1");
    issue.guestName = guest;
    ASSERT_EQ(CodeOf(Serve(desk, issue.Xml())), "200");
    pg.Exec(db, "insert into T_Room(RoomNo, LastCheckInTime) values ('126', 46000.25)");
    const double deskStart =
        Real(pg.Query(db, "select * from T_Room where RoomNo = '123'").at(0), "lastcheckintime");

    const std::string sqlRoom = "125'; drop table T_Room; --";
    const std::string file = desk.home.Path("FirstDesk.db");
    PrepareClientDb(
        file,
        {"insert into T_Room values ('123', 46000.5)", "insert into T_Room values ('124', 46001.125)",
         "insert into T_Room values ('125''; drop table T_Room; --', 46002.1234567890123)",
         "insert into T_Room values ('126', 46003.75)",
         "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
         "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) values ('R9', '202601011200124', "
         "'124', 1, 46001.125, 46001.0, 46003.5, 0, 'Ann O''Neil', 46001.126)",
         "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
         "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) values (null, '0', "
         "'125''; drop table T_Room; --', 1, 46002.1234567890123, 46002.0, 46004.0, 1, null, 46002.2)"});

    const auto first = RunLockgate(desk.home, {"--import-records", file});
    EXPECT_NE(std::find(first.begin(), first.end(), "rooms: 2 added, 1 updated, 1 skipped"), first.end())
        << ::testing::PrintToString(first);
    EXPECT_NE(std::find(first.begin(), first.end(), "issue records: 2 added, 0 skipped"), first.end())
        << ::testing::PrintToString(first);
    const auto second = RunLockgate(desk.home, {"--import-records", file});
    EXPECT_NE(std::find(second.begin(), second.end(), "rooms: 0 added, 0 updated, 4 skipped"), second.end())
        << ::testing::PrintToString(second);
    EXPECT_NE(std::find(second.begin(), second.end(), "issue records: 0 added, 2 skipped"), second.end())
        << ::testing::PrintToString(second);

    std::map<std::string, double> rooms;
    for (const auto& row : pg.Query(db, "select * from T_Room"))
        rooms[row.at("roomno").value()] = Real(row, "lastcheckintime");
    EXPECT_EQ(
        rooms,
        (std::map<std::string, double>{
            {"123", deskStart}, {"124", 46001.125}, {sqlRoom, 46002.1234567890123}, {"126", 46003.75}}));
    const auto records = pg.Query(db, "select * from T_IssueCardRecord order by Id");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].at("registerid"), "1' or '1'='1");
    EXPECT_EQ(records[0].at("guestname"), guest);
    EXPECT_EQ(records[1].at("guestname"), "Ann O'Neil");
    EXPECT_EQ(Real(records[1], "opratingtime"), 46001.126);
    EXPECT_EQ(records[2].at("roomno"), sqlRoom);
    EXPECT_EQ(records[2].at("registerid"), std::nullopt);
    EXPECT_EQ(records[2].at("guestname"), std::nullopt);

    const auto again = RunLockgate(desk.home, {"--create-database"});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find("exists already, schema version 2; nothing changed"), std::string::npos)
        << again[0];
    EXPECT_EQ(pg.Query(db, "select * from T_IssueCardRecord").size(), 3u);
    EXPECT_EQ(pg.Query(db, "select Version from T_SchemaVersion"), (std::vector<PgRow>{{{"version", "2"}}}));
}

// The database server stopped under two running desks: their requests fail
// within the time-outs without a card written (the room's lock, taken
// first, cannot be had: a new card the room's row did not know would leave
// the room's later copies behind the card in the guest's hand), with the
// reason in the log; once the server is back, the next request succeeds
// with the same processes. A connection the server ends is replaced as well.
TEST(DatabaseAway, RequestsFailWhileItIsDownAndSucceedWhenItIsBack)
{
    PgCluster pg;
    const std::string db = pg.CreateDatabase();
    E2eRig deskA(DeskConfig(pg, db));
    E2eRig deskB(DeskConfig(pg, db));
    ASSERT_EQ(CodeOf(Serve(deskA, Issue("3", false).Xml())), "200");
    ASSERT_EQ(CodeOf(Serve(deskB, Issue("4", false).Xml())), "200");

    pg.Exec("postgres", "select pg_terminate_backend(pid) from pg_stat_activity where usename = 'lockgate'");
    const Reply afterKill = Serve(deskA, Issue("3", true, "R2").Xml());
    EXPECT_EQ(CodeOf(afterKill), "200") << "a connection ended by the server is replaced";

    pg.Stop();
    const std::string cardA = ReadFile(deskA.CardFile());
    const std::string cardB = ReadFile(deskB.CardFile());
    const std::string down = Issue("3", false, "R3").Xml();
    const Reply whileDown = Serve(deskA, down);
    EXPECT_FALSE(whileDown.timedOut);
    EXPECT_EQ(whileDown.bytes, DoorResponse("500", "发卡失败", 0));
    EXPECT_EQ(ReadFile(deskA.CardFile()), cardA) << "a card was written without its room";
    const auto log = RequestLog(deskA.home, down);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& text) {
        return text.find("Connection refused") != std::string::npos;
    })) << ::testing::PrintToString(log);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& text) {
        return text.rfind("发卡失败：the record store could not be reached to hold room 123", 0) == 0;
    })) << ::testing::PrintToString(log);
    const Reply copyWhileDown = Serve(deskB, Issue("4", true, "R4").Xml());
    EXPECT_FALSE(copyWhileDown.timedOut);
    EXPECT_EQ(copyWhileDown.bytes, DoorResponse("500", "发卡失败", 0));
    EXPECT_EQ(ReadFile(deskB.CardFile()), cardB);

    pg.Start();
    const Reply back = Serve(deskB, Issue("4", false, "R5").Xml());
    EXPECT_EQ(CodeOf(back), "200") << back.bytes;
    const Reply backCopy = Serve(deskA, Issue("4", true, "R6").Xml());
    EXPECT_EQ(CardNoOf(backCopy), CardNoOf(back));
    std::vector<std::string> stored;
    for (const auto& row : pg.Query(db, "select RegisterId from T_IssueCardRecord order by Id"))
        stored.push_back(row.at("registerid").value());
    // Nothing was written while the server was away, so nothing waited.
    EXPECT_EQ(stored, (std::vector<std::string>{"R1", "R1", "R2", "R5", "R6"}));
}

} // namespace
