#pragma once
// The driver handle behind the opaque pointer of the C interface, and the
// parsing of the information code it is made from.
#include <array>
#include <cstdint>
#include <optional>

#include "vexacard.h"

struct DriverHandle {
    std::array<uint8_t, 11> InformationCode{};
    char PortName[256] = {};
    uint16_t SystemCode = 0;
    uint32_t AgentId = 0;
    uint16_t Sector = 0; // low byte: guest sector; high byte: second sector or 0
};

namespace vexacard {

constexpr std::size_t kInformationCodeSize = 11;
constexpr std::size_t kPortNameCapacity = 255; // NUL included

using InformationCode = std::array<uint8_t, kInformationCodeSize>;

// Reads the text in pairs of characters from the start (an odd last character
// on its own), each pair a base-16 number as strtol reads it (leading blanks
// and a sign allowed) that must use up the whole pair; its low 8 bits are one
// byte. Anything but exactly 11 bytes is refused.
std::optional<InformationCode> ParseInformationCode(const char* text);

// A new handle, or null when the information code or the port name is unusable.
DriverHandle* MakeHandle(const char* informationCode, const char* portName, int32_t sector);

inline uint8_t GuestSector(const DriverHandle& h)
{
    return static_cast<uint8_t>(h.Sector & 0xFF);
}
inline uint8_t SecondSector(const DriverHandle& h)
{
    return static_cast<uint8_t>(h.Sector >> 8);
}

} // namespace vexacard
