#pragma once
// Builders of encoder answer frames for the driver tests.
#include <cstdint>
#include <vector>

#include "codec.h"
#include "frame.h"

namespace vexacard::test {

using Bytes = std::vector<uint8_t>;

struct AnswerBlock {
    uint8_t blockNo = 0;
    BlockData data{};
};

// Fixed is the pair 55 DD, Crc the checksum of all bytes before it, and Damaged is one byte off
// the fixed pair.
enum class Trailer { Fixed, Crc, Damaged };

// An answer as the encoder sends it. Entries carry data when withData is set.
inline Bytes MakeAnswer(bool readMode, uint8_t sector, const std::vector<AnswerBlock>& blocks, bool withData,
                        Trailer trailer = Trailer::Fixed, int countOverride = -1)
{
    // A countOverride of 0 or more replaces the real count, so a frame can announce more or fewer
    // blocks than it carries.
    Bytes f = {
        0x5D,   0x5D,
        0,      static_cast<uint8_t>(readMode ? 0x80 : 0x00),
        sector, 1,
        2,      3,
        4,      5,
        6,      static_cast<uint8_t>(countOverride >= 0 ? countOverride : static_cast<int>(blocks.size()))};
    for (const auto& b : blocks) {
        f.push_back(b.blockNo);
        if (withData)
            f.insert(f.end(), b.data.begin(), b.data.end());
    }
    // Counts the bytes between itself and the trailer: three data blocks give 12 + 3 * 17 = 63
    // bytes, so 60. It must be set before the checksum, which covers it.
    f[2] = static_cast<uint8_t>(f.size() - 3);
    const uint16_t crc = Crc16Modbus(f.data(), f.size());
    switch (trailer) {
    case Trailer::Fixed:
        f.insert(f.end(), {0x55, 0xDD});
        break;
    case Trailer::Crc:
        // The checksum travels low byte first.
        f.insert(f.end(), {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)});
        break;
    case Trailer::Damaged:
        f.insert(f.end(), {0x55, 0xDE});
        break;
    }
    return f;
}

inline BlockData Filled(uint8_t first)
{
    BlockData d{};
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(first + i);
    return d;
}

// The read answer for blocks 0, 1 and 2 (65 bytes).
inline Bytes ThreeBlockReadAnswer(Trailer trailer = Trailer::Fixed)
{
    return MakeAnswer(true, 1, {{0, Filled(0x10)}, {1, Filled(0x20)}, {2, Filled(0x30)}}, true, trailer);
}

// The serial-number query with the transport key, as the driver writes it
// before the first request after a time-out (31 bytes).
inline Bytes SerialQueryMarker()
{
    Bytes b = {0x5D, 0x5D, 0x1A, 0x60, 0x63, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x07, 0x00};
    b.resize(b.size() + 14, 0x00);
    b.insert(b.end(), {0x55, 0xDD});
    return b;
}

} // namespace vexacard::test
