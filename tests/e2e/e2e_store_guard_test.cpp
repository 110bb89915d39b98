// The room's lock and a shared store that does not answer: no card is
// written while its room cannot be had, and every card request is answered
// within EncoderWaitSeconds plus StoreSeconds, whatever the database server
// does. A real PostgreSQL server, held and frozen from the test.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>

#include "DoorRequests.h"
#include "E2eServer.h"
#include "PgCluster.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The tests' stay (from tomorrow), which has not ended whenever they run.
IssueRequest LiveStay(bool copy, const std::string& registerId)
{
    IssueRequest issue;
    issue.registerId = registerId;
    issue.isCopy = copy ? "1" : "0";
    return issue;
}

// The key of the room's lock as lockgate takes it: FNV-1a of the room key.
long long RoomLockKey(const std::string& roomNo)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : roomNo) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return static_cast<long long>(hash);
}

std::string CodeOf(const Reply& reply)
{
    const auto from = reply.bytes.find("<ResultCode>") + 12;
    return reply.bytes.substr(from, reply.bytes.find("</ResultCode>") - from);
}

bool Has(const std::vector<std::string>& log, const std::string& part)
{
    for (const std::string& entry : log)
        if (entry.find(part) != std::string::npos)
            return true;
    return false;
}

LockgateConfig SharedStore(const PgCluster& pg, const std::string& database)
{
    LockgateConfig config;
    config.useNativeDoorlockDb = true;
    config.saveDoorlockRecord = true;
    config.recordBackend = "postgresql";
    config.recordConnection = pg.LockgateConnection(database);
    config.doorlockOptions = {{"EncoderWaitSeconds", "1"}};
    config.recordOptions = {{"StoreSeconds", "2"}};
    return config;
}

// Another desk (here a session of the test) holds room 123 for longer than
// the encoder wait: the card is not written, the request fails with the
// reason in the log, and succeeds once the room is let go.
TEST(StoreGuard, NoCardIsWrittenWhileAnotherDeskHoldsTheRoom)
{
    PgCluster pg;
    const std::string database = pg.CreateDatabase();
    E2eRig rig(SharedStore(pg, database));
    std::unique_ptr<PGconn, void (*)(PGconn*)> desk(PQconnectdb(pg.LockgateConnection(database).c_str()),
                                                    PQfinish);
    ASSERT_EQ(PQstatus(desk.get()), CONNECTION_OK) << PQerrorMessage(desk.get());
    const std::string key = std::to_string(RoomLockKey("123"));
    PQclear(PQexec(desk.get(), ("select pg_advisory_lock(" + key + ")").c_str()));

    const std::string blank = ReadFile(rig.CardFile());
    const std::string request = LiveStay(false, "HELD").Xml();
    const auto started = Clock::now();
    const Reply held = Serve(rig, request);
    EXPECT_LT(Clock::now() - started, 4s);
    EXPECT_EQ(held.bytes, DoorResponse("500", "发卡失败", 0));
    EXPECT_EQ(ReadFile(rig.CardFile()), blank) << "a card was written while its room was held";
    const auto log = RequestLog(rig.home, request);
    EXPECT_TRUE(Has(log, "发卡失败：room 123 was held by another card in progress"))
        << ::testing::PrintToString(log);
    EXPECT_TRUE(pg.Query(database, "select * from T_Room").empty());

    PQclear(PQexec(desk.get(), ("select pg_advisory_unlock(" + key + ")").c_str()));
    const Reply freed = Serve(rig, request);
    EXPECT_EQ(CodeOf(freed), "200") << freed.bytes;
    EXPECT_NE(ReadFile(rig.CardFile()), blank);
    EXPECT_EQ(pg.Query(database, "select * from T_Room").size(), 1u);
}

// A server stopped dead (SIGSTOP) keeps its connections open and answers
// nothing, so it never fires its own statement time-out: the store's own
// deadline answers every request within EncoderWaitSeconds plus
// StoreSeconds (1 s + 2 s here), new cards and copies alike, and the first
// request after the thaw succeeds.
TEST(StoreGuard, AFrozenServerBoundsEveryCardRequest)
{
    PgCluster pg;
    const std::string database = pg.CreateDatabase();
    E2eRig rig(SharedStore(pg, database));
    ASSERT_EQ(CodeOf(Serve(rig, LiveStay(false, "WARM").Xml())), "200");

    pg.Freeze();
    for (const bool copy : {false, true, false}) {
        SCOPED_TRACE(copy ? "copy" : "new card");
        const auto started = Clock::now();
        const Reply frozen = rig.Send(LiveStay(copy, "FROZEN").Xml(), 15s);
        const auto took = Clock::now() - started;
        EXPECT_FALSE(frozen.timedOut);
        EXPECT_EQ(CodeOf(frozen), "500") << frozen.bytes;
        EXPECT_LT(took, 3s + 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                 << " ms";
    }
    pg.Thaw();
    const Reply thawed = Serve(rig, LiveStay(true, "THAWED").Xml());
    EXPECT_EQ(CodeOf(thawed), "200") << thawed.bytes;
}

} // namespace
} // namespace e2e
