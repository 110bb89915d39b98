/*
 * Translates between the bytes on the line and Frame values. FrameReader is the only part with
 * state: Feed appends whatever arrived, and Next cuts out one checked frame at a time, so it has
 * to be called until it returns nullopt to drain the buffer. HeaderOf and ParseRequest then read
 * the fields at fixed offsets, and EncodeAnswer builds the reverse direction with the same
 * checksum and trailer constants.
 */
#include "EncoderFrame.h"

#include <algorithm>

namespace encodersim {

namespace {

constexpr std::size_t kFixedBody = 9; // flags, sector, key, block count
constexpr uint8_t kTrailer0 = 0x55;
constexpr uint8_t kTrailer1 = 0xDD;

// Needs at least two bytes; the minimum length enforced in Next guarantees 14.
bool TrailerAccepted(const uint8_t* frame, std::size_t size)
{
    const uint8_t t0 = frame[size - 2];
    const uint8_t t1 = frame[size - 1];
    if (t0 == kTrailer0 && t1 == kTrailer1)
        return true;
    const uint16_t crc = Crc16Modbus(frame, size - 2);
    return t0 == (crc & 0xFF) && t1 == (crc >> 8);
}

} // namespace

// Works on the low bit first, hence the right shift and the reversed polynomial 0xA001. Zero bytes
// give 0xFFFF.
uint16_t Crc16Modbus(const uint8_t* data, std::size_t size)
{
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<uint16_t>(crc ^ data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

void FrameReader::Feed(const uint8_t* data, std::size_t size)
{
    buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<std::vector<uint8_t>> FrameReader::Next()
{
    // Each pass either returns or drops at least one byte, so the loop ends.
    for (;;) {
        const std::size_t size = buffer_.size();
        std::size_t start = 0;
        while (start + 1 < size && !(buffer_[start] == kHeaderByte && buffer_[start + 1] == kHeaderByte))
            ++start;
        if (start + 1 >= size) // no header; a last 0x5D may be the first half of one
            start = size > 0 && buffer_[size - 1] == kHeaderByte ? size - 1 : size;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
        if (buffer_.size() < 3)
            return std::nullopt;
        // The five extra bytes are two header bytes, the length byte and two trailer bytes: L = 9
        // makes a 14-byte frame.
        const std::size_t total = std::size_t{buffer_[2]} + 5;
        if (buffer_[2] < kFixedBody) {
            buffer_.erase(buffer_.begin()); // cannot be a frame: look for a later header
            continue;
        }
        // The bytes stay buffered, so a later Feed can complete the frame.
        if (buffer_.size() < total)
            return std::nullopt;
        if (!TrailerAccepted(buffer_.data(), total)) {
            // Only one byte goes, because a real frame may start inside the rejected span, even at
            // the second 5D.
            buffer_.erase(buffer_.begin());
            continue;
        }
        std::vector<uint8_t> frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        return frame;
    }
}

// Drops just the first byte, which breaks the header; the rest stays for Next to search, so
// HasPartial may still be true afterwards.
void FrameReader::AbandonPartial()
{
    if (!buffer_.empty())
        buffer_.erase(buffer_.begin());
}

// Does not look at the entries, so it also works for a frame ParseRequest rejects. Under 11 bytes
// the default header is returned.
Frame HeaderOf(const std::vector<uint8_t>& frame)
{
    Frame header;
    if (frame.size() >= 11) {
        header.flags = frame[3];
        header.sector = frame[4];
        std::copy(frame.begin() + 5, frame.begin() + 11, header.key.begin());
    }
    return header;
}

std::optional<Frame> ParseRequest(const std::vector<uint8_t>& frame)
{
    if (frame.size() < kFixedBody + 5)
        return std::nullopt;
    Frame request = HeaderOf(frame);
    const std::size_t count = frame[11];
    const bool withData = !request.IsRead();
    const std::size_t entrySize = withData ? 17 : 1;
    const std::size_t bodyEnd = frame.size() - 2;
    // Entries must end exactly at the trailer: a read of two blocks is 12 + 2 + 2 = 16 bytes, a
    // write of one is 12 + 17 + 2 = 31. Count 255 is reserved for failure.
    if (count == kFailedCount || 12 + count * entrySize != bodyEnd)
        return std::nullopt;
    for (std::size_t i = 0, at = 12; i < count; ++i, at += entrySize) {
        Entry entry;
        entry.blockNo = frame[at];
        entry.hasData = withData;
        if (withData)
            std::copy(frame.begin() + static_cast<std::ptrdiff_t>(at + 1),
                      frame.begin() + static_cast<std::ptrdiff_t>(at + 17), entry.data.begin());
        request.entries.push_back(entry);
    }
    return request;
}

std::optional<std::vector<uint8_t>> EncodeAnswer(const Frame& answer, Trailer trailer)
{
    std::vector<uint8_t> bytes{kHeaderByte, kHeaderByte, 0, answer.flags, answer.sector};
    bytes.insert(bytes.end(), answer.key.begin(), answer.key.end());
    if (answer.failed) {
        bytes.push_back(kFailedCount);
    } else {
        bytes.push_back(static_cast<uint8_t>(answer.entries.size()));
        for (const Entry& entry : answer.entries) {
            bytes.push_back(entry.blockNo);
            if (entry.hasData)
                bytes.insert(bytes.end(), entry.data.begin(), entry.data.end());
        }
    }
    const std::size_t length = bytes.size() - 3;
    // Fourteen entries with data fit (9 + 14 * 17 = 247), fifteen do not. This also rejects counts
    // the cast above would have wrapped.
    if (length > 255 || (!answer.failed && answer.entries.size() >= kFailedCount))
        return std::nullopt;
    // Must be set before the checksum is computed, since the checksum covers the length byte.
    bytes[2] = static_cast<uint8_t>(length);
    const uint16_t crc = Crc16Modbus(bytes.data(), bytes.size());
    switch (trailer) {
    case Trailer::Fixed:
        bytes.insert(bytes.end(), {kTrailer0, kTrailer1});
        break;
    case Trailer::Crc:
        bytes.insert(bytes.end(), {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)});
        break;
    // If the flipped checksum happens to be 55 DD, as with a CRC of 54 DD, the high byte becomes
    // 00 so that the fixed trailer is not hit by chance.
    case Trailer::Damaged: {
        // Neither the fixed trailer nor the checksum: flip the checksum's low byte.
        const uint8_t low = static_cast<uint8_t>((crc & 0xFF) ^ 0x01);
        const uint8_t high = static_cast<uint8_t>(crc >> 8);
        bytes.insert(bytes.end(), {low, low == kTrailer0 && high == kTrailer1 ? uint8_t{0x00} : high});
        break;
    }
    }
    return bytes;
}

} // namespace encodersim
