#pragma once
// What the exchange needs from the line to the encoder, so that it runs the
// same over a serial port and over memory in a test.
#include <cstddef>
#include <cstdint>

namespace vexacard {

class Transport {
public:
    virtual ~Transport() = default;
    virtual bool IsOpen() const = 0;
    // Writes the whole frame; false when the line refused it.
    virtual bool Write(const uint8_t* bytes, std::size_t length) = 0;
    // Bytes read into buffer (at most capacity), 0 when none came within the
    // read bound of the line.
    virtual std::size_t Read(uint8_t* buffer, std::size_t capacity) = 0;
    // Drops whatever has arrived and not been read yet, so that bytes meant
    // for an earlier request are not taken for the answer to the next one.
    virtual void Discard() = 0;
};

} // namespace vexacard
