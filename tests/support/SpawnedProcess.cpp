/*
 * Starts a child in the constructor and then signals, polls and reaps it through pid_ and exited_.
 * Once Wait has collected the child, exited_ stops Signal and the destructor from using the pid,
 * which the system may have given to another process. Out and Err read the files afresh, so while
 * the child runs they may return only part of its output.
 */
#include "SpawnedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string_view>

#include "TempDir.h"
#include "Wait.h"

extern char** environ;

namespace testsupport {

namespace {

// The '=' must follow the name at once: for PATH, "PATH=/bin" matches and "PATHEXT=x" does not.
// The size test comes first to keep the index in range.
bool Named(std::string_view entry, const std::string& name)
{
    return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

} // namespace

SpawnedProcess::SpawnedProcess(const std::string& folder, const std::string& program,
                               std::vector<std::string> args, const std::vector<std::string>& withoutEnv)
    : out_(folder + "/out.txt"), err_(folder + "/err.txt")
{
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        bool dropped = false;
        for (const auto& name : withoutEnv)
            dropped = dropped || Named(*e, name);
        if (!dropped)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    // Inserted before any pointer is taken, because the insertion can move the strings and leave
    // earlier data() pointers dangling.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The program is taken as a path, without a PATH search. After a failure pid_ is set to -1, on
    // which Started and the other methods rely.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

SpawnedProcess::~SpawnedProcess()
{
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void SpawnedProcess::Signal(int signal) const
{
    if (pid_ > 0 && !exited_)
        ::kill(pid_, signal);
}

int SpawnedProcess::Wait(int timeoutSeconds)
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so the polling goes on until it
    // returns the pid.
    const bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                               std::chrono::seconds(timeoutSeconds));
    exited_ = exited_ || ended;
    // A child ended by a signal counts as exited but still gives -1, as a timeout does.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SpawnedProcess::Out() const
{
    return ReadFileBytes(out_);
}

std::string SpawnedProcess::Err() const
{
    return ReadFileBytes(err_);
}

} // namespace testsupport
