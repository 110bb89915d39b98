/*
 * Turns request frames into bytes for the encoder and received bytes back into frames. A frame is
 * two header bytes, a body length, the body and two trailer bytes, so its total size is the body
 * length plus 5. Encode and Decode share these offsets, and Decode also accepts a CRC as the
 * trailer. Both report a byte count, while Decode tells through Valid whether the frame can be
 * used.
 */
#include "codec.h"

#include <algorithm>
#include <cstring>

namespace vexacard {
namespace {

constexpr uint8_t kTrailer0 = 0x55;
constexpr uint8_t kTrailer1 = 0xDD;
constexpr uint8_t kReadFlag = 0x80;
constexpr uint8_t kRequestFlags = 0x60;
constexpr std::size_t kFixedBody = 9;   // flags, sector, key, block count
// Two header bytes, the length byte and the nine fixed body bytes come before it.
constexpr std::size_t kFirstEntry = 12; // offset of the first block entry
constexpr uint8_t kNoBlocks = 255;

// Accepts either the fixed pair or a CRC, low byte first, over header, length and body. The caller
// must already hold bodyLength + 5 bytes.
bool TrailerAccepted(const uint8_t* bytes, std::size_t bodyLength)
{
    const uint8_t* trailer = bytes + bodyLength + 3;
    if (trailer[0] == kTrailer0 && trailer[1] == kTrailer1)
        return true;
    const uint16_t crc = Crc16Modbus(bytes, bodyLength + 3);
    return trailer[0] == (crc & 0xFF) && trailer[1] == (crc >> 8);
}

// Reads the entries announced by the block count, never past the body the
// length byte announced: a count larger than the body is cut to what fits.
void DecodeBlocks(SPCarderFrame& frame, const uint8_t* bytes, std::size_t bodyEnd)
{
    const uint8_t count = bytes[11];
    // This count is an error mark: no entries are read, yet Decode still sets Valid, so BlockError
    // needs its own check.
    if (count == kNoBlocks) {
        frame.BlockError = true;
        return;
    }
    const bool withData = frame.ReadMode || frame.SectorNo == kDeviceSector;
    const std::size_t entrySize = withData ? 17 : 1;
    std::size_t offset = kFirstEntry;
    const std::size_t wanted = std::min<std::size_t>(count, kMaxAnswerBlocks);
    // A body of 60 ends at offset 63 and holds data entries at 12, 29 and 46; a fourth would reach
    // 80 and is not read.
    for (std::size_t i = 0; i < wanted && offset + entrySize <= bodyEnd; ++i, offset += entrySize) {
        FrameBlock block;
        block.BlockNo = bytes[offset];
        if (withData)
            std::memcpy(block.Data.data(), bytes + offset + 1, block.Data.size());
        frame.Blocks.push_back(block);
    }
}

} // namespace

// Works bit by bit, lowest bit first, from a start value of 0xFFFF.
uint16_t Crc16Modbus(const uint8_t* bytes, std::size_t length)
{
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool VexaCodec::HasHeader(const uint8_t* bytes, std::size_t length) const
{
    return bytes != nullptr && length >= 2 && bytes[0] == kHeaderByte && bytes[1] == kHeaderByte;
}

// Returns the bytes written, or 0 with the buffer untouched if the frame is not valid or does not
// fit. Blocks beyond kMaxRequestBlocks are left out. Reading three blocks takes 9 + 3 + 5 = 17
// bytes, writing one takes 9 + 17 + 5 = 31.
std::size_t VexaCodec::Encode(const SPCarderFrame& frame, uint8_t* buffer, std::size_t capacity) const
{
    if (buffer == nullptr || !frame.Valid)
        return 0;
    const std::size_t count = std::min(frame.Blocks.size(), kMaxRequestBlocks);
    const std::size_t entrySize = frame.ReadMode ? 1 : 17;
    const std::size_t body = kFixedBody + count * entrySize;
    if (body + 5 > capacity)
        return 0;
    buffer[0] = kHeaderByte;
    buffer[1] = kHeaderByte;
    buffer[2] = static_cast<uint8_t>(body);
    buffer[3] = static_cast<uint8_t>(frame.ReadMode ? (kRequestFlags | kReadFlag) : kRequestFlags);
    buffer[4] = static_cast<uint8_t>(frame.SectorNo & 0xFF);
    std::memcpy(buffer + 5, frame.Key.data(), frame.Key.size());
    buffer[11] = static_cast<uint8_t>(count);
    std::size_t offset = kFirstEntry;
    for (std::size_t i = 0; i < count; ++i) {
        buffer[offset++] = static_cast<uint8_t>(frame.Blocks[i].BlockNo & 0xFF);
        if (!frame.ReadMode) {
            std::memcpy(buffer + offset, frame.Blocks[i].Data.data(), 16);
            offset += 16;
        }
    }
    buffer[offset] = kTrailer0;
    buffer[offset + 1] = kTrailer1;
    return body + 5;
}

// Returns how many bytes the caller can drop: 0 means more are needed, 2 that no header stands at
// the front, otherwise a whole frame, good or damaged.
std::size_t VexaCodec::Decode(SPCarderFrame& frame, const uint8_t* bytes, std::size_t length) const
{
    frame.Valid = false;
    frame.BlockError = false;
    if (bytes == nullptr || length < 2)
        return 0;
    if (!HasHeader(bytes, length))
        return 2;
    if (length < 3)
        return 0;
    const std::size_t body = bytes[2];
    const std::size_t total = body + 5;
    if (length < total)
        return 0;
    // A body shorter than its fixed part cannot hold a block count; such a
    // frame is consumed as damaged rather than read beyond its end.
    if (body < kFixedBody || !TrailerAccepted(bytes, body))
        return total;
    // Fields are overwritten only once the trailer is accepted, so after any earlier return they
    // still hold their previous contents.
    frame.ReadMode = (bytes[3] & kReadFlag) != 0;
    frame.SectorNo = bytes[4];
    std::memcpy(frame.Key.data(), bytes + 5, frame.Key.size());
    frame.Blocks.clear();
    DecodeBlocks(frame, bytes, body + 3);
    frame.Valid = true;
    return total;
}

} // namespace vexacard
