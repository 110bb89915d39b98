// A hundred hotel-system clients at once, each issuing a card for its own
// room: every one answered, every card recorded, every log entry whole.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "DoorRequests.h"
#include "E2eServer.h"
#include "StoreReader.h"

using namespace e2e;

namespace {

// Proves that concurrent card issues neither mix nor lose data. RoomOf gives each client index its
// own request, and CardNoOf derives from the same request the number the server must return. The
// test connects one thread per client, releases them together and joins them. It then compares the
// replies, the database rows and the log with values computed again from the index, so both
// helpers must stay deterministic.
constexpr int kClients = 100;

IssueRequest RoomOf(int client)
{
    IssueRequest issue;
    issue.registerId = "R" + std::to_string(client);
    issue.building = "1";
    issue.floor = std::to_string(client / 10);
    issue.room = std::to_string(100 + client);
    issue.guestName = "Guest 客人 " + std::to_string(client);
    return issue;
}

int64_t CardNoOf(int client)
{
    const IssueRequest issue = RoomOf(client);
    return CardNumber(TheStay().checkIn, issue.building, issue.floor, issue.room);
}

TEST(ManyClients, HundredIssuesAtOnceAreAllAnsweredRecordedAndLoggedWhole)
{
    LockgateConfig config;
    config.saveDoorlockRecord = true;
    // The clients all connect from 127.0.0.1.
    config.sysOptions = {{"MaxConnectionsPerClient", std::to_string(kClients)}};
    E2eRig rig(config);

    std::vector<Reply> replies(kClients);
    std::vector<std::string> errors(kClients);
    std::barrier start(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            try {
                PmsConnection connection(rig.server->Port());
                start.arrive_and_wait();
                connection.Send(RoomOf(i).Xml());
                replies[i] = connection.Receive(120s);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : clients)
        t.join();

    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errors[i], "");
        EXPECT_TRUE(replies[i].terminated);
        EXPECT_EQ(replies[i].bytes, DoorResponse("200", "发卡成功", CardNoOf(i)));
    }

    ASSERT_TRUE(rig.home.WaitForLogCount("完成一次操作", kClients, 30s));
    const auto records = QueryRows(rig.home.Path("Client.db"), "select * from T_IssueCardRecord");
    std::set<std::string> recorded;
    for (const auto& row : records)
        recorded.insert(row.at("RegisterId").text + " " + row.at("CardNo").text + " " +
                        row.at("GuestName").text);
    std::set<std::string> expected;
    for (int i = 0; i < kClients; ++i)
        expected.insert("R" + std::to_string(i) + " " + std::to_string(CardNoOf(i)) + " " +
                        RoomOf(i).guestName);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(recorded, expected);

    // Every entry in the file is one the server writes, whole: a request
    // exactly as sent, or one of the fixed lines with a known card or room.
    const auto log = rig.home.Log();
    EXPECT_EQ(log.stray, "");
    std::multiset<std::string> seen;
    for (const auto& entry : log.entries)
        seen.insert(entry.text);
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        const IssueRequest issue = RoomOf(i);
        const std::string cardNo = std::to_string(CardNoOf(i));
        EXPECT_EQ(seen.count(ReceivedEntry(issue.Xml())), 1u);
        EXPECT_EQ(seen.count("发卡成功,卡号为:" + cardNo), 1u);
        EXPECT_EQ(seen.count("房间(" + issue.room + ")发卡成功"), 1u);
        EXPECT_EQ(seen.count("返回数据:" + DoorResponse("200", "发卡成功", CardNoOf(i))), 1u);
    }
    EXPECT_EQ(seen.count("执行操作->"), static_cast<std::size_t>(kClients));
    EXPECT_EQ(seen.count("完成一次操作"), static_cast<std::size_t>(kClients));
    EXPECT_EQ(seen.count("接口加载成功"), 1u);
    // Start-up: the record store's line and the adapter's.
    EXPECT_EQ(log.entries.size(), 2u + 6u * kClients)
        << "no entry beside those of the start and the requests";
}

} // namespace
