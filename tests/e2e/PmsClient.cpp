/*
 * Speaks the NUL-framed protocol over one loopback socket and looks up listening ports in the
 * kernel's table. Bytes go from recv into buffered_, from which Receive cuts one reply per call,
 * so replies that arrive together are handed out one at a time. Receive and WaitClosed share
 * buffered_ and peerClosed_: once either has seen the end of the stream, later calls answer
 * without touching the socket. Both count down to a fixed deadline, so a slow trickle of bytes
 * does not extend the wait.
 */
#include "PmsClient.h"

#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace {

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Stops at 0, because poll takes a negative timeout as "wait for ever".
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

PmsConnection::PmsConnection(uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The reason is copied before Close, which may overwrite errno. Close is called here
        // because no destructor runs for an object whose constructor threw.
        const std::string reason = std::strerror(errno);
        Close();
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + reason);
    }
}

PmsConnection::~PmsConnection()
{
    Close();
}

void PmsConnection::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // Marks the socket as closed, so the destructor after an explicit Close does not close a
    // descriptor number that is in use again.
    fd_ = -1;
}

void PmsConnection::ShutdownWrite()
{
    shutdown(fd_, SHUT_WR);
}

void PmsConnection::SendRaw(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL makes
        // a closed peer an error to throw instead of a SIGPIPE that ends the test program.
        const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("send: " + std::string(std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
}

Reply PmsConnection::Receive(Clock::duration timeout)
{
    Reply reply;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Searched before waiting: when "A", NUL, "B", NUL came in one recv, the first call
        // returns A and the next finds B here.
        const auto nul = buffered_.find('\0');
        if (nul != std::string::npos) {
            reply.bytes = buffered_.substr(0, nul);
            buffered_.erase(0, nul + 1);
            reply.terminated = true;
            return reply;
        }
        if (peerClosed_) {
            reply.bytes = std::move(buffered_);
            buffered_.clear();
            reply.closed = true;
            return reply;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) {
            // Copied, not moved: the partial reply stays buffered, and a later call can complete
            // it.
            reply.bytes = buffered_;
            reply.timedOut = true;
            return reply;
        }
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            peerClosed_ = true; // a reset counts as a close here
        else
            buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool PmsConnection::WaitClosed(Clock::duration timeout, std::string* extra)
{
    const auto deadline = Clock::now() + timeout;
    // Bytes that Receive left behind count as extra too; they leave the buffer even when the
    // caller passes no extra.
    std::string seen = buffered_;
    buffered_.clear();
    while (!peerClosed_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0)
            break;
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            peerClosed_ = true;
        else
            seen.append(chunk, static_cast<std::size_t>(n));
    }
    if (extra)
        *extra = seen;
    return peerClosed_;
}

Reply Exchange(uint16_t port, const std::string& request, Clock::duration timeout)
{
    PmsConnection connection(port);
    connection.Send(request);
    return connection.Receive(timeout);
}

// A port below the kernel's range for the local ends of outgoing connections
// (32768 and up): the many client connections of the tests running beside
// this one never land on it by chance between this check and its use.
uint16_t FreePort()
{
    return testsupport::FreeTcpPort();
}

bool IsListening(uint16_t port)
{
    // Lines of /proc/net/tcp: "sl local_address rem_address st ...", the
    // local address as HEXIP:HEXPORT, state 0A meaning LISTEN.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    // Room for the colon, four hex digits and the NUL: port 8080 gives ":1F90". Only this end of
    // the address is compared, so a listener on any IPv4 address counts.
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
            return true;
    }
    return false;
}

} // namespace e2e
