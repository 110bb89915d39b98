#include "BenchClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

std::string Request(uint16_t port, const std::string& request, double& replyMs)
{
    const auto t0 = Clock::now();
    const auto since = [t0] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        replyMs = since();
        return {};
    }
    const std::string bytes = request + std::string(1, '\0');
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    char chunk[4096];
    for (ssize_t n; reply.find('\0') == std::string::npos && (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
        reply.append(chunk, static_cast<std::size_t>(n));
    replyMs = since();
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 1000) > 0 && recv(fd, chunk, sizeof chunk, 0) > 0;) {
    }
    close(fd);
    return reply.substr(0, reply.find('\0'));
}

double Percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    // Adding 0.5 rounds to the nearest index: for ten samples p = 0.99 gives 8.91 + 0.5, index 9,
    // and p = 0.5 gives index 5.
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

Figures LoadWindow(uint16_t port, int clients, std::chrono::milliseconds window, const std::string& request,
                   const std::string& expected)
{
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<long> failures(static_cast<std::size_t>(clients), 0);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    // Every client starts at once and stops at the same moment; a request
    // still under way at the end counts, so the window is the elapsed time.
    Clock::time_point started, until;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            while (!go.load())
                std::this_thread::yield();
            auto& mine = latencies[static_cast<std::size_t>(c)];
            while (Clock::now() < until) {
                double ms = 0;
                const bool ok = Request(port, request, ms) == expected;
                mine.push_back(ms);
                failures[static_cast<std::size_t>(c)] += ok ? 0 : 1;
            }
        });
    started = Clock::now();
    until = started + window;
    go = true;
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    Figures f;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), latencies[static_cast<std::size_t>(c)].begin(),
                   latencies[static_cast<std::size_t>(c)].end());
        f.failures += failures[static_cast<std::size_t>(c)];
    }
    std::sort(all.begin(), all.end());
    f.requests = static_cast<long>(all.size());
    f.perSecond = static_cast<double>(all.size()) / seconds;
    f.medianMs = Percentile(all, 0.5);
    f.p99Ms = Percentile(all, 0.99);
    return f;
}

Figures MedianTurn(std::vector<Figures> turns)
{
    std::sort(turns.begin(), turns.end(),
              [](const Figures& a, const Figures& b) { return a.perSecond < b.perSecond; });
    // Needs at least one turn. Five turns give index 2, the third slowest.
    Figures median = turns[turns.size() / 2];
    for (const Figures& turn : turns)
        median.failures = std::max(median.failures, turn.failures);
    return median;
}

} // namespace bench
