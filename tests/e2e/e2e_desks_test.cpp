// Several front desks on one PostgreSQL record store: each desk is its own
// lockgate --headless with its own home and encodersim, and all of them share
// the room table and the issue records in a private PostgreSQL server.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <map>
#include <set>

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

} // namespace
