// The room-key front end under attack: a hotel system's New and Read over
// HTTPS on encodersim at wire speed, alone and beside 500 slow ClientHellos,
// 500 idle TLS connections and 500 slow request heads at once from a peer
// inside AllowedClients (with the caps raised above the attack, so that it
// is the serving that is measured, not the caps); the memory an idle TLS
// connection costs, the threads under each attack, and a Read on a kept
// connection beside one on a new connection.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchClient.h"
#include "BenchFigures.h"
#include "BenchHome.h"
#include "HttpsClient.h"
#include "PmsClient.h"
#include "TestStay.h"
#include "TlsAttack.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kAppKey[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const char kToken[] = "bench-bearer-token";
const char kAttacker[] = "127.0.0.2";
const AttackCounts kEachAttack = {500, 500, 500};

struct ProcessStatus {
    long rssKiB = 0;
    long threads = 0;
};

ProcessStatus StatusOf(pid_t pid)
{
    ProcessStatus status;
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            status.rssKiB = std::atol(line.c_str() + 6);
        else if (line.rfind("Threads:", 0) == 0)
            status.threads = std::atol(line.c_str() + 8);
    }
    return status;
}

// The lockgate measured: LOCKGATE_BENCH_PROGRAM names another one (an earlier
// build, for the figures before a change).
std::string LockgateProgram()
{
    const char* other = std::getenv("LOCKGATE_BENCH_PROGRAM");
    return other && *other ? other : LOCKGATE_BIN;
}

// A stay dated from today: one whose end has passed gets no card.
std::string RequestBody(const std::string& keyType)
{
    using namespace std::chrono_literals;
    const e2e::Stay& stay = e2e::TheStay();
    return nlohmann::json{{"keyType", keyType},
                          {"encoderId", "FD1"},
                          {"encoderTerminal", "Bench"},
                          {"roomKeyType", "HardKey"},
                          {"keyUserType", "Guest"},
                          {"keyRequestTime", (stay.checkIn - 5min).Contract("+01:00")},
                          {"roomId", keyType == "Read" ? "" : "101"},
                          {"keyValidityStart", stay.checkIn.Contract("+01:00")},
                          {"keyValidityEnd", stay.checkOut.Contract("+01:00")}}
        .dump();
}

std::string Request(const std::string& keyType)
{
    return e2e::RequestBytes("POST", "/fof/v1/hotels/HOTEL1/roomKeysOutbound",
                             {{"x-app-key", kAppKey}, {"authorization", std::string("Bearer ") + kToken}},
                             RequestBody(keyType));
}

// encodersim at wire speed and lockgate serving room keys over HTTPS on it.
class HttpsDesk {
public:
    explicit HttpsDesk(const std::filesystem::path& home) : home_(home)
    {
        std::filesystem::create_directories(home);
        const std::string errors = (home / "lockgate.stderr").string();
        RunProgram("/usr/bin/openssl",
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", (home / "key.pem").string(), "-out", (home / "cert.pem").string()},
                   errors);
        std::ofstream(home / "pms.token") << kToken << "\n";
        ::chmod((home / "pms.token").c_str(), 0600);
        ::chmod((home / "key.pem").c_str(), 0600);
        std::ofstream(home / "RoomMap.csv") << "roomId,building,floor,room\n101,1,2,3\n";
        const std::string card = (home / "card.mfd").string();
        RunProgram(ENCODERSIM_BIN, {"make-card", card, "--info", kInfoCode, "--sector", "1"});
        sim_ = std::make_unique<BenchProcess>(ENCODERSIM_BIN,
                                              std::vector<std::string>{"serve", "--link",
                                                                       (home / "encoder").string(), "--card",
                                                                       card, "--wire-speed"},
                                              "encodersim: listening on", 10s);
        // Ports below the range of outgoing connections' local ends, which
        // the attack's thousands of connections would otherwise collide with.
        for (int attempt = 0; attempt < 5 && !lockgate_; ++attempt) {
            port_ = e2e::FreePort();
            WriteOptions(e2e::FreePort());
            RunProgram(LockgateProgram(), {"--create-database", "--home", home.string()}, errors);
            try {
                lockgate_ = std::make_unique<BenchProcess>(
                    LockgateProgram(), std::vector<std::string>{"--headless", "--home", home.string()},
                    "lockgate: room keys over HTTPS on port", 20s, errors);
            } catch (const std::runtime_error&) {
                if (attempt == 4)
                    throw;
            }
        }
    }

