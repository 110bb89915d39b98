// The listener facing a hostile or careless network, from outside the
// process: peers outside AllowedClients, peers that hold connections without
// finishing a request, a process out of file descriptors, and a stop that
// arrives while a card is being written.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "CardImage.h"
#include "DoorRequests.h"
#include "E2eServer.h"
#include "Wait.h"

using namespace e2e;

namespace {

const int64_t kIssuedCardNo = CardNumber(TheStay().checkIn, "1", "2", "3");

// A connection from the loopback peer `from`; -1 when the connect does not
// complete within the deadline (the server's backlog is full, say).
int ConnectFrom(const char* from, uint16_t port, Clock::duration timeout = 3s)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    int error = 0;
    socklen_t size = sizeof error;
    pollfd p{fd, POLLOUT, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) ||
        poll(&p, 1, ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The next reply on fd: up to its NUL, or what came before the close.
Reply ReceiveOn(int fd, Clock::duration timeout = 10s)
{
    Reply reply;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            reply.timedOut = true;
            return reply;
        }
        char c;
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) {
            reply.closed = true;
            return reply;
        }
        if (c == '\0') {
            reply.terminated = true;
            return reply;
        }
        reply.bytes += c;
    }
}

bool SendOn(int fd, const std::string& request)
{
    const std::string bytes = request + std::string(1, '\0');
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One request and its reply.
Reply ExchangeOn(int fd, const std::string& request, Clock::duration timeout = 10s)
{
    if (!SendOn(fd, request)) {
        Reply reply;
        reply.closed = true;
        return reply;
    }
    return ReceiveOn(fd, timeout);
}

unsigned SimRequests(EncoderSim& sim)
{
    const std::string status = sim.Command("status");
    const auto at = status.find("requests=");
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(status.substr(at + 9)));
}

bool HasEntryStartingWith(const std::vector<LogEntry>& entries, const std::string& prefix)
{
    return std::any_of(entries.begin(), entries.end(),
                       [&](const LogEntry& e) { return e.text.rfind(prefix, 0) == 0; });
}

TEST(Network, OnlyAllowedClientsCanHaveACardWritten)
{
    LockgateConfig config;
    config.sysOptions = {{"AllowedClients", "127.0.0.2"}};
    E2eRig rig(config);
    const std::string before = BlockHex(rig.CardFile(), kGuestSector, 0);
    const IssueRequest issue;

    const int outsider = ConnectFrom("127.0.0.1", rig.server->Port());
    ASSERT_GE(outsider, 0);
    const Reply refused = ExchangeOn(outsider, issue.Xml());
    close(outsider);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");
    ASSERT_TRUE(rig.home.WaitForLog([](const auto& entries) {
        return HasEntryStartingWith(entries, "Connection from 127.0.0.1 refused: not in AllowedClients");
    }));
    EXPECT_EQ(BlockHex(rig.CardFile(), kGuestSector, 0), before) << "no card was written";
    EXPECT_EQ(FindEntry(rig.home.Log().entries, ReceivedEntry(issue.Xml())), std::string::npos);

    const int desk = ConnectFrom("127.0.0.2", rig.server->Port());
    ASSERT_GE(desk, 0);
    const Reply served = ExchangeOn(desk, issue.Xml());
    close(desk);
    EXPECT_EQ(served.bytes, DoorResponse("200", "发卡成功", kIssuedCardNo));
    EXPECT_NE(BlockHex(rig.CardFile(), kGuestSector, 0), before);
}

