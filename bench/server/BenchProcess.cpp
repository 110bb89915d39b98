#include "BenchProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int stdoutFd,
            const std::string& errorFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe is close-on-exec, but the copy made by dup2 is not, so the child keeps just
    // descriptor 1 of it.
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), program);
    // Collected only after program has been inserted, since the insertion can move the strings
    // these pointers refer to.
    std::vector<char*> pointers;
    for (auto& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc and not errno is turned into text.
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

bool WaitExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        if (Clock::now() >= deadline)
            return false;
        // With no descriptors poll is a plain 5 ms sleep between two looks at the child.
        poll(nullptr, 0, 5);
    }
}

} // namespace

BenchProcess::BenchProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& readyPrefix, std::chrono::milliseconds timeout,
                           const std::string& errorFile)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = Spawn(program, args, out[1], errorFile);
    close(out[1]);
    stdoutFd_ = out[0];
    const auto deadline = Clock::now() + timeout;
    std::string seen;
    while (seen.find(readyPrefix) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{stdoutFd_, POLLIN, 0};
        char chunk[512];
        ssize_t n = 0;
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 ||
            (n = read(stdoutFd_, chunk, sizeof chunk)) <= 0) {
            // No destructor runs for a constructor that throws: the program
            // that did not get ready (it may run on, half started) ends here.
            Stop();
            throw std::runtime_error(program + " did not get ready; its output: " + seen +
                                     (errorFile.empty() ? "" : " (its standard error: " + errorFile + ")"));
        }
        seen.append(chunk, static_cast<std::size_t>(n));
    }
}

BenchProcess::~BenchProcess()
{
    Stop();
}

void BenchProcess::Stop()
{
    kill(pid_, SIGTERM);
    if (!WaitExit(pid_, std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        WaitExit(pid_, std::chrono::seconds(10));
    }
    close(stdoutFd_);
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& errorFile)
{
    try {
        const pid_t pid = Spawn(program, args, -1, errorFile);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A program ended by a signal has no exit status and gives -1 as well.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

} // namespace bench
