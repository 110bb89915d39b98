#pragma once
// A program started for a test that needs only its exit status and what it
// wrote: standard output and standard error go to files in a folder of the
// test's, read back whole whenever the test asks.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class SpawnedProcess {
public:
    // args without argv[0]; withoutEnv: names of environment variables the
    // child does not inherit. The output files are out.txt and err.txt in folder.
    SpawnedProcess(const std::string& folder, const std::string& program, std::vector<std::string> args,
                   const std::vector<std::string>& withoutEnv = {});
    // Kills the process if it has not been waited for.
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    void Signal(int signal) const;
    // The exit status, or -1 when it did not end normally within timeoutSeconds.
    int Wait(int timeoutSeconds = 20);
    std::string Out() const;
    std::string Err() const;

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

} // namespace testsupport