// Peers that take connections and never finish a request: one address
// trying more than its share, one sending a card request a byte at a time,
// one idle. Together they fill MaxConnections and the desk is turned away;
// once RequestSeconds have passed they are closed, and the desk has its card
// without anyone stepping in.
TEST(Network, IdlePeersLockTheDeskOutOnlyForRequestSeconds)
{
    LockgateConfig config;
    config.sysOptions = {{"MaxConnections", "4"}, {"MaxConnectionsPerClient", "2"}, {"RequestSeconds", "2"}};
    E2eRig rig(config);
    const uint16_t port = rig.server->Port();
    const std::string before = BlockHex(rig.CardFile(), kGuestSector, 0);
    const IssueRequest issue;

    const auto connected = Clock::now();
    std::vector<int> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(ConnectFrom("127.0.0.2", port));
    const int third = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(ReceiveOn(third, 5s).closed) << "a third connection of one peer is closed unread";
    close(third);
    held.push_back(ConnectFrom("127.0.0.4", port));
    const int trickling = ConnectFrom("127.0.0.3", port);
    held.push_back(trickling);
    for (int fd : held)
        ASSERT_GE(fd, 0);
    std::atomic<bool> cut{false};
    std::thread trickle([&] {
        for (char c : issue.Xml() + std::string(1, '\0')) {
            if (send(trickling, &c, 1, MSG_NOSIGNAL) != 1) {
                cut = true;
                return;
            }
            // The peer's own pace, not a wait for the server.
            std::this_thread::sleep_for(200ms);
        }
    });
    ASSERT_TRUE(rig.home.WaitForLog([](const auto& entries) {
        return HasEntryStartingWith(entries,
                                    "Connection from 127.0.0.2 closed: MaxConnectionsPerClient (2) are open "
                                    "from this address");
    }));

    const int desk = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(desk, 0);
    const Reply turnedAway = ExchangeOn(desk, issue.Xml());
    close(desk);
    EXPECT_TRUE(turnedAway.closed);
    EXPECT_EQ(turnedAway.bytes, "");
    ASSERT_TRUE(rig.home.WaitForLog([](const auto& entries) {
        return HasEntryStartingWith(entries, "Connection from 127.0.0.1 closed: MaxConnections (4) are open");
    }));

    for (int fd : held) {
        const Reply reply = ReceiveOn(fd, 10s);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
    }
    EXPECT_GE(Clock::now() - connected, 1900ms) << "closed before RequestSeconds";
    trickle.join();
    EXPECT_TRUE(cut) << "the trickled request went through whole";
    for (int fd : held)
        close(fd);
    ASSERT_TRUE(rig.home.WaitForLog([](const auto& entries) {
        return std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
            return e.text.find(" closed: no complete request within RequestSeconds (2)") != std::string::npos;
        });
    }));
    EXPECT_EQ(BlockHex(rig.CardFile(), kGuestSector, 0), before)
        << "no card for a turned-away or trickled request";
    EXPECT_EQ(FindEntry(rig.home.Log().entries, ReceivedEntry(issue.Xml())), std::string::npos);

    // The desk again, while one peer holds all it may.
    const int again = ConnectFrom("127.0.0.2", port);
    const int andAgain = ConnectFrom("127.0.0.2", port);
    const int pms = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(pms, 0);
    const Reply served = ExchangeOn(pms, issue.Xml());
    close(pms);
    close(again);
    close(andAgain);
    EXPECT_EQ(served.bytes, DoorResponse("200", "发卡成功", kIssuedCardNo));
    EXPECT_NE(BlockHex(rig.CardFile(), kGuestSector, 0), before);
}