    uint16_t Port() const { return port_; }
    pid_t Pid() const { return lockgate_->Pid(); }
    e2e::ConnectOptions Client() const
    {
        e2e::ConnectOptions options;
        options.caFile = (home_ / "cert.pem").string();
        options.source = "127.0.0.1";
        options.timeout = 20s;
        return options;
    }

private:
    void WriteOptions(uint16_t xmlPort)
    {
        const std::string link = (home_ / "encoder").string();
        std::ofstream ini(home_ / "Option.ini", std::ios::binary);
        ini << "[SysOption]\r\nDoorlockPortNo=" << xmlPort << "\r\nWriteLog=1\r\n"
            << "[DoorlockOption]\r\nPortName=" << link << "\r\nPinCode=" << kInfoCode
            << "\r\nSector=1\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"
            << "[HttpFrontEnd]\r\nPort=" << port_
            << "\r\nCertificate=cert.pem\r\nPrivateKey=key.pem\r\nAppKey=" << kAppKey
            << "\r\nTokenFile=pms.token\r\nHotelId=HOTEL1\r\nAllowedClients=127.0.0.0/8\r\n"
            << "MaxConnections=5000\r\nMaxConnectionsPerClient=5000\r\n"
            << "[Encoder.FD1]\r\nPortName=" << link << "\r\nPinCode=" << kInfoCode << "\r\nSector=1\r\n";
    }

    std::filesystem::path home_;
    uint16_t port_ = 0;
    std::unique_ptr<BenchProcess> sim_;
    std::unique_ptr<BenchProcess> lockgate_;
};

struct Samples {
    std::vector<double> ms;
    long failures = 0;
    double At(double p)
    {
        std::sort(ms.begin(), ms.end());
        return Percentile(ms, p);
    }
    std::string Text()
    {
        std::string text = Format("p50 %.1f p99 %.1f ms (%zu)", At(0.5), At(0.99), ms.size());
        return failures ? text + Format(", %ld failed", failures) : text;
    }
};

// One request on a connection of its own, timed from the connect to the
// whole answer; a failure when it is not a 201 within the hotel system's 20 s.
void TimeOne(const HttpsDesk& desk, const std::string& request, Samples& samples)
{
    const auto t0 = Clock::now();
    const e2e::HttpAnswer answer = e2e::Exchange(desk.Port(), desk.Client(), request, 20s);
    samples.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    samples.failures += answer.status == 201 ? 0 : 1;
}

// New and Read in turn for the time given; the threads of lockgate seen meanwhile.
void Alternate(const HttpsDesk& desk, std::chrono::milliseconds time, Samples& news, Samples& reads,
               long& threads)
{
    const auto until = Clock::now() + time;
    while (Clock::now() < until) {
        TimeOne(desk, Request("New"), news);
        TimeOne(desk, Request("Read"), reads);
        threads = std::max(threads, StatusOf(desk.Pid()).threads);
    }
}

Samples KeptReads(const HttpsDesk& desk, std::size_t count)
{
    Samples samples;
    e2e::HttpConnection connection(desk.Port(), desk.Client());
    for (std::size_t i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        const bool sent = connection.Send(Request("Read"));
        const e2e::HttpAnswer answer = sent ? connection.Receive(20s) : e2e::HttpAnswer{};
        samples.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        samples.failures += answer.status == 201 ? 0 : 1;
    }
    return samples;
}

// The most threads lockgate has while the attack holds its connections.
long ThreadsUnder(const HttpsDesk& desk, const AttackCounts& counts, std::chrono::milliseconds time,
                  const std::function<void()>& whileHeld = {})
{
    TlsAttack attack(desk.Port(), kAttacker, counts);
    const bool established = attack.WaitEstablished(60s);
    if (whileHeld)
        whileHeld();
    long threads = 0;
    for (const auto until = Clock::now() + time; Clock::now() < until;) {
        threads = std::max(threads, StatusOf(desk.Pid()).threads);
        std::this_thread::sleep_for(100ms); // a sampling pace, not a wait for something
    }
    std::printf("  %d slow hellos, %d idle, %d slow heads: %s, %ld reopened; lockgate up to %ld threads\n",
                counts.slowHellos, counts.idle, counts.slowHeads, established ? "all open" : "NOT all open",
                attack.Reopened(), threads);
    return threads;
}

