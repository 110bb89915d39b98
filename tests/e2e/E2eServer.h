#pragma once
// One lockgate as the hotel system meets it: a home folder, encodersim
// serving a prepared card on a pty link, and lockgate --headless serving
// TCP on a port found free at run time. Both are real processes, found
// through the paths the build passes in (LOCKGATE_BIN, ENCODERSIM_BIN; the
// environment's LOCKGATE_E2E_PROGRAM, when set, names another lockgate).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "E2eProcess.h"
#include "PmsClient.h"
#include "ServerHome.h"

namespace e2e {

// The information code of the hotel in these tests and the bytes it implies.
inline constexpr const char* kInfoCode = "0102030405060708090A0B";
inline constexpr int kGuestSector = 1;

const std::string& LockgateProgram();
const std::string& EncodersimProgram();

// Runs a program to its end; answers the wait status. Output lines go to *out.
int RunToEnd(const std::string& program, const std::vector<std::string>& args, const ServerHome& home,
             std::vector<std::string>* out = nullptr);

// encodersim make-card FILE --info CODE --sector N [--kind K]
void MakeCard(const ServerHome& home, const std::string& file, const std::string& infoCode, int sector,
              std::optional<int> kind = std::nullopt);

class EncoderSim {
public:
    // Starts encodersim serve on a link in home, with a card file placed
    // (none when cardFile is empty) and fault options; waits for its ready line.
    EncoderSim(const ServerHome& home, const std::string& cardFile,
               const std::vector<std::string>& faults = {});
    const std::string& Link() const { return link_; }
    // A command on the simulator's standard input; answers its reply line.
    // Throws when the simulator answers with an error or not at all.
    std::string Command(const std::string& command);
    void Place(const std::string& cardFile) { Command("place " + cardFile); }
    void Remove() { Command("remove"); }
    ChildProcess& Process() { return *process_; }

private:
    std::string link_;
    std::unique_ptr<ChildProcess> process_;
};

struct LockgateConfig {
    std::string pinCode = kInfoCode;
    int sector = kGuestSector;
    bool useNativeDoorlockDb = false;
    bool saveDoorlockRecord = false;
    int delayMinutes = 0;
    int delayMinutes2 = 0;
    bool createDatabase = true;
    bool writeLog = true;
    // Further [SysOption] and [DoorlockOption] keys, as key and value.
    std::vector<std::pair<std::string, std::string>> sysOptions;
    std::vector<std::pair<std::string, std::string>> doorlockOptions;
    // [RecordStore]; none when the backend is empty (SQLite in Client.db).
    std::string recordBackend;
    std::string recordConnection;
    // Further [RecordStore] keys, as key and value.
    std::vector<std::pair<std::string, std::string>> recordOptions;
    // [Console] keys; no section when empty.
    std::vector<std::pair<std::string, std::string>> consoleOptions;
};

class LockgateServer {
public:
    // Writes Option.ini for the link and a free port, creates Client.db when
    // asked, starts lockgate --headless --home and waits until it listens.
    LockgateServer(const ServerHome& home, const LockgateConfig& config, const std::string& link);
    // Stops the server and fails the running test unless it shut down
    // cleanly (exit status 0): a crash or a sanitizer report at any moment
    // of a test shows here.
    ~LockgateServer();
    uint16_t Port() const { return port_; }
    ChildProcess& Process() { return *process_; }
    // SIGTERM and the exit status.
    int Stop() { return process_->Stop(10s); }
    // SIGKILL, as a desk that dies; the destructor then expects no clean exit.
    void Kill();

    static void WriteOptions(const ServerHome& home, const LockgateConfig& config, const std::string& link,
                             uint16_t port);

private:
    std::string stderrFile_;
    uint16_t port_ = 0;
    bool killed_ = false;
    std::unique_ptr<ChildProcess> process_;
};

// What most tests need: home, a simulator with a prepared card in card.mfd,
// and lockgate.
struct E2eRig {
    explicit E2eRig(const LockgateConfig& config = {}, const std::vector<std::string>& faults = {});
    ~E2eRig();

    Reply Send(const std::string& request, Clock::duration timeout = 10s) const
    {
        return Exchange(server->Port(), request, timeout);
    }
    std::string CardFile() const { return home.Path("card.mfd"); }

    ServerHome home;
    std::unique_ptr<EncoderSim> sim;
    std::unique_ptr<LockgateServer> server;
};

// Sends one request on a connection of its own and waits until the handler
// has written its last log line for it ("完成一次操作").
Reply Serve(const E2eRig& rig, const std::string& request);

// The texts of the log entries from the last one that received `request`
// to the end; empty when no entry received it.
std::vector<std::string> RequestLog(const ServerHome& home, const std::string& request);

} // namespace e2e
