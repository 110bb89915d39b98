#pragma once
// Hexadecimal text as installers type it and as the driver reads it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace encodersim {

// Exactly 2·N hexadecimal digits, nothing else; nullopt otherwise.
std::optional<std::vector<uint8_t>> ParseHexExact(const std::string& text, std::size_t byteCount);

// An information code read the way the driver reads it: cut into pairs from
// the start (an odd last digit stands alone), each pair consumed completely by
// strtol base 16 and cut to 8 bits; it must give exactly 11 bytes.
std::optional<std::array<uint8_t, 11>> ParseInformationCode(const std::string& text);

// The agent id the driver derives from an information code.
uint32_t AgentIdOf(const std::array<uint8_t, 11>& code);
// The system code the driver writes into every guest card.
uint16_t SystemCodeOf(const std::array<uint8_t, 11>& code);

// Upper-case hex, bytes separated by `separator` (none when empty).
std::string FormatHex(const uint8_t* bytes, std::size_t count, const std::string& separator = " ");

} // namespace encodersim
