#pragma once
// Small readers of plain ASCII text, shared by the settings, the front ends
// and the key files: trimming and hexadecimal digits.
#include <string>
#include <string_view>

// The text without the blanks and tabs around it.
std::string Trimmed(std::string_view text);
// The text without the blanks, tabs, carriage returns and line feeds around
// it: a line of a file, a header value, a secret read from a file.
std::string TrimmedLine(std::string_view text);

// 0 to 15 for 0-9, a-f and A-F; -1 for any other character.
int HexDigitValue(char c);
