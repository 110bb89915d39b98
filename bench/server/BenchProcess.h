#pragma once
// The programs the benchmark measures, started as real processes: standard
// output read until a ready line, stopped by pid.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

class BenchProcess {
public:
    // Starts program with args and waits up to timeout for a line of its
    // standard output that begins with readyPrefix. Throws std::runtime_error
    // when it cannot start or does not get ready in time. errorFile: where its
    // standard error is appended (empty: the benchmark's own).
    BenchProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& readyPrefix, std::chrono::milliseconds timeout,
                 const std::string& errorFile = {});
    ~BenchProcess(); // SIGTERM, wait with a deadline, then SIGKILL
    BenchProcess(const BenchProcess&) = delete;
    BenchProcess& operator=(const BenchProcess&) = delete;

    pid_t Pid() const { return pid_; }

private:
    void Stop();

    pid_t pid_ = -1;
    int stdoutFd_ = -1;
};

// Runs a program to its end and answers its exit status (-1 when it did not
// start); its standard error appended to errorFile when one is named.
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& errorFile = {});

} // namespace bench
