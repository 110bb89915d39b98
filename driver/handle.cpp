/*
 * Parses the information code text into its eleven bytes and builds a driver handle from them, the
 * port name and the sector selector. Parsing and the port name check come before the allocation,
 * so a refused argument leaves nothing to free.
 */
#include "handle.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vexacard {
namespace {

// One pair (or a single last character) as a byte, or nothing when strtol
// would leave part of it unread.
std::optional<uint8_t> ParsePair(const char* pair, std::size_t length)
{
    char piece[3] = {pair[0], length > 1 ? pair[1] : '\0', '\0'};
    char* end = nullptr;
    long value = std::strtol(piece, &end, 16);
    // For "0x" strtol reads only the 0, so one character of two is used and the pair is refused.
    if (end == piece || static_cast<std::size_t>(end - piece) != length)
        return std::nullopt;
    return static_cast<uint8_t>(static_cast<unsigned long>(value) & 0xFF);
}

} // namespace

std::optional<InformationCode> ParseInformationCode(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    const std::size_t length = std::strlen(text);
    // Lengths 21 and 22 both pass; at 21 the last round finds 21 < 21 false and parses a single
    // character.
    if (length == 0 || (length + 1) / 2 != kInformationCodeSize)
        return std::nullopt;
    InformationCode code{};
    for (std::size_t i = 0; i < kInformationCodeSize; ++i) {
        const std::size_t pairLength = (2 * i + 1 < length) ? 2 : 1;
        auto byte = ParsePair(text + 2 * i, pairLength);
        if (!byte)
            return std::nullopt;
        code[i] = *byte;
    }
    return code;
}

DriverHandle* MakeHandle(const char* informationCode, const char* portName, int32_t sector)
{
    auto code = ParseInformationCode(informationCode);
    if (!code || portName == nullptr || portName[0] == '\0')
        return nullptr;
    auto* handle = new (std::nothrow) DriverHandle;
    if (handle == nullptr)
        return nullptr;
    const InformationCode& b = *code;
    handle->InformationCode = b;
    std::strncpy(handle->PortName, portName, kPortNameCapacity - 1);
    handle->PortName[kPortNameCapacity - 1] = '\0';
    // The code 0102030405060708090A0B gives 0x070A here and the agent id 0x0B090308 below.
    handle->SystemCode = static_cast<uint16_t>((b[6] << 8) | b[9]);
    handle->AgentId = static_cast<uint32_t>(b[7]) | (static_cast<uint32_t>(b[2]) << 8) |
                      (static_cast<uint32_t>(b[8]) << 16) | (static_cast<uint32_t>(b[10]) << 24);
    // A selector of 0x0201 means guest sector 1 and second sector 2; higher bits are dropped.
    handle->Sector = static_cast<uint16_t>(static_cast<uint32_t>(sector) & 0xFFFF);
    return handle;
}

} // namespace vexacard
