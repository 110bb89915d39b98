#pragma once
// The parts of bench_server; each adds its rows to the one table.
#include <chrono>
#include <filesystem>
#include <string>

#include "BenchTable.h"

namespace bench {

struct Settings {
    std::chrono::milliseconds window{3000}; // one measuring window
    int turns = 5;                          // windows per server and figure; the median is kept
    int issues = 10;                        // card issues per setup and turn
    std::string part = "all"; // "read", "issue", "fias", "postgresql", "spool", "https", "console" or "all"
};

// ReadCard without a driver (no encoder involved) at 1, 10 and 100 clients,
// lockgate beside the minimal reply server, in alternating windows. cores:
// the label of the CPU set the caller runs on ("all 16 cores").
void AddThroughput(Table& table, const std::filesystem::path& home, const Settings& settings,
                   const std::string& cores);

// IssueCard through encodersim --wire-speed with the store off and on,
// against the time its bytes take on the line.
void AddIssueAtWireSpeed(Table& table, const std::filesystem::path& home, const Settings& settings);

// The FIAS front end at wire speed: a KR beside the card's own time by the
// driver alone, a KR with an LS mid-card, and cards in progress at a drop.
void AddFiasAtWireSpeed(Table& table, const std::filesystem::path& home, const Settings& settings);

// Bytes on the line for one IssueCard: the driver's requests and the
// simulator's answers to them.
std::size_t IssueWireBytes();

// IssueCard at wire speed with the record store on PostgreSQL beside the
// same with SQLite, and 10 clients issuing for different rooms on two desks
// that share the PostgreSQL store.
void AddPostgreSqlStore(Table& table, const std::filesystem::path& home, const Settings& settings);

// The peak memory of a start over a 64 MiB IssueRecords.spool beside one
// without a spool, per byte of the file.
void AddSpoolAtStart(Table& table, const std::filesystem::path& home);
// New and Read over HTTPS at wire speed, alone and beside 500 slow
// ClientHellos, 500 idle TLS connections and 500 slow request heads at once;
// the memory of an idle TLS connection, the threads under each attack, and a
// Read on a kept connection beside one on a new connection.
void AddHttpsUnderAttack(Table& table, const std::filesystem::path& home, const Settings& settings);

// The console: IssueCard at wire speed while the status page and /metrics
// are fetched each second, against the same desk unwatched; /metrics and the
// status page at 1000 recent operations. cores: the label of the CPU set.
void AddConsoleFigures(Table& table, const std::filesystem::path& home, const Settings& settings,
                       const std::string& cores);

// The request texts the parts share.
extern const char* const kInfoCode;
extern const std::string kReadRequest;
extern const std::string kIssueRequest;
extern const std::string kReadFailedReply;

} // namespace bench
