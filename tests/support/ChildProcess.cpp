/*
 * Runs a program with its input and output on pipes and lets a test wait for its lines or for its
 * end. The constructor spawns the process and starts a thread in ReadOutput(), which cuts the
 * output into lines_ and wakes WaitForLine(). Those lines and outputEnded_ are shared under
 * mutex_, whereas status_ and the descriptors have no lock, so the calls that write, signal or
 * wait belong on one thread. Signal() and Stop() end in WaitExit(), which collects the exit status
 * once and keeps it in status_.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// Inherited entries are dropped when an extra one has the same name, compared up to the equals
// sign. An extra "PATH=/x" replaces "PATH=/usr/bin" but leaves "PATH_INFO=a" alone.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& x : extra)
            overridden = overridden || x.substr(0, x.find('=')) == name;
        if (!overridden)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into the given strings, so these must outlive the result and stay unchanged
// while it is used. The closing null is how posix_spawn finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& t : texts)
        result.push_back(t.data());
    result.push_back(nullptr);
    return result;
}

// Gives a descriptor that becomes readable when the process ends, or -1 if the system offers none,
// in which case WaitExit() checks at short intervals.
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stderrFile, const std::vector<std::string>& extraEnv)
{
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copies made by dup2
    // below stay open. Otherwise the child would hold the write end of its own input and never see
    // it close.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), program);
    std::vector<std::string> env = MergedEnvironment(extraEnv);
    auto argp = Pointers(argv);
    auto envp = Pointers(env);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept out[1], the reader would never reach the
    // end of the output.
    close(in[0]);
    close(out[1]);
    // posix_spawn returns its error code directly, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    stdinFd_ = in[1];
    pidFd_ = OpenPidFd(pid_);
    // The thread starts last, when nothing after it can throw, and takes over out[0], which
    // ReadOutput() closes.
    reader_ = std::thread([this, fd = out[0]] { ReadOutput(fd); });
}

ChildProcess::~ChildProcess()
{
    // The process is stopped before the join because the reader ends only once the write end of
    // the output pipe is closed.
    if (!status_)
        Stop();
    if (stdinFd_ >= 0)
        close(stdinFd_);
    if (reader_.joinable())
        reader_.join();
    if (pidFd_ >= 0)
        close(pidFd_);
}

void ChildProcess::ReadOutput(int fd)
{
    // Holds the unfinished line between reads. If "ab\ncd" arrives, "ab" is published at once and
    // "cd" waits for its newline or the end of the output.
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            changed_.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty())
        lines_.push_back(pending);
    // Set under the same lock as the last unterminated line, so a waiter cannot see the end
    // without also seeing that line.
    outputEnded_ = true;
    changed_.notify_all();
}

// The predicate runs with mutex_ held, so it must not call Lines() or LineCount(), which would
// lock it again. To look only at output that follows a command, take LineCount() before sending it
// and pass that as `from`.
std::optional<std::string> ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& pred,
                                                     Clock::duration timeout, std::size_t from)
{
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    std::size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next)
            if (pred(lines_[next]))
                return lines_[next];
        // Checked after the scan, so lines that came just before the end are still tested.
        if (outputEnded_)
            return std::nullopt;
        // Lines that arrived as the time ran out get one more scan before the wait is given up.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size())
            return std::nullopt;
    }
}

std::vector<std::string> ChildProcess::Lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t ChildProcess::LineCount() const
{
    std::lock_guard lock(mutex_);
    return lines_.size();
}

// Carries on after short writes and interruptions. After CloseInput() the descriptor is -1, so
// writing any text throws.
void ChildProcess::Write(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(stdinFd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot write to the standard input of pid " + std::to_string(pid_));
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::CloseInput()
{
    if (stdinFd_ >= 0)
        close(stdinFd_);
    // The -1 keeps a second call and the destructor from closing a descriptor number that may by
    // then belong to something else.
    stdinFd_ = -1;
}

std::optional<int> ChildProcess::WaitExit(Clock::duration timeout)
{
    // A process can be collected only once, so later calls answer from the stored status.
    if (status_)
        return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // The check comes before the deadline test, so a timeout of zero still notices a process
        // that has already ended.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            return status_;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        if (pidFd_ >= 0) {
            // This only wakes the loop when the process ends; the waitpid at the top then collects
            // the status.
            pollfd p{pidFd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        } else {
            // Without pidfd (an old kernel), the exit is noticed at this pace.
            pollfd none{};
            poll(&none, 0, 5);
        }
    }
}

std::optional<int> ChildProcess::Signal(int sig, Clock::duration timeout)
{
    // Once the process is collected its pid may be given to another one, so no signal is sent
    // after that.
    if (status_)
        return status_;
    kill(pid_, sig);
    return WaitExit(timeout);
}

int ChildProcess::Stop(Clock::duration timeout)
{
    if (auto status = Signal(SIGTERM, timeout))
        return *status;
    // SIGKILL cannot be caught or ignored. If the process ended just after the first wait, its pid
    // is still held for it, and this call merely collects the status.
    return *Signal(SIGKILL, 10s);
}

// Takes the raw status from waitpid, not an exit code: on Linux 256 reads as "exited with 1" and 9
// as "killed by signal 9".
std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace testsupport
