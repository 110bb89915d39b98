#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "BenchClient.h"
#include "BenchFigures.h"
#include "BenchHome.h"
#include "HttpsClient.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kPassword[] = "bench-console";

// A desk with the console on plain HTTP on loopback, signed in once.
struct ConsoleDesk {
    ConsoleDesk(const std::filesystem::path& home, bool encoder)
    {
        std::filesystem::create_directories(home);
        if (encoder) {
            const std::string card = (home / "card.mfd").string();
            RunProgram(ENCODERSIM_BIN, {"make-card", card, "--info", kInfoCode, "--sector", "1"});
            sim = std::make_unique<BenchProcess>(ENCODERSIM_BIN,
                                                 std::vector<std::string>{"serve", "--link",
                                                                          (home / "encoder").string(),
                                                                          "--card", card, "--wire-speed"},
                                                 "encodersim: listening on", 10s);
        }
        consolePort = FreePort();
        LockgateSetup setup;
        setup.pinCode = encoder ? kInfoCode : "";
        setup.store = true;
        setup.sysOptions = {{"Password", kPassword}};
        setup.moreOptions =
            "[Console]\nPort=" + std::to_string(consolePort) + "\nAllowPlainHttp=1\nRecent=1000\n";
        lockgate = std::make_unique<BenchLockgate>(home, setup);
        const auto deadline = Clock::now() + 10s;
        while (cookie.empty() && Clock::now() < deadline) {
            const e2e::HttpAnswer answer = Get("POST", "/signin", std::string("password=") + kPassword,
                                               {{"Origin", "http://127.0.0.1"}});
            const std::string header = answer.Header("set-cookie");
            cookie = header.substr(0, header.find(';'));
        }
    }

    e2e::HttpAnswer Get(const std::string& method, const std::string& target, const std::string& body = "",
                        e2e::Headers headers = {}) const
    {
        e2e::ConnectOptions plain;
        plain.tls = false;
        if (!cookie.empty())
            headers.push_back({"Cookie", cookie});
        try {
            return e2e::Exchange(consolePort, plain,
                                 e2e::RequestBytes(method, target, headers, body,
                                                   body.empty() ? "" : "application/x-www-form-urlencoded"),
                                 10s);
        } catch (const std::exception&) {
            return {};
        }
    }
    // The time of one answer of target, in milliseconds; false when it did not come whole.
    bool Timed(const std::string& target, double& ms) const
    {
        const auto t0 = Clock::now();
        const e2e::HttpAnswer answer = Get("GET", target);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        return answer.status == 200;
    }

    std::unique_ptr<BenchProcess> sim;
    std::unique_ptr<BenchLockgate> lockgate;
    uint16_t consolePort = 0;
    std::string cookie;
};

// Issues count cards, each timed, into samples; answers the failures.
long Issue(const ConsoleDesk& desk, int count, std::vector<double>& samples)
{
    long failures = 0;
    for (int i = 0; i < count; ++i) {
        double ms = 0;
        const std::string reply = Request(desk.lockgate->Port(), kIssueRequest, ms);
        samples.push_back(ms);
        failures += reply.find("<ResultCode>200</ResultCode>") == std::string::npos ? 1 : 0;
    }
    return failures;
}

// The status page and /metrics once a second, as a manager's browser and a
// Prometheus would, while the desk makes cards.
class Watcher {
public:
    explicit Watcher(const ConsoleDesk& desk)
        : thread_([this, &desk] {
              while (!stop_) {
                  double ms = 0;
                  desk.Timed("/status", ms);
                  desk.Timed("/console.css", ms);
                  desk.Timed("/metrics", ms);
                  ++rounds_;
                  for (int i = 0; i < 100 && !stop_; ++i)
                      std::this_thread::sleep_for(10ms);
              }
          })
    {
    }
    ~Watcher()
    {
        stop_ = true;
        thread_.join();
    }
    long Rounds() const { return rounds_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> rounds_{0};
    std::thread thread_;
};

void LatencyRow(Table& table, const char* figure, std::vector<double> samples, double aimMs, long failures)
{
    std::sort(samples.begin(), samples.end());
    Row row;
    row.figure = figure;
    row.ours = Format("p50 %.2f p99 %.2f ms", Percentile(samples, 0.5), Percentile(samples, 0.99));
    row.reference = Format("aim %.0f ms", aimMs);
    row.ratio = Percentile(samples, 0.99) / aimMs;
    row.aim = 1.0;
    row.atLeast = false;
    if (failures)
        row.note = Format("%ld of %zu not answered 200", failures, samples.size());
    std::printf("  %s: %s\n", row.figure.c_str(), row.ours.c_str());
    table.Add(row);
}

} // namespace

void AddConsoleFigures(Table& table, const std::filesystem::path& home, const Settings& settings,
                       const std::string& cores)
{
    // The card path with the console watched, against the same desk unwatched, in alternating turns.
    {
        ConsoleDesk desk(home / "watched", true);
        std::vector<double> quiet, watched;
        long failures = Issue(desk, 2, quiet);
        quiet.clear();
        long rounds = 0;
        for (int turn = 0; turn < settings.turns; ++turn) {
            failures += Issue(desk, settings.issues, quiet);
            Watcher watcher(desk);
            failures += Issue(desk, settings.issues, watched);
            rounds += watcher.Rounds();
        }
        std::sort(quiet.begin(), quiet.end());
        std::sort(watched.begin(), watched.end());
        Row row;
        row.figure = "IssueCard at wire speed, status page and /metrics each second (" + cores + ")";
        row.ours = Format("p50 %.2f p99 %.2f ms", Percentile(watched, 0.5), Percentile(watched, 0.99));
        row.reference =
            Format("unwatched p50 %.2f p99 %.2f ms", Percentile(quiet, 0.5), Percentile(quiet, 0.99));
        row.ratio = Percentile(watched, 0.5) / Percentile(quiet, 0.5);
        row.aim = 1.01;
        row.atLeast = false;
        row.note = Format("%ld status and metrics rounds", rounds);
        if (failures)
            row.note += Format("; %ld issues not answered with success", failures);
        std::printf("  %s: %s | %s\n", row.figure.c_str(), row.ours.c_str(), row.reference.c_str());
        table.Add(row);
    }
    // The pages with a full journal: 1000 reads (no encoder: each fails at once and is journaled).
    ConsoleDesk desk(home / "full", false);
    for (int i = 0; i < 1000; ++i) {
        double ms = 0;
        Request(desk.lockgate->Port(), kReadRequest, ms);
    }
    std::vector<double> metrics, status;
    long metricsFailed = 0, statusFailed = 0;
    for (int i = 0; i < 200; ++i) {
        double ms = 0, css = 0;
        metricsFailed += desk.Timed("/metrics", ms) ? 0 : 1;
        metrics.push_back(ms);
        statusFailed += desk.Timed("/status", ms) && desk.Timed("/console.css", css) ? 0 : 1;
        status.push_back(ms + css);
    }
    LatencyRow(table, "/metrics at 1000 recent operations, loopback", metrics, 5, metricsFailed);
    LatencyRow(table, "status page with its style sheet at 1000 recent operations, loopback", status, 200,
               statusFailed);
}

} // namespace bench
