#pragma once
// The small text scanner with which the tool splits typed date-times into
// numbers, and the integer reading the tool uses for its number boxes.
//
// The scanner walks a format and a text side by side: a conversion ("%d",
// "%f", "%s") takes the next token of its character set from the text, any
// other format character is searched forward in the text. The format's last
// character is never used by itself, so "%d/" never matches its slash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace demo {

// A text that must be a number and is not. Its text is what the standard
// error box shows.
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

// Where one conversion stores its value: a 32-bit integer for "%d", an
// extended-precision value for "%f", a character buffer for "%s" (the word
// and its NUL must fit the whole span).
using ScanfTarget = std::variant<int32_t*, long double*, std::span<char>>;

// Answers how many targets were filled, in order. Throws EConvertError when a
// token cannot be converted (targets filled before stay filled), and
// std::invalid_argument when a target does not fit its conversion.
int Scanf(std::string_view text, std::string_view format, std::span<const ScanfTarget> targets);

// A decimal integer with an optional leading sign that fits 32 bits; throws
// EConvertError for anything else, blanks included.
int32_t StrToInt(std::string_view text);

} // namespace demo
