#include "BenchHome.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "BenchClient.h"
#include "BenchFigures.h"

namespace bench {

using namespace std::chrono_literals;

std::filesystem::path MakeHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lockgate-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

// Binds to port 0, for which the system picks a free port, and reads the choice back with
// getsockname. The port is released again on return, so another process can take it before the
// caller's does.
uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

namespace {

void WriteOptions(const std::filesystem::path& home, uint16_t port, const LockgateSetup& setup)
{
    std::ofstream ini(home / "Option.ini", std::ios::binary);
    ini << "[SysOption]\r\nDoorlockPortNo=" << port << "\r\nWriteLog=1\r\n";
    for (const auto& [key, value] : setup.sysOptions)
        ini << key << "=" << value << "\r\n";
    const char* store = setup.store ? "1" : "0";
    ini << "[DoorlockOption]\r\nPortName=" << (home / "encoder").string() << "\r\nPinCode=" << setup.pinCode
        << "\r\nSector=1\r\nUseNativeDoorlockDb=" << store << "\r\nSaveDoorlockRecord=" << store << "\r\n";
    if (!setup.postgresql.empty())
        ini << "[RecordStore]\r\nBackend=postgresql\r\nConnection=" << setup.postgresql << "\r\n";
    ini << setup.moreOptions;
}

} // namespace

BenchLockgate::BenchLockgate(const std::filesystem::path& home, const LockgateSetup& setup)
{
    // Its start-up problems (an empty PinCode and the like) go to a file in
    // its home rather than into the benchmark's output.
    const std::string errors = (home / "lockgate.stderr").string();
    WriteOptions(home, 0, setup); // the store that --create-database makes is the one it names
    RunProgram(LOCKGATE_BIN, {"--create-database", "--home", home.string()}, errors);
    // A port found free can be taken before lockgate binds it: try another.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = FreePort();
        WriteOptions(home, port_, setup);
        try {
            // process_ is set only once the ready line has been seen, which also ends the loop.
            // Any failure to start leads to a new port and a rewritten Option.ini; the fifth is
            // passed on to the caller.
            process_ = std::make_unique<BenchProcess>(
                LOCKGATE_BIN, std::vector<std::string>{"--headless", "--home", home.string()},
                "lockgate: listening on port", 20s, errors);
        } catch (const std::runtime_error&) {
            if (attempt == 4)
                throw;
        }
    }
}

// The card and lockgate's PinCode both come from kInfoCode. As sim is declared before lockgate,
// lockgate is stopped first on destruction and does not lose its encoder while running.
WireSpeedDesk::WireSpeedDesk(const std::filesystem::path& home, bool store, const std::string& postgresql)
{
    std::filesystem::create_directories(home);
    const std::string card = (home / "card.mfd").string();
    RunProgram(ENCODERSIM_BIN, {"make-card", card, "--info", kInfoCode, "--sector", "1"});
    sim = std::make_unique<BenchProcess>(ENCODERSIM_BIN,
                                         std::vector<std::string>{"serve", "--link",
                                                                  (home / "encoder").string(), "--card", card,
                                                                  "--wire-speed"},
                                         "encodersim: listening on", 10s);
    LockgateSetup setup;
    setup.pinCode = kInfoCode;
    setup.store = store;
    setup.postgresql = postgresql;
    lockgate = std::make_unique<BenchLockgate>(home, setup);
}

void WireSpeedDesk::Issue(int count)
{
    for (int i = 0; i < count; ++i) {
        double ms = 0;
        const std::string reply = Request(lockgate->Port(), kIssueRequest, ms);
        samples.push_back(ms);
        failures += reply.find("<ResultCode>200</ResultCode>") == std::string::npos ? 1 : 0;
    }
}

} // namespace bench
