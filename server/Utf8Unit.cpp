#include "Utf8Unit.h"

#include <cstdint>
#include <vector>

namespace {

// Writes the shortest form. The caller has already replaced surrogates and bounded c at 0x10FFFF.
// For example 0x4E2D becomes E4 B8 AD.
void AppendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsHighSurrogate(uint32_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(uint32_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// The characters of the request, or false when it is malformed.
bool DecodeCharacters(const std::string& bytes, std::vector<uint32_t>& chars)
{
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t lead = static_cast<uint8_t>(bytes[i]);
        // The order of the tests matters: 0xF0 to 0xF7 also have bit 0x20 set, so they are picked
        // out before the rest fall to three bytes. 0xC3 gives 2, 0xE4 gives 3, 0xF0 gives 4.
        size_t length = lead < 0x80 ? 1 : (lead & 0x20) == 0 ? 2 : (lead & 0xF8) == 0xF0 ? 4 : 3;
        // Checked before the inner loop, which then reads bytes[i + k] without a bounds test of
        // its own.
        if (i + length > bytes.size())
            return false;
        uint32_t c = length == 1   ? lead
                     : length == 2 ? (lead & 0x1Fu)
                     : length == 3 ? (lead & 0x0Fu)
                                   : (lead & 0x07u);
        for (size_t k = 1; k < length; ++k) {
            uint8_t next = static_cast<uint8_t>(bytes[i + k]);
            if (next < 0x80 || next > 0xBF)
                return false;
            c = (c << 6) | (next & 0x3Fu);
        }
        if (length == 4 && (c < 0x10000 || c > 0x10FFFF))
            return false;
        chars.push_back(c);
        i += length;
    }
    return true;
}

} // namespace

std::string DecodeUtf8Request(const std::string& bytes)
{
    std::vector<uint32_t> chars;
    chars.reserve(bytes.size());
    if (!DecodeCharacters(bytes, chars))
        return {};
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < chars.size(); ++i) {
        uint32_t c = chars[i];
        if (IsHighSurrogate(c) && i + 1 < chars.size() && IsLowSurrogate(chars[i + 1])) {
            // The pre-increment also consumes the low half, so the loop does not meet it again.
            // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (chars[++i] - 0xDC00);
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::size_t Utf8SequenceAt(std::string_view text, char32_t& code)
{
    if (text.empty())
        return 0;
    const auto lead = static_cast<uint8_t>(text[0]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || text.size() < length)
        return 0;
    char32_t c = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<uint8_t>(text[k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (next & 0x3Fu);
    }
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kShortest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    code = c;
    return length;
}

std::size_t Utf8SequenceLength(std::string_view text, std::size_t at)
{
    char32_t code = 0;
    return at < text.size() ? Utf8SequenceAt(text.substr(at), code) : 0;
}

bool IsUtf8(std::string_view text)
{
    return FirstNonUtf8Byte(text) == std::string::npos;
}

std::size_t FirstNonUtf8Byte(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, at);
        if (length == 0)
            return at;
        at += length;
    }
    return std::string::npos;
}

std::string FirstCharacters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        const std::size_t length = Utf8SequenceLength(text, at);
        at += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, at));
}