// SIGTERM while the encoder is still answering an issue: the hotel system
// gets its answer, an idle connection is closed at once, and the process
// ends cleanly within the stop's bound.
TEST(Network, TermSignalDuringACardWriteStillAnswersIt)
{
    E2eRig rig({}, {"--wire-speed", "--delay", "300"});
    PmsConnection idle(rig.server->Port());
    PmsConnection pms(rig.server->Port());
    const IssueRequest issue;
    pms.Send(issue.Xml());
    // The card write is under way once the encoder has its first request
    // (a card operation that has not begun by the stop is not begun).
    ASSERT_TRUE(testsupport::WaitFor([&] { return SimRequests(*rig.sim) > 0; }))
        << rig.sim->Command("status");

    const auto signalled = Clock::now();
    ASSERT_EQ(kill(rig.server->Process().Pid(), SIGTERM), 0);
    EXPECT_TRUE(idle.WaitClosed(5s));
    const Reply reply = pms.Receive(10s);
    EXPECT_EQ(reply.bytes, DoorResponse("200", "发卡成功", kIssuedCardNo));
    EXPECT_TRUE(reply.terminated);
    EXPECT_TRUE(pms.WaitClosed(5s));
    const auto status = rig.server->Process().WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(DescribeStatus(*status), "exited with 0");
    EXPECT_LT(Clock::now() - signalled, 6s);
    const auto entries = rig.home.Log().entries;
    EXPECT_NE(FindEntry(entries, "返回数据:" + reply.bytes), std::string::npos);
    EXPECT_EQ(FindEntry(entries, "Terminate Thread Timeout"), std::string::npos);
}

// lockgate under a low open-file limit that it cannot raise: idle clients
// take every descriptor, the failing accepts are logged (the log needs no
// new descriptor), and once some clients leave the server serves again by
// itself, the connection that waited included.
TEST(Network, OutOfDescriptorsIsLoggedAndServiceResumes)
{
    ServerHome home;
    LockgateConfig config;
    config.pinCode = ""; // no driver: a ReadCard is answered without the encoder
    std::unique_ptr<ChildProcess> lockgate;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !lockgate; ++attempt) {
        port = FreePort();
        LockgateServer::WriteOptions(home, config, home.Path("encoder"), port);
        RunToEnd(LockgateProgram(), {"--create-database", "--home", home.Dir().string()}, home);
        auto child = std::make_unique<ChildProcess>(
            "/usr/bin/prlimit",
            std::vector<std::string>{"--nofile=40:40", LockgateProgram(), "--headless", "--home",
                                     home.Dir().string()},
            home.Path("lockgate.stderr"), std::vector<std::string>{"LC_ALL=C.UTF-8"});
        if (child->WaitForLine([](const auto& l) { return l.rfind("lockgate: listening on port", 0) == 0; },
                               20s))
            lockgate = std::move(child);
    }
    ASSERT_TRUE(lockgate) << ReadFile(home.Path("lockgate.stderr"));

    // A request served and a client gone before the flood: the sanitizer
    // builds check an object's type with the help of a descriptor the first
    // time they meet that type, which they could not do afterwards.
    EXPECT_EQ(Exchange(port, ReadRequest()).bytes, DoorResponse("500", "读卡失败", 0));
    PmsConnection(port).Close();
    ASSERT_TRUE(home.WaitForLogCount("Connection Closed Gracefully.", 1));

    auto exhausted = [](const auto& entries) {
        return HasEntryStartingWith(entries, "Socket Error # 24\r\nToo many open files");
    };
    std::vector<int> idle;
    for (int i = 0; i < 80 && !exhausted(home.Log().entries); ++i) {
        const int fd = ConnectFrom("127.0.0.1", port);
        if (fd < 0)
            break;
        idle.push_back(fd);
        // Give the accept a moment to fail or succeed before the next one.
        home.WaitForLog(exhausted, 20ms);
    }
    ASSERT_TRUE(home.WaitForLog(exhausted))
        << idle.size() << " idle connections and no accept failure logged";
    ASSERT_GE(idle.size(), 10u);

    // The last connection waits in the backlog with its request; it is
    // answered once the others have gone and given their descriptors back.
    const int waiting = idle.back();
    idle.pop_back();
    ASSERT_TRUE(SendOn(waiting, ReadRequest()));
    for (int fd : idle)
        close(fd);
    EXPECT_EQ(ReceiveOn(waiting, 20s).bytes, DoorResponse("500", "读卡失败", 0));
    close(waiting);
    EXPECT_EQ(Exchange(port, ReadRequest()).bytes, DoorResponse("500", "读卡失败", 0));
    EXPECT_EQ(DescribeStatus(lockgate->Stop(10s)), "exited with 0");
}

} // namespace
