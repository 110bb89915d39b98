#include "serial_link.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <prinrval.h>
#include <prprf.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vexacard {
namespace {

// n of a "COMn" name, or 0 when the name is not of that form.
unsigned long ComNumber(const char* name)
{
    if (std::strlen(name) < 4 || std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(name[2])) != 'M')
        return 0;
    for (const char* p = name + 3; *p != '\0'; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return 0;
    errno = 0;
    unsigned long n = std::strtoul(name + 3, nullptr, 10);
    return errno == ERANGE ? 0 : n;
}

void SetModemLines(int fd)
{
    // A pseudo-terminal has no modem lines; the port works without them.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIC, &dtr);
    (void)ioctl(fd, TIOCMBIS, &rts);
}

int MillisecondsLeft(PRIntervalTime start, int boundMs)
{
    const PRUint32 spent = PR_IntervalToMilliseconds(static_cast<PRIntervalTime>(PR_IntervalNow() - start));
    return spent >= static_cast<PRUint32>(boundMs) ? 0 : boundMs - static_cast<int>(spent);
}

} // namespace

std::string PortPath(const char* portName)
{
    char path[300];
    if (std::strchr(portName, '/') != nullptr)
        PR_snprintf(path, sizeof path, "%s", portName);
    else if (unsigned long n = ComNumber(portName); n > 0)
        PR_snprintf(path, sizeof path, "/dev/ttyS%lu", n - 1);
    else
        PR_snprintf(path, sizeof path, "/dev/%s", portName);
    return path;
}

SerialLink::~SerialLink()
{
    Close();
}

bool SerialLink::Open(const char* portName)
{
    Close();
    if (portName == nullptr || portName[0] == '\0')
        return false;
    const std::string path = PortPath(portName);
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    // flock keeps out every other opener, root and this process included;
    // TIOCEXCL also keeps out programs that do not take the lock.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 || ioctl(fd_, TIOCEXCL) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    if (!Configure()) {
        (void)ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    SetModemLines(fd_);
    (void)tcflush(fd_, TCIOFLUSH);
    return true;
}

bool SerialLink::Configure()
{
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    if (tcgetattr(fd_, &saved_) != 0)
        return false;
    termios tio = saved_;
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Reads never block in the kernel; poll() bounds the wait.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0)
        return false;
    return tcsetattr(fd_, TCSANOW, &tio) == 0;
}

void SerialLink::Close()
{
    if (fd_ < 0)
        return;
    (void)tcsetattr(fd_, TCSANOW, &saved_);
    (void)ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

bool SerialLink::Write(const uint8_t* bytes, std::size_t length)
{
    if (fd_ < 0)
        return false;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd_, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t SerialLink::ReadAvailable(uint8_t* buffer, std::size_t capacity)
{
    std::size_t total = 0;
    while (total < capacity) {
        const ssize_t n = ::read(fd_, buffer + total, capacity - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// The kernel's input queue is flushed, and what had already been handed to
// it by then but not queued yet is read away, without waiting for more. A
// line that keeps talking is read for a bounded amount only.
void SerialLink::Discard()
{
    if (fd_ < 0)
        return;
    (void)tcflush(fd_, TCIFLUSH);
    uint8_t scratch[512];
    for (int pass = 0; pass < 32; ++pass) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
            return;
        if (ReadAvailable(scratch, sizeof scratch) == 0)
            return;
    }
}

// Waits up to the read bound for the first bytes and returns what has come
// as soon as there is something: the exchange reads again until its answer is
// whole, so waiting here for a pause after the last byte would only delay it.
std::size_t SerialLink::Read(uint8_t* buffer, std::size_t capacity)
{
    if (fd_ < 0 || buffer == nullptr || capacity == 0)
        return 0;
    const PRIntervalTime start = PR_IntervalNow();
    for (int left = kReadBoundMs; left > 0; left = MillisecondsLeft(start, kReadBoundMs)) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        if ((p.revents & POLLIN) != 0)
            if (std::size_t n = ReadAvailable(buffer, capacity); n > 0)
                return n;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // A hung-up line answers poll at once; keep the pass at its bound
            // instead of spinning.
            ::usleep(static_cast<useconds_t>(MillisecondsLeft(start, kReadBoundMs)) * 1000u);
            return 0;
        }
    }
    return 0;
}

} // namespace vexacard
