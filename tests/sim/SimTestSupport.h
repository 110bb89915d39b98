#pragma once
// What the encoder simulator tests share: a scratch directory, a client on
// the pty link that speaks raw bytes, and waiting on a condition.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "Wait.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Bytes joined from pieces, so that expected frames read as their fields.
Bytes Cat(std::initializer_list<Bytes> pieces);
Bytes Repeat(uint8_t value, std::size_t count);

constexpr uint8_t kSectorKey[6] = {0x4C, 0x47, 0x5A, 0x31, 0x9E, 0x27};
Bytes SectorKey();
Bytes TransportKey();

using testsupport::TTempDir;
using testsupport::WaitFor;

// The driver's side of the line, opened through the link in raw mode.
class LinkClient {
public:
    explicit LinkClient(const std::string& linkPath);
    ~LinkClient();
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;

    void Write(const Bytes& bytes);
    // Everything that arrives until `count` bytes are in or the deadline passes.
    Bytes ReadCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The first whole frame as its length byte announces it, with whatever
    // came before it in `before`; nullopt at the deadline.
    std::optional<Bytes> ReadFrame(Bytes* before = nullptr,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The sizes of the reads that brought the bytes of the last ReadFrame.
    const std::vector<std::size_t>& ReadSizes() const { return readSizes_; }

private:
    bool ReadSome(Clock::time_point deadline);

    int fd_ = -1;
    Bytes pending_;
    std::vector<std::size_t> readSizes_;
};

std::string Hex(const Bytes& bytes);
Bytes ReadFileBytes(const std::string& path);

} // namespace simtest
