/*
 * Builds byte strings for expected frames and drives the encoder's line as a raw, non-blocking
 * client. Incoming bytes go through ReadSome() into pending_, and ReadCount() and ReadFrame() take
 * what they need from its front. Bytes beyond that stay there for the next call, so the two can be
 * mixed without losing data. Waiting is done by poll against a deadline that each public read sets
 * once and keeps through all its retries.
 */
#include "SimTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace simtest {

Bytes Cat(std::initializer_list<Bytes> pieces)
{
    Bytes all;
    for (const Bytes& piece : pieces)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

Bytes Repeat(uint8_t value, std::size_t count)
{
    // The parentheses matter: braces would make a two-byte vector of count and value.
    return Bytes(count, value);
}

Bytes SectorKey()
{
    return Bytes(std::begin(kSectorKey), std::end(kSectorKey));
}

Bytes TransportKey()
{
    return Repeat(0xFF, 6);
}

LinkClient::LinkClient(const std::string& linkPath)
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_NONBLOCK leaves
    // all waiting to poll.
    fd_ = ::open(linkPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + linkPath);
    // Raw mode stops the terminal layer from echoing, translating line ends or acting on control
    // characters, any of which would alter binary frames.
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
    // As the driver does: whatever an earlier user of the port left unread is dropped.
    ::tcflush(fd_, TCIOFLUSH);
}

LinkClient::~LinkClient()
{
    ::close(fd_);
}

// Repeats after a short write until all bytes are out. The descriptor does not block, so a line
// that can take nothing more raises the exception at once.
void LinkClient::Write(const Bytes& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0)
            throw std::runtime_error("write to the link failed");
        done += static_cast<std::size_t>(n);
    }
}

// True means that the caller may try again, not that bytes arrived; false means that the deadline
// has passed. Callers therefore recheck pending_ after each call.
bool LinkClient::ReadSome(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll that ends without an event, for instance when a signal interrupts it, only stops the
    // caller if no time is left.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0)
        return Clock::now() < deadline;
    uint8_t chunk[512];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
        pending_.insert(pending_.end(), chunk, chunk + n);
        readSizes_.push_back(static_cast<std::size_t>(n));
    }
    return true;
}

Bytes LinkClient::ReadCount(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (pending_.size() < count && ReadSome(deadline)) {
    }
    // At the deadline fewer bytes than asked for may be here, so the result can be short or empty,
    // and callers have to check its size.
    const std::size_t take = std::min(count, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    return out;
}

std::optional<Bytes> LinkClient::ReadFrame(Bytes* before, std::chrono::milliseconds timeout)
{
    // Sizes are collected afresh for each call. A frame that already lay whole in pending_ leaves
    // the list empty.
    readSizes_.clear();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t start = 0;
        // Without a header the scan stops on the last byte. It stays in pending_, since it may be
        // the first half of a header still to come.
        while (start + 1 < pending_.size() && !(pending_[start] == 0x5D && pending_[start + 1] == 0x5D))
            ++start;
        // The 5 stands for two header bytes, the length byte and two trailer bytes: a length of 26
        // means 31 bytes from the header on. The trailer's value is not checked here.
        if (start + 2 < pending_.size() && pending_.size() >= start + pending_[start + 2] + 5u) {
            const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(start);
            const auto to = from + pending_[start + 2] + 5;
            if (before != nullptr)
                before->assign(pending_.begin(), from);
            Bytes frame(from, to);
            // Whatever preceded the frame is dropped along with it, so a caller that cares about
            // those bytes must pass `before`.
            pending_.erase(pending_.begin(), to);
            return frame;
        }
        if (!ReadSome(deadline))
            return std::nullopt;
    }
}

std::string Hex(const Bytes& bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        char digits[4];
        // Each byte takes two digits and a space, plus the terminating zero: 5D 05 becomes "5D 05
        // " with a space at the end.
        std::snprintf(digits, sizeof digits, "%02X ", b);
        text += digits;
    }
    return text;
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace simtest
