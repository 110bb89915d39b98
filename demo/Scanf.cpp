/*
 * Splits text by a small scanf-like format and converts the pieces strictly. For each target,
 * Scanf asks the Scanner for the next conversion, then for the run of characters that conversion
 * accepts, and gives both to Store, which converts and writes. NextConversion and NextToken must
 * alternate, because both advance the same text position. Running out of format or finding no
 * token ends the scan with a count, while a token that does not convert throws.
 */
#include "Scanf.h"

#include <charconv>
#include <optional>

namespace demo {
namespace {

enum class Conversion { Integer, Float, Word };

constexpr char kBlank = ' ';

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Tests single characters, not their order: "1-2" is taken whole as one Integer token and then
// refused by StrToInt.
bool BelongsTo(Conversion conversion, char c)
{
    switch (conversion) {
    case Conversion::Integer:
        return c == '+' || c == '-' || IsDigit(c);
    case Conversion::Float:
        return c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e' || IsDigit(c);
    case Conversion::Word:
        return c != kBlank;
    }
    return false;
}

std::optional<Conversion> Selected(char selector)
{
    switch (selector) {
    case 'd':
        return Conversion::Integer;
    case 'f':
        return Conversion::Float;
    case 's':
        return Conversion::Word;
    default:
        return std::nullopt;
    }
}

std::string Quoted(std::string_view token)
{
    return "'" + std::string(token) + "'";
}

// Leading sign, then digits only; std::from_chars takes no "+".
std::string_view WithoutPlus(std::string_view token)
{
    if (!token.empty() && token.front() == '+')
        token.remove_prefix(1);
    return token;
}

// Optional sign, digits with an optional fraction, optional exponent; at
// least one digit before the exponent.
bool IsDecimalNumber(std::string_view token)
{
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < token.size() && IsDigit(token[i]))
            ++i;
        return i - start;
    };
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
        ++i;
    // Counts digits on both sides of the point, so ".5" and "5." pass while "." does not.
    std::size_t mantissa = digits();
    if (i < token.size() && token[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (i < token.size() && (token[i] == 'E' || token[i] == 'e')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == token.size();
}

long double StrToFloat(std::string_view token)
{
    // The check sees the token with its plus, so "+-5" is refused here. After it, from_chars can
    // fail only on range, as for "1E99999".
    if (!IsDecimalNumber(token))
        throw EConvertError(Quoted(token) + "不是有效的浮点数值");
    std::string_view digits = WithoutPlus(token);
    long double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        throw EConvertError(Quoted(token) + "不是有效的浮点数值");
    return value;
}

// An 8-byte buffer takes at most 7 characters and the NUL; an empty buffer refuses every word.
void CopyWord(std::string_view token, std::span<char> buffer)
{
    // The buffer bounds the word: a longer word is refused rather than cut,
    // so a caller never works on half of what was typed.
    if (token.size() >= buffer.size())
        throw EConvertError(Quoted(token) + "超出了 " + std::to_string(buffer.size()) + " 字节的缓冲区");
    token.copy(buffer.data(), token.size());
    buffer[token.size()] = '\0';
}

// The pointers and the span are copied: what they point at is the caller's.
template <typename T> T TargetOf(const ScanfTarget& target)
{
    if (!std::holds_alternative<T>(target))
        throw std::invalid_argument("Scanf: the target does not fit its conversion");
    return std::get<T>(target);
}

void Store(Conversion conversion, std::string_view token, const ScanfTarget& target)
{
    // The right side of an assignment is evaluated first, so a bad number throws before its
    // target's type is checked, and the target keeps its old value.
    switch (conversion) {
    case Conversion::Integer:
        *TargetOf<int32_t*>(target) = StrToInt(token);
        break;
    case Conversion::Float:
        *TargetOf<long double*>(target) = StrToFloat(token);
        break;
    case Conversion::Word:
        CopyWord(token, TargetOf<std::span<char>>(target));
        break;
    }
}

class Scanner {
public:
    Scanner(std::string_view text, std::string_view format) : text_(text), format_(format) {}

    // Moves to the next conversion of the format, matching the literals on
    // the way; nothing when the scan ends.
    std::optional<Conversion> NextConversion()
    {
        for (;;) {
            while (fp_ + 1 < format_.size() && format_[fp_] == kBlank)
                ++fp_;
            if (fp_ + 1 >= format_.size())
                return std::nullopt;
            if (format_[fp_] == '%') {
                // An unknown selector gives nothing, which ends the scan just as the end of the
                // format does.
                std::optional<Conversion> conversion = Selected(format_[fp_ + 1]);
                fp_ += 2;
                return conversion;
            }
            // The search skips whatever stands before the literal. A literal that is the text's
            // last character ends the scan, since no token could follow it.
            std::size_t found = text_.find(format_[fp_], tp_);
            if (found == std::string_view::npos || found + 1 == text_.size())
                return std::nullopt;
            tp_ = found + 1;
            ++fp_;
        }
    }

    std::string_view NextToken(Conversion conversion)
    {
        while (tp_ + 1 < text_.size() && text_[tp_] == kBlank)
            ++tp_;
        // The blank skip stops at the last character, so an all-blank text yields an empty token,
        // which Scanf takes as the end.
        std::size_t start = tp_;
        while (tp_ < text_.size() && BelongsTo(conversion, text_[tp_]))
            ++tp_;
        return text_.substr(start, tp_ - start);
    }

private:
    std::string_view text_;
    std::string_view format_;
    // Next unread positions in text_ and format_; they only move forward.
    std::size_t tp_ = 0;
    std::size_t fp_ = 0;
};

} // namespace

int32_t StrToInt(std::string_view text)
{
    // from_chars takes a "-" but no "+", and refuses values outside 32 bits.
    std::string_view digits = WithoutPlus(text);
    int32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    bool whole = error == std::errc() && end == digits.data() + digits.size();
    // A size difference means a plus was removed. Without this test "+-5" would be read as -5.
    bool twoSigns = digits.size() != text.size() && !digits.empty() && digits.front() == '-';
    if (!whole || twoSigns)
        throw EConvertError(Quoted(text) + "不是有效的整数值");
    return value;
}

int Scanf(std::string_view text, std::string_view format, std::span<const ScanfTarget> targets)
{
    Scanner scanner(text, format);
    int stored = 0;
    // With "2016/3" and "%d/%d/%d", 2016 is stored, the slash at index 4 moves the text to 5, and
    // 3 is stored. The second slash is not found, so the answer is 2 and the third target stays
    // untouched.
    for (const ScanfTarget& target : targets) {
        std::optional<Conversion> conversion = scanner.NextConversion();
        if (!conversion)
            break;
        std::string_view token = scanner.NextToken(*conversion);
        if (token.empty())
            break;
        Store(*conversion, token, target);
        ++stored;
    }
    return stored;
}

} // namespace demo
