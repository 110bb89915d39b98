#pragma once
// Texts are UTF-8 inside the programs; the bytes of the log file and of
// Option.ini are in the system code page, which here is the character set of
// the locale (UTF-8 when the locale names nothing but plain ASCII).
#include <string>

// Adopts the user's locale for the character set; called once at start-up
// before any text is converted.
void InitCodePage();

// The iconv name of the system code page, e.g. "UTF-8" or "GBK".
std::string SystemCodePage();

// Conversions between UTF-8 and the given character set. A character that the
// target cannot hold, and a byte sequence that is not a character of the
// source, become "?". Never fails.
std::string Utf8ToCodePage(const std::string& text, const std::string& codePage);
std::string CodePageToUtf8(const std::string& bytes, const std::string& codePage);

// The same with the system code page.
std::string Utf8ToSystem(const std::string& text);
std::string SystemToUtf8(const std::string& bytes);
