#pragma once
// The encoder's side of the frame format: finding request frames in the
// bytes that arrive, reading their fields, and writing answers.
//
//   5D 5D | L | flags | sector | key x6 | n | n entries | trailer x2
//
// L counts the bytes from the flags to the end of the entries; the trailer is
// 55 DD or the CRC-16/MODBUS of everything before it, low byte first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace encodersim {

constexpr uint8_t kHeaderByte = 0x5D;
constexpr uint8_t kReadFlag = 0x80;
constexpr uint8_t kFlagsBase = 0x60;
constexpr uint8_t kDeviceSector = 99;
constexpr uint8_t kFailedCount = 255;

uint16_t Crc16Modbus(const uint8_t* data, std::size_t size);

struct Entry {
    uint8_t blockNo = 0;
    bool hasData = false;
    std::array<uint8_t, 16> data{};
};

// One frame's fields, request or answer alike.
struct Frame {
    uint8_t flags = kFlagsBase;
    uint8_t sector = 0;
    std::array<uint8_t, 6> key{};
    bool failed = false; // block count 255, no entries
    std::vector<Entry> entries;

    bool IsRead() const { return (flags & kReadFlag) != 0; }
};

// Collects the bytes from the line and hands out complete frames whose
// trailer checks. Bytes before a header are dropped; a frame with a bad
// trailer is skipped by moving past its header.
class FrameReader {
public:
    void Feed(const uint8_t* data, std::size_t size);
    std::optional<std::vector<uint8_t>> Next();
    // True while the start of a frame waits for the rest of it.
    bool HasPartial() const { return !buffer_.empty(); }
    // Gives up on a partial frame (its sender went quiet); later bytes are searched afresh.
    void AbandonPartial();

private:
    std::vector<uint8_t> buffer_;
};

// The header fields of a complete frame (flags, sector, key), no entries.
Frame HeaderOf(const std::vector<uint8_t>& frame);

// The fields of a request frame (entries carry data unless it is a read);
// nullopt when the entries do not fill the body exactly as the length says.
std::optional<Frame> ParseRequest(const std::vector<uint8_t>& frame);

enum class Trailer { Fixed, Crc, Damaged };

// The bytes of an answer. Entries are written with their data when they have
// any; nullopt when the answer would not fit the one-byte length.
std::optional<std::vector<uint8_t>> EncodeAnswer(const Frame& answer, Trailer trailer);

} // namespace encodersim
