/*
 * Opens a pseudo-terminal pair for the simulated serial port and manages the symbolic link through
 * which others find its slave side. The constructor opens and unlocks the master, then opens the
 * slave and makes it raw. PublishLink puts a link in place by renaming, and RemoveLinkIfOurs takes
 * it away only while it still names the same target.
 */
#include "Pty.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace encodersim {

namespace {

[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string ReadLink(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the length it returns bounds the string. A path that is
    // missing or is not a link gives an empty string instead of an error.
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

} // namespace

Pty::Pty()
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        Fail("cannot open a pseudo-terminal");
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand, and errno is kept for Fail across that close.
        const int err = errno;
        ::close(master_);
        errno = err;
        Fail("cannot unlock the pseudo-terminal");
    }
    slaveName_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
        const int err = errno;
        if (slave_ >= 0)
            ::close(slave_);
        ::close(master_);
        errno = err;
        Fail("cannot open " + slaveName_);
    }
    // Raw both ways: no byte of a frame may be translated, echoed or eaten.
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty()
{
    ::close(slave_);
    ::close(master_);
}

void PublishLink(const std::string& target, const std::string& linkPath)
{
    struct stat st {};
    // lstat looks at the link itself, so a dangling link still counts as a link and may be
    // replaced.
    if (::lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        throw std::runtime_error(linkPath + " exists and is not a symbolic link; not replacing it");
    // The process id and this counter keep temporary names apart between processes and between
    // calls.
    static std::atomic<unsigned> counter{0};
    const std::string temp =
        linkPath + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    if (::symlink(target.c_str(), temp.c_str()) != 0)
        Fail("cannot make the link " + temp);
    if (::rename(temp.c_str(), linkPath.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        Fail("cannot publish the link " + linkPath);
    }
}

void RemoveLinkIfOurs(const std::string& target, const std::string& linkPath)
{
    if (ReadLink(linkPath) == target)
        ::unlink(linkPath.c_str());
}

} // namespace encodersim
