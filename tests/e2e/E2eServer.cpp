/*
 * Runs the real server against the simulated encoder, each as a child process working in a test's
 * own home directory. A rig makes the card file, starts the simulator on it, and then starts the
 * server with settings that name the simulator's link; teardown goes the other way. Start-up waits
 * for a line of output from each process, and failures are thrown with the process's standard
 * error in the message. Requests are then followed through the server's log as well as through
 * their replies.
 */
#include "E2eServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace e2e {
namespace {

// The log and the settings are in the locale's character set; the tests
// read them as UTF-8.
const std::vector<std::string> kEnvironment = {"LC_ALL=C.UTF-8"};

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Gives the whole file, or an empty string if it can't be read, so that building an error message
// doesn't replace the first error with another.
std::string Tail(const std::string& path)
{
    try {
        return ReadFile(path);
    } catch (const std::exception&) {
        return "";
    }
}

} // namespace

const std::string& LockgateProgram()
{
    // Another build's program (the thread checker's) may be run by these tests.
    static const std::string path = [] {
        // The environment is read once, at the first call; later changes to it have no effect. An
        // empty value counts as unset.
        const char* other = std::getenv("LOCKGATE_E2E_PROGRAM");
        return std::string(other != nullptr && *other != '\0' ? other : LOCKGATE_BIN);
    }();
    return path;
}

const std::string& EncodersimProgram()
{
    static const std::string path = ENCODERSIM_BIN;
    return path;
}

// Returns the raw wait status, which DescribeStatus puts into words; a non-zero one is left for
// the caller to judge. Standard error goes to tools.stderr in the home, where callers look for the
// reason.
int RunToEnd(const std::string& program, const std::vector<std::string>& args, const ServerHome& home,
             std::vector<std::string>* out)
{
    ChildProcess child(program, args, home.Path("tools.stderr"), kEnvironment);
    child.CloseInput();
    const auto status = child.WaitExit(30s);
    if (!status)
        throw std::runtime_error(program + " did not end");
    // The exit can be noticed before the last output has been read. A condition that no line meets
    // keeps this waiting for the rest, so that Lines() is complete.
    child.WaitForLine([](const std::string&) { return false; }, 5s); // the output's end
    if (out)
        *out = child.Lines();
    return *status;
}

void MakeCard(const ServerHome& home, const std::string& file, const std::string& infoCode, int sector,
              std::optional<int> kind)
{
    std::vector<std::string> args = {"make-card", file,       "--info",
                                     infoCode,    "--sector", std::to_string(sector)};
    // Without a kind the option is left out, and the simulator's own default applies.
    if (kind) {
        args.push_back("--kind");
        args.push_back(std::to_string(*kind));
    }
    const int status = RunToEnd(EncodersimProgram(), args, home);
    if (status != 0)
        throw std::runtime_error("encodersim make-card " + DescribeStatus(status) + ": " +
                                 Tail(home.Path("tools.stderr")));
}

EncoderSim::EncoderSim(const ServerHome& home, const std::string& cardFile,
                       const std::vector<std::string>& faults)
    : link_(home.Path("encoder"))
{
    std::vector<std::string> args = {"serve", "--link", link_};
    if (!cardFile.empty()) {
        args.push_back("--card");
        args.push_back(cardFile);
    }
    args.insert(args.end(), faults.begin(), faults.end());
    const std::string errors = home.Path("encodersim.stderr");
    process_ = std::make_unique<ChildProcess>(EncodersimProgram(), args, errors, kEnvironment);
    if (!process_->WaitForLine([](const auto& l) { return StartsWith(l, "encodersim: listening on"); }, 10s))
        throw std::runtime_error("encodersim did not start: " + Tail(errors));
}

// Sends one command and takes the next line of output as its reply, so commands must not overlap.
std::string EncoderSim::Command(const std::string& command)
{
    // Counted before the write: a quick reply is then not missed, and earlier lines, such as the
    // listening one, are not taken for it.
    const std::size_t before = process_->LineCount();
    process_->Write(command + "\n");
    const auto reply = process_->WaitForLine([](const std::string&) { return true; }, 10s, before);
    if (!reply || !StartsWith(*reply, "ok"))
        throw std::runtime_error("encodersim " + command + ": " + reply.value_or("no answer"));
    return *reply;
}

