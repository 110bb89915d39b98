// What the headless server tells systemd, read from a real datagram socket
// given as NOTIFY_SOCKET: READY=1 only once a client can connect, STATUS=,
// WATCHDOG=1 when the unit sets a watchdog, STOPPING=1 on SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <asio.hpp>
#include <atomic>
#include <csignal>
#include <cstdlib>

#include "ServiceNotifyUnit.h"
#include "ServiceSupport.h"

namespace service {
namespace {

// Receiving end of the notify socket. The constructor binds the path, so build it before the
// process or notifier that sends there; datagrams then queue in the kernel until Next takes them
// one at a time. WaitFor loops over Next and keeps a record of what went by.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~NotifySocket() { ::close(fd_); }

    // The next datagram, or nullopt at the deadline.
    std::optional<std::string> Next(Clock::duration timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        // The cast drops fractions, so under 1 ms left becomes 0 and poll only checks without
        // waiting. Keep timeout non-negative, since poll takes a negative value as no limit.
        const int ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
        // poll gives 0 at the deadline and -1 on an error; both end as nullopt.
        if (::poll(&p, 1, ms) != 1)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // An empty datagram gives an empty string, not nullopt, so callers can tell it from a
        // timeout.
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<size_t>(n)));
    }
    // Datagrams until one holds text; every one seen goes into *seen.
    std::optional<std::string> WaitFor(const std::string& text, std::vector<std::string>& seen,
                                       Clock::duration timeout = 20s)
    {
        // One deadline covers the whole search, so a stream of other messages, such as watchdog
        // beats, can't prolong it.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const auto message = Next(deadline - Clock::now());
            if (!message)
                return std::nullopt;
            // Stored before the match is tested, so seen also holds the matching message; the
            // check that READY=1 came first relies on a size of 1.
            seen.push_back(*message);
            if (message->find(text) != std::string::npos)
                return message;
        }
        return std::nullopt;
    }

private:
    std::string path_;
    int fd_ = -1;
};

bool CanConnect(uint16_t port)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    return !error;
}

// Returns 0 when the marker is absent. stoi stops at the first non-digit, so "STATUS=listening on
// port 4712, every" gives 4712.
uint16_t PortInStatus(const std::string& message)
{
    const std::string marker = "STATUS=listening on port ";
    const std::size_t at = message.find(marker);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(message.substr(at + marker.size())));
}

TEST(Notify, ReadyOnceClientsCanConnectWatchdogWhileRunningStoppingOnSigterm)
{
    ServerHome home;
    MakeCard(home, home.Path("card.mfd"), kInfoCode, kGuestSector);
    EncoderSim sim(home, home.Path("card.mfd"));
    WriteGoodHome(home, sim.Link(), 0);
    NotifySocket notify(home.Path("notify.sock"));
    ChildProcess lockgate(
        LockgateProgram(), {"--headless", "--home", home.Dir().string()}, home.Path("lockgate.stderr"),
        {"LC_ALL=C.UTF-8", "NOTIFY_SOCKET=" + home.Path("notify.sock"), "WATCHDOG_USEC=200000"});

    std::vector<std::string> seen;
    const auto ready = notify.WaitFor("READY=1", seen);
    // Must be an ASSERT, because the lines below dereference ready.
    ASSERT_TRUE(ready) << "no READY=1; seen: " << Joined(seen);
    EXPECT_EQ(seen.size(), 1u) << "READY=1 is the first message: " << Joined(seen);
    const uint16_t port = PortInStatus(*ready);
    ASSERT_NE(port, 0) << *ready;
    EXPECT_TRUE(CanConnect(port)) << "READY=1 came before the listener accepts";
    EXPECT_NE(ready->find(", every start-up check passed"), std::string::npos) << *ready;

    // Every 100 ms with a watchdog of 200 ms; three in a row prove the beat.
    for (int beat = 0; beat < 3; ++beat)
        ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", seen, 10s)) << "beat " << beat << ": " << Joined(seen);

    ::kill(lockgate.Pid(), SIGTERM);
    // Beats still queued ahead of STOPPING=1 are read and passed over here.
    const auto stopping = notify.WaitFor("STOPPING=1", seen);
    ASSERT_TRUE(stopping) << Joined(seen);
    const auto status = lockgate.WaitExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(DescribeStatus(*status), "exited with 0");
}

TEST(Notify, NoWatchdogUnlessTheUnitSetsOneAndProblemsInTheStatus)
{
    ServerHome home;
    // No EncoderSim runs in this test; the configured device is a bare path in the home, and the
    // status is expected to count it as one problem.
    WriteGoodHome(home, home.Path("ttyUSB7"), 0);
    NotifySocket notify(home.Path("notify.sock"));
    ChildProcess lockgate(LockgateProgram(), {"--headless", "--home", home.Dir().string()},
                          home.Path("lockgate.stderr"),
                          {"LC_ALL=C.UTF-8", "NOTIFY_SOCKET=" + home.Path("notify.sock")});
    std::vector<std::string> seen;
    const auto ready = notify.WaitFor("READY=1", seen);
    ASSERT_TRUE(ready) << Joined(seen);
    EXPECT_NE(ready->find(", 1 start-up problem(s): see lockgate --check"), std::string::npos) << *ready;
    ::kill(lockgate.Pid(), SIGTERM);
    ASSERT_TRUE(notify.WaitFor("STOPPING=1", seen)) << Joined(seen);
    ASSERT_TRUE(lockgate.WaitExit(20s));
    // seen holds everything from the first message up to STOPPING=1, so a beat anywhere in that
    // span fails the test.
    for (const std::string& message : seen)
        EXPECT_EQ(message.find("WATCHDOG=1"), std::string::npos) << message;
}

} // namespace
} // namespace service

namespace service {
namespace {

// The beats follow the health probe the service gives: none while it says
// the listener does not answer (systemd then restarts the service), and
// they come again once it does.
TEST(Notify, TheWatchdogBeatsOnlyWhileTheListenerAnswers)
{
    ServerHome home;
    NotifySocket notify(home.Path("notify.sock"));
    setenv("NOTIFY_SOCKET", home.Path("notify.sock").c_str(), 1);
    // In microseconds: 100 ms, so each 500 ms wait for silence below spans five watchdog periods.
    setenv("WATCHDOG_USEC", "100000", 1);
    // Declared outside the block so it outlives the notifier, whose probe holds a reference to it.
    // Atomic so that the probe may run on another thread while the test changes it.
    std::atomic<bool> answers{false};
    {
        TServiceNotifier notifier;
        notifier.Ready("listening", [&answers] { return answers.load(); });
        std::vector<std::string> seen;
        // The READY=1 datagram may arrive in this wait; it doesn't match and is merely recorded.
        EXPECT_FALSE(notify.WaitFor("WATCHDOG=1", seen, 500ms)) << Joined(seen);
        answers = true;
        EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", seen, 5s)) << Joined(seen);
        answers = false;
        // The text never matches, so this reads and discards for the full 200 ms.
        notify.WaitFor("no such message", seen, 200ms); // a beat asked before the change may still come
        seen.clear();
        EXPECT_FALSE(notify.WaitFor("WATCHDOG=1", seen, 500ms)) << Joined(seen);
    }
    // The environment belongs to the whole process, so later tests in this binary would otherwise
    // see these values. The notifier is already destroyed here.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
}

} // namespace
} // namespace service
