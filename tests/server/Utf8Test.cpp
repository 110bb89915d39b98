#include <gtest/gtest.h>

#include "Utf8Unit.h"

namespace {

struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Text; // empty: rejected (or empty input)
};

// In SurrogatePairInThreeByteForm, ED A0 BD is U+D83D and ED B8 80 is U+DE00; joined they are
// U+1F600, hence F0 9F 98 80.
const TCase Cases[] = {
    {"Empty", "", ""},
    {"Ascii", "<DoorRequest type=\"ReadCard\"/>", "<DoorRequest type=\"ReadCard\"/>"},
    {"CrLfKept", "a\r\nb", "a\r\nb"},
    {"TwoBytes", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"ThreeBytes", "\xE9\x97\xA8\xE9\x94\x81", "\xE9\x97\xA8\xE9\x94\x81"},
    {"FourBytes", "guest \xF0\x9F\x98\x80", "guest \xF0\x9F\x98\x80"},
    {"HighestCharacter", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"AllLengthsMixed", "a\xC3\xA9\xE9\x97\xA8\xF0\x9F\x98\x80z", "a\xC3\xA9\xE9\x97\xA8\xF0\x9F\x98\x80z"},
    {"SurrogatePairInThreeByteForm", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
    {"LoneSurrogateReplaced", "x\xED\xA0\x80y", "x\xEF\xBF\xBDy"},
    {"TruncatedTwo", "abc\xC3", ""},
    {"TruncatedThree", "abc\xE9\x97", ""},
    {"TruncatedFour", "abc\xF0\x9F\x98", ""},
    {"ContinuationBelowRange", "\xC3\x28", ""},
    {"ContinuationAboveRange", "\xC3\xC0", ""},
    {"BadThirdByte", "\xE9\x97\x41", ""},
    {"BadFourthByte", "\xF0\x9F\x98\x20", ""},
    {"FourBytesBeyondUnicode", "\xF4\x90\x80\x80", ""},
    {"FourBytesOverlong", "\xF0\x8F\xBF\xBF", ""},
    {"BadByteLateInText", std::string(1000, 'a') + "\xE9\x97", ""},
    // The intake rule is lenient about lead bytes: a two-byte form of "/" is read as "/".
    {"LenientOverlongTwoBytes", "\xC0\xAF", "/"},
};

class Utf8Decode : public testing::TestWithParam<TCase> {};

TEST_P(Utf8Decode, GivesTheTextOrNothing)
{
    EXPECT_EQ(DecodeUtf8Request(GetParam().Bytes), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Decode, testing::ValuesIn(Cases),
                         [](const auto& p) { return std::string(p.param.Name); });

// Below 0x800 the step is 1; from there on it is 97, so the three- and four-byte forms are
// sampled.
TEST(Utf8Decode, EveryCharacterSurvives)
{
    // Every scalar value through its proper encoding, in blocks to keep the run short.
    for (uint32_t c = 1; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 97)) {
        // Surrogates would not come back unchanged: the table expects a lone one to become EF BF
        // BD.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string bytes;
        if (c < 0x80) {
            bytes = std::string(1, static_cast<char>(c));
        } else if (c < 0x800) {
            // For c = 0xE9: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
            bytes = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            bytes = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            bytes = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
        ASSERT_EQ(DecodeUtf8Request(bytes), bytes) << std::hex << c;
    }
}

// The strict reading that what the programs write out is held to: each
// sequence in its shortest form, no surrogate, nothing above U+10FFFF.
TEST(Utf8Strict, TakesWellFormedSequencesOnlyAtEveryEdge)
{
    const std::pair<std::string, std::size_t> cases[] = {
        {"a", 1},
        {"\x7F", 1},
        {"\xC2\x80", 2},
        {"\xDF\xBF", 2},
        {"\xE0\xA0\x80", 3},
        {"\xED\x9F\xBF", 3},
        {"\xEE\x80\x80", 3},
        {"\xEF\xBF\xBF", 3},
        {"\xF0\x90\x80\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4},
        {"\xC0\xAF", 0},
        {"\xC1\xBF", 0},
        {"\xE0\x9F\xBF", 0},
        {"\xED\xA0\x80", 0},
        {"\xED\xBF\xBF", 0},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xF4\x90\x80\x80", 0},
        {"\xF5\x80\x80\x80", 0},
        {"\xFF", 0},
        {"\x80", 0},
        {"\xC3", 0},
        {"\xE9\x97", 0},
        {"\xC3\x28", 0},
        {"\xE9\x97\xC0", 0},
    };
    for (const auto& [bytes, length] : cases) {
        char32_t code = 0;
        EXPECT_EQ(Utf8SequenceAt(bytes, code), length) << testing::PrintToString(bytes);
        EXPECT_EQ(IsUtf8(bytes), length == bytes.size()) << testing::PrintToString(bytes);
    }
    char32_t code = 0;
    ASSERT_EQ(Utf8SequenceAt("\xF0\x9F\x98\x80 rest", code), 4u);
    EXPECT_EQ(code, U'\U0001F600');
    EXPECT_TRUE(IsUtf8(""));
    EXPECT_FALSE(IsUtf8(std::string(1000, 'a') + "\xE9"));
}

} // namespace

// What a request may send that is not UTF-8 at all, which the strict reading
// finds where the lenient one above would read something.
TEST(Utf8Strict, FindsTheFirstByteThatIsNotUtf8)
{
    const std::pair<std::string, std::size_t> cases[] = {
        {"", std::string::npos},
        {"caf\xC3\xA9 \xE9\x97\xA8 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", std::string::npos},
        {"\xE8", 0},                // a lead byte alone
        {"ab\xC0\xAF", 2},          // overlong "/"
        {"\xE0\x80\xAF", 0},        // overlong in three bytes
        {"x\xED\xA0\x80", 1},       // a surrogate
        {"\xF4\x90\x80\x80", 0},    // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0},    // no such lead byte
        {"ok\x80", 2},              // a continuation without its lead
        {"\xC3\xA9\xE9\x97", 2},    // cut off
        {"{\"roomId\": \xE9}", 11}, // Latin-1
    };
    for (const auto& [bytes, at] : cases)
        EXPECT_EQ(FirstNonUtf8Byte(bytes), at) << testing::PrintToString(bytes);
}

TEST(Utf8Strict, FirstCharactersNeverCutsOneApart)
{
    EXPECT_EQ(FirstCharacters("abc", 5), "abc");
    EXPECT_EQ(FirstCharacters("abc", 2), "ab");
    EXPECT_EQ(FirstCharacters("\xE6\x88\xBF\xE9\x97\xB4", 1), "\xE6\x88\xBF");
    EXPECT_EQ(FirstCharacters("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(FirstCharacters(std::string(2500, 'x'), 2000).size(), 2000u);
}
