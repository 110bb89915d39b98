#pragma once
// The encoder's serial port: opened exclusively for one card operation,
// 115200 8N1 raw without flow control.
#include <cstddef>
#include <string>
#include <termios.h>

#include "transport.h"

namespace vexacard {

// The device path of a port name: a name with "/" is a path as it stands,
// "COMn" (any case, n > 0) is /dev/ttyS(n-1), anything else lies under /dev/.
std::string PortPath(const char* portName);

class SerialLink final : public Transport {
public:
    // Reads wait at most this long when nothing arrives.
    static constexpr int kReadBoundMs = 50;

    SerialLink() = default;
    ~SerialLink() override;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Fails at once when the port is missing, held by another opener or
    // refuses the line settings.
    bool Open(const char* portName);
    void Close();

    bool IsOpen() const override { return fd_ >= 0; }
    bool Write(const uint8_t* bytes, std::size_t length) override;
    std::size_t Read(uint8_t* buffer, std::size_t capacity) override;
    void Discard() override;

private:
    bool Configure();
    std::size_t ReadAvailable(uint8_t* buffer, std::size_t capacity);

    int fd_ = -1;
    termios saved_{};
};

} // namespace vexacard
