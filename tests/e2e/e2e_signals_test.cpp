// lockgate --headless under the signals a service manager sends: a hang-up
// reads Option.ini again and never ends the service, a stop answers every
// request within five seconds however many wait for a silent encoder.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "DoorRequests.h"
#include "E2eServer.h"
#include "PmsClient.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::vector<LogEntry>& entries, const std::string& part)
{
    std::size_t n = 0;
    for (const LogEntry& entry : entries)
        n += entry.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// SIGHUP: the service stays up, what can change while serving is applied
// and said in the log, what cannot is named as needing a restart.
TEST(Signals, HangUpReadsTheSettingsAgainAndKeepsServing)
{
    E2eRig rig;
    LockgateConfig changed;
    changed.delayMinutes = 30;
    changed.writeLog = true;
    changed.doorlockOptions = {{"EncoderWaitSeconds", "3"}};
    // The port in the file changes too: that one needs a restart.
    LockgateServer::WriteOptions(rig.home, changed, rig.sim->Link(), rig.server->Port() + 1);
    ASSERT_EQ(kill(rig.server->Process().Pid(), SIGHUP), 0);
    ASSERT_TRUE(rig.home.WaitForLog([](const std::vector<LogEntry>& entries) {
        return Count(entries, "Option.ini read again (SIGHUP)") == 1 &&
               Count(entries, "EncoderWaitSeconds 10 -> 3: applied") == 1;
    })) << ::testing::PrintToString(rig.home.Log().entries);
    const auto entries = rig.home.Log().entries;
    EXPECT_EQ(Count(entries, "DelayMinutes 0 -> 30: applied"), 1u);
    EXPECT_EQ(Count(entries, "DoorlockPortNo " + std::to_string(rig.server->Port()) + " -> " +
                                 std::to_string(rig.server->Port() + 1) + ": needs a restart of lockgate"),
              1u);
    EXPECT_TRUE(rig.server->Process().Running());
    // Still on the old port, and the request is carried out as the new file says.
    const Reply read = Serve(rig, ReadRequest());
    EXPECT_NE(read.bytes.find("<ResultCode>200</ResultCode>"), std::string::npos) << read.bytes;
    ASSERT_EQ(kill(rig.server->Process().Pid(), SIGHUP), 0);
    ASSERT_TRUE(rig.home.WaitForLog([](const std::vector<LogEntry>& all) {
        return Count(all, "Option.ini read again (SIGHUP): nothing changed") == 1;
    }));
    EXPECT_TRUE(rig.server->Process().Running());

    // The peers served change at once: this one is turned away, then let in again.
    changed.sysOptions = {{"AllowedClients", "10.9.9.9"}};
    LockgateServer::WriteOptions(rig.home, changed, rig.sim->Link(), rig.server->Port() + 1);
    ASSERT_EQ(kill(rig.server->Process().Pid(), SIGHUP), 0);
    ASSERT_TRUE(rig.home.WaitForLog([](const std::vector<LogEntry>& all) {
        return Count(all, "AllowedClients  -> 10.9.9.9: applied") == 1;
    })) << ::testing::PrintToString(rig.home.Log().entries);
    const Reply refused = rig.Send(ReadRequest(), 5s);
    EXPECT_TRUE(refused.bytes.empty()) << refused.bytes;
    changed.sysOptions.clear();
    LockgateServer::WriteOptions(rig.home, changed, rig.sim->Link(), rig.server->Port() + 1);
    ASSERT_EQ(kill(rig.server->Process().Pid(), SIGHUP), 0);
    ASSERT_TRUE(rig.home.WaitForLog([](const std::vector<LogEntry>& all) {
        return Count(all, "AllowedClients 10.9.9.9 -> : applied") == 1;
    }));
    EXPECT_NE(Serve(rig, ReadRequest()).bytes.find("<ResultCode>200</ResultCode>"), std::string::npos);
}

// Eight reads wait behind a silent encoder when SIGTERM comes: the one in
// progress fails by the driver's own time-out, the seven queued ones get
// their failure answer at once, and the process ends cleanly, all within
// five seconds, with no "Terminate Thread Timeout" in the log.
TEST(Signals, StopAnswersEveryQueuedRequestWithinFiveSeconds)
{
    E2eRig rig({}, {"--silent"});
    constexpr int kRequests = 8;
    std::vector<std::unique_ptr<PmsConnection>> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.push_back(std::make_unique<PmsConnection>(rig.server->Port()));
        clients.back()->Send(ReadRequest());
    }
    ASSERT_TRUE(rig.home.WaitForLogCount("执行操作->", kRequests));
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(rig.server->Process().Pid(), SIGTERM), 0);
    for (auto& client : clients) {
        const Reply reply = client->Receive(6s);
        EXPECT_FALSE(reply.timedOut);
        EXPECT_EQ(reply.bytes, DoorResponse("500", "读卡失败", 0));
    }
    const auto status = rig.server->Process().WaitExit(10s);
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(DescribeStatus(*status), "exited with 0");
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto entries = rig.home.Log().entries;
    EXPECT_EQ(Count(entries, "Terminate Thread Timeout"), 0u);
    EXPECT_EQ(Count(entries, "lockgate is stopping; the card operation was not begun"),
              static_cast<std::size_t>(kRequests - 1));
}

} // namespace
} // namespace e2e