void LockgateServer::WriteOptions(const ServerHome& home, const LockgateConfig& config,
                                  const std::string& link, uint16_t port)
{
    IniFile ini;
    ini.Set("SysOption", "DoorlockPortNo", std::to_string(port));
    ini.Set("SysOption", "WriteLog", config.writeLog ? "1" : "0");
    for (const auto& [key, value] : config.sysOptions)
        ini.Set("SysOption", key, value);
    ini.Set("DoorlockOption", "PortName", link);
    ini.Set("DoorlockOption", "PinCode", config.pinCode);
    ini.Set("DoorlockOption", "Sector", std::to_string(config.sector));
    ini.Set("DoorlockOption", "UseNativeDoorlockDb", config.useNativeDoorlockDb ? "1" : "0");
    ini.Set("DoorlockOption", "SaveDoorlockRecord", config.saveDoorlockRecord ? "1" : "0");
    ini.Set("DoorlockOption", "DelayMinutes", std::to_string(config.delayMinutes));
    ini.Set("DoorlockOption", "DelayMinutes2", std::to_string(config.delayMinutes2));
    for (const auto& [key, value] : config.doorlockOptions)
        ini.Set("DoorlockOption", key, value);
    // Without a backend the whole section is left out, and recordConnection and recordOptions are
    // ignored.
    if (!config.recordBackend.empty()) {
        ini.Set("RecordStore", "Backend", config.recordBackend);
        ini.Set("RecordStore", "Connection", config.recordConnection);
        for (const auto& [key, value] : config.recordOptions)
            ini.Set("RecordStore", key, value);
    }
    for (const auto& [key, value] : config.consoleOptions)
        ini.Set("Console", key, value);
    ini.Write(home.Path("Option.ini"));
}

// If this throws, the destructor does not run, so a failed start is reported by the exception
// alone and not by a second test failure.
LockgateServer::LockgateServer(const ServerHome& home, const LockgateConfig& config, const std::string& link)
{
    // Nothing is served in this run, so port 0 does as a placeholder; the loop below writes the
    // file again with a real port.
    if (config.createDatabase) {
        // The store to create is the one Option.ini names.
        WriteOptions(home, config, link, 0);
        const int status =
            RunToEnd(LockgateProgram(), {"--create-database", "--home", home.Dir().string()}, home);
        if (status != 0)
            throw std::runtime_error("lockgate --create-database " + DescribeStatus(status) + ": " +
                                     Tail(home.Path("tools.stderr")));
    }
    const std::string errors = home.Path("lockgate.stderr");
    stderrFile_ = errors;
    // A port found free can be taken by another test before lockgate binds
    // it; lockgate then ends with status 1 and we try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        WriteOptions(home, config, link, port_);
        process_ = std::make_unique<ChildProcess>(
            LockgateProgram(), std::vector<std::string>{"--headless", "--home", home.Dir().string()}, errors,
            kEnvironment);
        const auto ready = process_->WaitForLine(
            [](const auto& l) { return StartsWith(l, "lockgate: listening on port"); }, 20s);
        // The printed line alone is not enough: the port must also be found listening before tests
        // may connect.
        if (ready && IsListening(port_))
            return;
        // Another port is tried just when the process has ended and its standard error names the
        // bind. Any other failure, a hang included, would likely repeat, so it leaves the loop and
        // is thrown.
        if (process_->WaitExit(1s) && Tail(errors).find("Could not bind") != std::string::npos)
            continue;
        break;
    }
    throw std::runtime_error("lockgate did not start listening: " + Tail(errors));
}

// The order matters: the simulator is given the card file, and the server's settings need the
// simulator's link.
E2eRig::E2eRig(const LockgateConfig& config, const std::vector<std::string>& faults)
{
    MakeCard(home, CardFile(), kInfoCode, kGuestSector);
    sim = std::make_unique<EncoderSim>(home, CardFile(), faults);
    server = std::make_unique<LockgateServer>(home, config, sim->Link());
}

void LockgateServer::Kill()
{
    // Tells the destructor that the coming exit status is the test's own doing and not a failure.
    killed_ = true;
    process_->Signal(SIGKILL, 10s);
}

// A server that ends with anything but status 0 fails the test here, even if its checks passed.
// The failure is recorded and not thrown, since an exception leaving a destructor would end the
// test program.
LockgateServer::~LockgateServer()
{
    const int status = Stop();
    if (!killed_ && DescribeStatus(status) != "exited with 0")
        ADD_FAILURE() << "lockgate " << DescribeStatus(status) << "; its standard error:\n"
                      << Tail(stderrFile_);
}

// Returns once the log shows the request as finished, because the reply may arrive earlier than
// that entry.
Reply Serve(const E2eRig& rig, const std::string& request)
{
    // Counted before sending: with three finished entries already there, the wait is for a fourth.
    // A second request running meanwhile could satisfy it too early.
    const std::size_t done = CountEntries(rig.home.Log().entries, "完成一次操作");
    Reply reply = rig.Send(request);
    if (!rig.home.WaitForLogCount("完成一次操作", done + 1))
        throw std::runtime_error("the request was not finished in the log: " + request);
    return reply;
}

// The loop runs on past a match, so a request sent twice gives the entries from its latest arrival
// to the log's end. With no match, start stays at the size and the result is empty.
std::vector<std::string> RequestLog(const ServerHome& home, const std::string& request)
{
    const auto entries = home.Log().entries;
    std::size_t start = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].text == "收到消息: \r\n" + request)
            start = i;
    std::vector<std::string> texts;
    for (std::size_t i = start; i < entries.size(); ++i)
        texts.push_back(entries[i].text);
    return texts;
}

// The server goes first, so that its encoder is still there while it shuts down.
E2eRig::~E2eRig()
{
    server.reset();
    sim.reset();
}

} // namespace e2e
