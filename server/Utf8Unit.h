#pragma once
// Decoding of request bytes from the wire.
#include <cstddef>
#include <string>
#include <string_view>

// Decodes a request as the listener hands it on: a byte below 0x80 is a
// character; any other byte starts a sequence of two bytes when its bit 0x20
// is clear and of three bytes when that bit is set, unless it is one of
// 0xF0 to 0xF7, which start a four-byte sequence whose character must lie
// between U+10000 and U+10FFFF. Every following byte lies between 0x80 and
// 0xBF. A three-byte pair of surrogates makes the one character it stands
// for; a lone surrogate becomes U+FFFD. Answers the text as UTF-8, or the
// empty text when a following byte is out of range or the bytes end inside
// a sequence.
std::string DecodeUtf8Request(const std::string& bytes);

// The length of the well-formed UTF-8 sequence that text starts with (one
// to four bytes, in its shortest form, no surrogate, nothing above
// U+10FFFF), with its character in code; 0 when text starts with none.
std::size_t Utf8SequenceAt(std::string_view text, char32_t& code);

// Whether text is well-formed UTF-8 from its first byte to its last.
bool IsUtf8(std::string_view text);
// Well-formed UTF-8 as the standard defines it (no overlong forms, no
// surrogates, nothing above U+10FFFF): the length of the sequence that starts
// at text[at], 1 to 4, or 0 when none does.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);
// The offset of the first byte that is not part of well-formed UTF-8, or
// std::string::npos when the whole text is.
std::size_t FirstNonUtf8Byte(std::string_view text);
// At most count characters from the start of well-formed UTF-8 text, never
// cutting one apart.
std::string FirstCharacters(std::string_view text, std::size_t count);

