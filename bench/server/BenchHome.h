#pragma once
// What a measured lockgate needs: a home folder of its own, Option.ini for
// a free port, Client.db, and the process started and waited for.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchProcess.h"

namespace bench {

// A fresh folder under the system's temporary folder.
std::filesystem::path MakeHome();
// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t FreePort();

struct LockgateSetup {
    std::string pinCode; // empty: no driver, requests answered without an encoder
    bool store = false;  // the room table and the issue records on
    std::vector<std::pair<std::string, std::string>> sysOptions; // further [SysOption] keys
    std::string postgresql;  // a libpq connection string: the store on PostgreSQL there
    std::string moreOptions; // further sections of Option.ini, as its text
};

// A running lockgate --headless in home, its encoder link at home/encoder.
class BenchLockgate {
public:
    BenchLockgate(const std::filesystem::path& home, const LockgateSetup& setup);
    uint16_t Port() const { return port_; }

private:
    uint16_t port_ = 0;
    std::unique_ptr<BenchProcess> process_;
};

// One desk: a card in encodersim at wire speed and the lockgate that drives
// it, with the issue times it measured.
struct WireSpeedDesk {
    // store: the room table and issue records on; postgresql: a libpq
    // connection string for the store, empty for SQLite.
    WireSpeedDesk(const std::filesystem::path& home, bool store, const std::string& postgresql = "");
    // count IssueCard requests one after the other, each timed.
    void Issue(int count);

    std::unique_ptr<BenchProcess> sim;
    std::unique_ptr<BenchLockgate> lockgate;
    std::vector<double> samples; // milliseconds
    long failures = 0;
};

} // namespace bench
