#pragma once
// A program of ours started as a real process for a test: its
// standard input is a pipe we write commands to, its standard output is read
// line by line on a thread of its own (so it can never block on a full pipe),
// and its standard error goes to a file kept for the failure report.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ChildProcess {
public:
    // Starts program with args (argv[0] is the program itself). Extra
    // environment entries ("NAME=value") override the inherited ones.
    // Throws std::runtime_error when the process cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& stderrFile, const std::vector<std::string>& extraEnv = {});
    // Stops the process if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Waits until a line of standard output satisfies pred; answers it, or
    // nullopt at the deadline or when the output ends first. Lines already
    // seen count, starting with line number `from`.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& pred,
                                           Clock::duration timeout, std::size_t from = 0);
    std::vector<std::string> Lines() const;
    std::size_t LineCount() const;

    // Writes text to the process's standard input.
    void Write(const std::string& text);
    void CloseInput();

    // Sends sig and waits for the exit up to timeout; answers the wait
    // status, or nullopt when the process did not end in time.
    std::optional<int> Signal(int sig, Clock::duration timeout);
    // SIGTERM with a deadline, then SIGKILL. Answers the wait status.
    int Stop(Clock::duration timeout = 5s);
    // Waits for the process to end by itself.
    std::optional<int> WaitExit(Clock::duration timeout);
    bool Running() const { return !status_; }

private:
    void ReadOutput(int fd);

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int pidFd_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool outputEnded_ = false;
};

// "exited with 0", "killed by signal 9": for failure messages.
std::string DescribeStatus(int status);

} // namespace testsupport
