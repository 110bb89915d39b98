/*
 * Strips surrounding blanks from ASCII text and reads single hexadecimal digits; the two trimmers
 * share one helper and differ only in the characters they strip.
 */
#include "PlainTextUnit.h"

namespace {

std::string Without(std::string_view text, std::string_view around)
{
    const std::size_t first = text.find_first_not_of(around);
    if (first == std::string_view::npos)
        return {};
    // Both positions are inclusive, hence the + 1: for " ab " they are 1 and 2, a length of 2.
    return std::string(text.substr(first, text.find_last_not_of(around) - first + 1));
}

} // namespace

std::string Trimmed(std::string_view text)
{
    return Without(text, " \t");
}

std::string TrimmedLine(std::string_view text)
{
    return Without(text, " \t\r\n");
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