void AddRow(Table& table, const std::string& figure, const std::string& ours, const std::string& reference,
            double ratio, double aim, const std::string& note = "")
{
    Row row;
    row.figure = figure;
    row.ours = ours;
    row.reference = reference;
    row.ratio = ratio;
    row.aim = aim;
    row.atLeast = false;
    row.note = note;
    std::printf("  %s: %s | %s\n", figure.c_str(), ours.c_str(), reference.c_str());
    table.Add(row);
}

// What 500 idle TLS connections add to lockgate's resident memory, each:
// opened all at once (the handshakes' buffers of them all are held at the
// same time, and the heap keeps their pages), or twenty at a time (what an
// idle connection itself keeps). Each on a lockgate of its own, warmed up.
double IdleConnectionKiB(const std::filesystem::path& home, int perStep)
{
    HttpsDesk desk(home);
    Samples news, reads;
    long threads = 0;
    Alternate(desk, 1s, news, reads, threads);
    const long before = StatusOf(desk.Pid()).rssKiB;
    std::vector<std::unique_ptr<TlsAttack>> steps;
    for (int open = 0; open < kEachAttack.idle; open += perStep) {
        steps.push_back(std::make_unique<TlsAttack>(desk.Port(), kAttacker, AttackCounts{0, perStep, 0}));
        if (!steps.back()->WaitEstablished(60s)) {
            std::printf("  idle connections, %d at a time: the server did not finish their handshakes\n",
                        perStep);
            break;
        }
    }
    return static_cast<double>(StatusOf(desk.Pid()).rssKiB - before) / kEachAttack.idle;
}

} // namespace

void AddHttpsUnderAttack(Table& table, const std::filesystem::path& home, const Settings& settings)
{
    const double burstKiB = IdleConnectionKiB(home / "burst", kEachAttack.idle);
    const double settledKiB = IdleConnectionKiB(home / "settled", 20);
    HttpsDesk desk(home / "attacked");
    const auto phase = std::max<std::chrono::milliseconds>(settings.window * 4, 12s);
    Samples warm, warmReads;
    long restThreads = 0;
    Alternate(desk, 1s, warm, warmReads, restThreads);
    Samples news, reads;
    Alternate(desk, phase, news, reads, restThreads);
    Samples kept = KeptReads(desk, reads.ms.size());
    const ProcessStatus rest = StatusOf(desk.Pid());
    std::printf("  at rest: lockgate %ld threads, %ld KiB; New %s, Read %s, kept Read %s\n", rest.threads,
                rest.rssKiB, news.Text().c_str(), reads.Text().c_str(), kept.Text().c_str());

    long threads = ThreadsUnder(desk, {kEachAttack.slowHellos, 0, 0}, 3s);
    threads = std::max(threads, ThreadsUnder(desk, {0, kEachAttack.idle, 0}, 3s));
    threads = std::max(threads, ThreadsUnder(desk, {0, 0, kEachAttack.slowHeads}, 3s));

    Samples attackedNews, attackedReads;
    {
        TlsAttack attack(desk.Port(), kAttacker, kEachAttack);
        const bool established = attack.WaitEstablished(60s);
        Alternate(desk, phase, attackedNews, attackedReads, threads);
        std::printf("  all %d attack connections at once: %s, %ld reopened as the deadlines closed them\n",
                    kEachAttack.Total(), established ? "all open" : "NOT all open", attack.Reopened());
    }

    const double cardMs = news.At(0.5);
    AddRow(table, "New beside 1500 attack connections, p99", attackedNews.Text(),
           Format("alone p50 %.1f ms + 1000", cardMs), attackedNews.At(0.99) / (cardMs + 1000.0), 1.0,
           attackedNews.failures ? "some New not answered 201" : "");
    const double readBound = 1.2 * reads.At(0.99) + 50.0;
    AddRow(table, "Read beside 1500 attack connections, p99", attackedReads.Text(),
           Format("1.2 x alone p99 %.1f + 50 ms", reads.At(0.99)), attackedReads.At(0.99) / readBound, 1.0,
           attackedReads.failures ? "some Read not answered 201" : "");
    AddRow(table, "Memory per idle TLS connection",
           Format("%.1f KiB at once, %.1f settled", burstKiB, settledKiB), "64 KiB", burstKiB / 64.0, 1.0);
    AddRow(table, "Threads under every attack", Format("at most %ld", threads),
           Format("at rest %ld", rest.threads),
           static_cast<double>(threads) / static_cast<double>(rest.threads), 1.0);
    AddRow(table, "Read on a kept connection, p50", kept.Text(),
           Format("new connection p50 %.1f ms", reads.At(0.5)), kept.At(0.5) / reads.At(0.5), 1.1);
}

} // namespace bench
