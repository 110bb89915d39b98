#pragma once
// What the tests of the installed server share: a run of one of our
// programs to its end with its output, a home that passes every check, and
// another user to run as where a test needs permissions to be refused.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "E2eServer.h"

namespace service {

using namespace e2e;

struct Outcome {
    int status = -1; // the wait status
    std::vector<std::string> out;
    std::string err;
    int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

inline Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const ServerHome& home, const std::vector<std::string>& env = {},
                          Clock::duration timeout = 60s)
{
    std::vector<std::string> fullEnv = {"LC_ALL=C.UTF-8"};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    const std::string errFile = home.Path("run.stderr");
    std::filesystem::remove(errFile); // each run's own
    Outcome outcome;
    {
        ChildProcess child(program, args, errFile, fullEnv);
        child.CloseInput();
        const auto status = child.WaitExit(timeout);
        if (!status)
            throw std::runtime_error(program + " did not end");
        child.WaitForLine([](const std::string&) { return false; }, 5s); // the output's end
        outcome.status = *status;
        outcome.out = child.Lines();
    }
    outcome.err = ReadFile(errFile);
    return outcome;
}

inline std::vector<std::string> Failing(const std::vector<std::string>& lines)
{
    std::vector<std::string> failing;
    for (const std::string& line : lines)
        if (line.rfind("FAIL ", 0) == 0)
            failing.push_back(line);
    return failing;
}

inline std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Option.ini for the encoder at link and port, and Client.db with its schema.
inline void WriteGoodHome(const ServerHome& home, const std::string& link, uint16_t port,
                          const LockgateConfig& config = {})
{
    LockgateServer::WriteOptions(home, config, link, port);
    const Outcome created =
        RunProgram(LockgateProgram(), {"--create-database", "--home", home.Dir().string()}, home);
    if (created.ExitCode() != 0)
        throw std::runtime_error("lockgate --create-database: " + created.err);
}

// The tests that need a permission refused run the server as this user when
// they run as root (root is refused nothing), otherwise as themselves.
inline bool RunAsOtherUser()
{
    return geteuid() == 0;
}

inline const passwd& OtherUser()
{
    static const passwd* user = getpwnam("nobody");
    if (!user)
        throw std::runtime_error("no user nobody to run as");
    return *user;
}

// Everything under dir (dir too) owned by the other user.
inline void GiveToOtherUser(const std::filesystem::path& dir)
{
    const passwd& user = OtherUser();
    if (::chown(dir.c_str(), user.pw_uid, user.pw_gid) != 0)
        throw std::runtime_error("chown " + dir.string());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (!entry.is_symlink() && ::chown(entry.path().c_str(), user.pw_uid, user.pw_gid) != 0)
            throw std::runtime_error("chown " + entry.path().string());
}

} // namespace service
