#pragma once
// Conversion between frames and the bytes on the serial line.
#include <cstddef>
#include <cstdint>

#include "frame.h"

namespace vexacard {

constexpr uint8_t kHeaderByte = 0x5D;
constexpr std::size_t kMaxRequestBlocks = 5;
constexpr std::size_t kMaxAnswerBlocks = 4;

// CRC-16/MODBUS: polynomial 0xA001 reflected, initial value 0xFFFF.
uint16_t Crc16Modbus(const uint8_t* bytes, std::size_t length);

class Codec {
public:
    virtual ~Codec() = default;
    // Bytes consumed from the front of bytes, 0 when more are needed.
    virtual std::size_t Decode(SPCarderFrame& frame, const uint8_t* bytes, std::size_t length) const = 0;
    // Length of the encoded request, 0 when nothing was written.
    virtual std::size_t Encode(const SPCarderFrame& frame, uint8_t* buffer, std::size_t capacity) const = 0;
    virtual bool HasHeader(const uint8_t* bytes, std::size_t length) const = 0;
};

class VexaCodec final : public Codec {
public:
    std::size_t Decode(SPCarderFrame& frame, const uint8_t* bytes, std::size_t length) const override;
    std::size_t Encode(const SPCarderFrame& frame, uint8_t* buffer, std::size_t capacity) const override;
    bool HasHeader(const uint8_t* bytes, std::size_t length) const override;
};

} // namespace vexacard
