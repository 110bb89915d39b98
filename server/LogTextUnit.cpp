#include "LogTextUnit.h"

#include "Utf8Unit.h"

namespace {

const char Hex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, unsigned char byte)
{
    out += "\\x";
    out += Hex[byte >> 4];
    out += Hex[byte & 0x0F];
}

// The escape of an ASCII byte, or empty when it stands for itself.
const char* AsciiEscape(unsigned char c)
{
    switch (c) {
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    case '\\':
        return "\\\\";
    default:
        return nullptr;
    }
}

} // namespace

std::string EscapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        const std::size_t length = Utf8SequenceLength(text, at);
        if (length == 0) {
            AppendHex(out, c);
            ++at;
        } else if (length == 1) {
            if (const char* escape = AsciiEscape(c))
                out += escape;
            else if (c < 0x20 || c == 0x7F)
                AppendHex(out, c);
            else
                out += static_cast<char>(c);
            ++at;
        } else {
            // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
            const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
            for (std::size_t k = 0; k < length; ++k) {
                if (c1)
                    AppendHex(out, static_cast<unsigned char>(text[at + k]));
                else
                    out += text[at + k];
            }
            at += length;
        }
    }
    return out;
}

std::string TLogThrottle::Pass(const std::string& text)
{
    const auto now = std::chrono::steady_clock::now();
    TMutexLock guard(lock_);
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
        ++held_;
        return {};
    }
    std::string entry = text;
    if (held_ > 0)
        entry += " (" + std::to_string(held_) + " more since the last entry)";
    logged_ = true;
    last_ = now;
    held_ = 0;
    return entry;
}
