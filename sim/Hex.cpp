/*
 * Converts between hex text and bytes, and picks two numbers out of an 11-byte information code.
 * The two parsers differ in strictness: ParseHexExact checks each digit itself, while
 * ParseInformationCode accepts what strtol accepts.
 */
#include "Hex.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace encodersim {

namespace {

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::vector<uint8_t>> ParseHexExact(const std::string& text, std::size_t byteCount)
{
    // An even length also guarantees that text[i + 1] exists in the loop.
    if (text.size() != 2 * byteCount)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = DigitValue(text[i]);
        const int low = DigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::optional<std::array<uint8_t, 11>> ParseInformationCode(const std::string& text)
{
    std::array<uint8_t, 11> code{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        char* end = nullptr;
        const long value = std::strtol(pair.c_str(), &end, 16);
        // Because strtol decides, "-1" passes and becomes FF, and " 7" becomes 07. The count is
        // tested before the store, so a twelfth pair cannot write past the array.
        if (end != pair.c_str() + pair.size() || count == code.size())
            return std::nullopt;
        code[count++] = static_cast<uint8_t>(value & 0xFF);
    }
    if (count != code.size())
        return std::nullopt;
    return code;
}

// The bytes are scattered: a code of 00 01 02 up to 0A gives 0x0A080207, and 0x0609 from
// SystemCodeOf.
uint32_t AgentIdOf(const std::array<uint8_t, 11>& code)
{
    return static_cast<uint32_t>(code[7]) | static_cast<uint32_t>(code[2]) << 8 |
           static_cast<uint32_t>(code[8]) << 16 | static_cast<uint32_t>(code[10]) << 24;
}

uint16_t SystemCodeOf(const std::array<uint8_t, 11>& code)
{
    return static_cast<uint16_t>(code[6] << 8 | code[9]);
}

std::string FormatHex(const uint8_t* bytes, std::size_t count, const std::string& separator)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        // Separators go only between bytes; a count of 0 gives empty text.
        if (i > 0)
            text += separator;
        text += digits;
    }
    return text;
}

} // namespace encodersim
