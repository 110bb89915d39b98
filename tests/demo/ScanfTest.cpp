// The scanner that splits typed date-times, and the integer reading of the
// tool's number boxes.
#include "Scanf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

using demo::EConvertError;
using demo::Scanf;
using demo::ScanfTarget;
using demo::StrToInt;

namespace {

// No case expects this number as a scanned result, so a slot still holding it was never stored to.
// Comparing the whole array then checks the stored values and the slots that had to be left alone
// in one step.
constexpr int32_t kUntouched = -777;
const char* const kDate = "%d/%d/%d %d:%d";

// One row of the integer table. The answer is the count Scanf returns, and values lists all five
// slots, including those past that count.
struct IntegerCase {
    const char* name;
    const char* text;
    const char* format;
    int answer;
    std::array<int32_t, 5> values; // kUntouched where nothing may be stored
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const IntegerCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScanfIntegers : public testing::TestWithParam<IntegerCase> {};

// Five targets are passed whatever the format asks for. A conversion that stores once too often
// therefore changes a slot and fails the second comparison, even if the count is right.
TEST_P(ScanfIntegers, StoresTheTokensAndAnswersTheirCount)
{
    const IntegerCase& c = GetParam();
    std::array<int32_t, 5> values;
    values.fill(kUntouched);
    // The targets are pointers into values, so the array must stay in place until the scan is
    // over.
    const std::array<ScanfTarget, 5> targets{&values[0], &values[1], &values[2], &values[3], &values[4]};
    EXPECT_EQ(Scanf(c.text, c.format, targets), c.answer);
    EXPECT_EQ(values, c.values);
}

constexpr int32_t U = kUntouched;

// In "12abc:34" the first %d takes 12, the colon in the format skips "abc" and itself, and the
// second %d takes 34. The same rule explains the full stops: after 2016 the scan looks for a
// slash, finds none before the text ends, and answers 1. A missing token ends the scan quietly
// with the count so far; no row here expects an exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanfIntegers,
    testing::Values(IntegerCase{"FullDateTime", "2016/3/23 22:00", kDate, 5, {2016, 3, 23, 22, 0}},
                    IntegerCase{"LeadingBlanks", "  2016/3/23 22:00", kDate, 5, {2016, 3, 23, 22, 0}},
                    IntegerCase{"DateOnlyEndsAtTextEnd", "2016/3/23", kDate, 3, {2016, 3, 23, U, U}},
                    IntegerCase{"ColonIsLastCharacter", "2016/3/23 22:", kDate, 4, {2016, 3, 23, 22, U}},
                    IntegerCase{"FullStopsInsteadOfSlashes", "2016.3.23 22:00", kDate, 1, {2016, U, U, U, U}},
                    IntegerCase{"LeadingLetter", "x2016/3/23 22:00", kDate, 0, {U, U, U, U, U}},
                    IntegerCase{"SignsKept", "-5/+6/7 8:9", kDate, 5, {-5, 6, 7, 8, 9}},
                    IntegerCase{
                        "Int32Limits", "-2147483648/2147483647", "%d/%d", 2, {INT32_MIN, INT32_MAX, U, U, U}},
                    IntegerCase{"LiteralSkipsWhatPrecedesIt", "12abc:34", "%d:%d", 2, {12, 34, U, U, U}},
                    IntegerCase{"BlanksInFormatSkipped", "1/2", "%d / %d", 2, {1, 2, U, U, U}},
                    IntegerCase{"TextEndingInBlanks", "1   ", "%d %d", 1, {1, U, U, U, U}},
                    IntegerCase{"TrailingPercentStartsNothing", "1 2", "%d %", 1, {1, U, U, U, U}},
                    IntegerCase{"UnknownSelectorEndsScan", "1 2", "%d %x", 1, {1, U, U, U, U}},
                    IntegerCase{"OneCharacterFormatPercent", "5", "%", 0, {U, U, U, U, U}},
                    IntegerCase{"OneCharacterFormatLiteral", "d5", "d", 0, {U, U, U, U, U}},
                    IntegerCase{"EmptyText", "", kDate, 0, {U, U, U, U, U}},
                    IntegerCase{"EmptyFormat", "2016/3/23 22:00", "", 0, {U, U, U, U, U}},
                    IntegerCase{"BlankText", " ", "%d", 0, {U, U, U, U, U}}),
    [](const testing::TestParamInfo<IntegerCase>& p) { return std::string(p.param.name); });

// The number of targets also bounds the scan. With two targets the five-part format stores 2016
// and 3 and answers 2, and with none it answers 0 although the text would match.
TEST(Scanf, StopsAfterTheLastTarget)
{
    int32_t year = kUntouched, month = kUntouched;
    const std::array<ScanfTarget, 2> targets{&year, &month};
    EXPECT_EQ(Scanf("2016/3/23 22:00", kDate, targets), 2);
    EXPECT_EQ(year, 2016);
    EXPECT_EQ(month, 3);
    EXPECT_EQ(Scanf("2016/3/23 22:00", kDate, {}), 0);
}

struct ErrorCase {
    const char* name;
    const char* text;
    const char* message;
    std::array<int32_t, 5> values; // what was stored before the error
};

void PrintTo(const ErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScanfIntegerErrors : public testing::TestWithParam<ErrorCase> {};

// An error does not roll back: numbers converted before the bad token stay in their targets, and
// the bad token's own slot stays untouched.
TEST_P(ScanfIntegerErrors, FailsAndKeepsWhatWasStored)
{
    const ErrorCase& c = GetParam();
    std::array<int32_t, 5> values;
    values.fill(kUntouched);
    const std::array<ScanfTarget, 5> targets{&values[0], &values[1], &values[2], &values[3], &values[4]};
    try {
        Scanf(c.text, kDate, targets);
        // FAIL returns from the test body, so when nothing is thrown the comparison of the values
        // below is not reached.
        FAIL() << "no conversion error for " << c.text;
    } catch (const EConvertError& e) {
        // The message quotes the whole token, which shows where the scanner cut it and not only
        // that it failed.
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(values, c.values);
}

// An integer token is the whole run of digits and signs, judged only after it has been cut out. So
// "2016-3-23" is one bad token and nothing is stored, while "2016/3-/23" stores 2016 and then
// fails on "3-". The last two rows lie one beyond each int32_t limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanfIntegerErrors,
    testing::Values(
        ErrorCase{"Hyphens", "2016-3-23 22:00", "'2016-3-23'不是有效的整数值", {U, U, U, U, U}},
        ErrorCase{"TwoSigns", "2016/3/+-23 22:00", "'+-23'不是有效的整数值", {2016, 3, U, U, U}},
        ErrorCase{"SignAfterDigits", "2016/3-/23", "'3-'不是有效的整数值", {2016, U, U, U, U}},
        ErrorCase{"SignAlone", "2016/-/23", "'-'不是有效的整数值", {2016, U, U, U, U}},
        ErrorCase{
            "AboveInt32", "2016/3/23 2147483648:00", "'2147483648'不是有效的整数值", {2016, 3, 23, U, U}},
        ErrorCase{"BelowInt32", "-2147483649/1", "'-2147483649'不是有效的整数值", {U, U, U, U, U}}),
    [](const testing::TestParamInfo<ErrorCase>& p) { return std::string(p.param.name); });

struct FloatCase {
    const char* text;
    bool valid;
    long double value;
};

// The whole text is one token in each row, so a second point, a second sign or an exponent without
// digits makes it invalid instead of ending the number early. "1e99999" is well formed but too
// large for long double, and is refused as well.
TEST(Scanf, FloatConversion)
{
    const FloatCase cases[] = {
        {"3.5", true, 3.5L}, {"-1.25e2", true, -125.0L}, {"+2E+3", true, 2000.0L},
        {"7", true, 7.0L},   {"1.5e-1", true, 0.15L},    {"1e", false, 0},
        {"1.2.3", false, 0}, {"--1", false, 0},          {"e5", false, 0},
        {"+", false, 0},     {"1e99999", false, 0},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(c.text);
        // No valid row expects -1, so finding it after a throw proves that the target was not
        // written.
        long double value = -1;
        const std::array<ScanfTarget, 1> targets{&value};
        if (c.valid) {
            EXPECT_EQ(Scanf(c.text, "%f", targets), 1);
            // The comparison is exact, so "1.5e-1" has to give the very long double that the
            // literal 0.15L gives.
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_THROW(Scanf(c.text, "%f", targets), EConvertError);
            EXPECT_EQ(value, -1);
        }
    }
}

// The %f token ends at the "x", which no float can contain. The slash in the format then skips
// "x/", and %d reads 9.
TEST(Scanf, FloatTakesOnlyItsCharacterSet)
{
    long double value = 0;
    int32_t after = 0;
    const std::array<ScanfTarget, 2> targets{&value, &after};
    EXPECT_EQ(Scanf("2.5x/9", "%f/%d", targets), 2);
    EXPECT_EQ(value, 2.5L);
    EXPECT_EQ(after, 9);
}

// The buffer starts full of '#', so the NUL found after "abc" must have been written by the scan.
// Letters and NUL fill indexes 0 to 3, which makes index 4 the first one that must keep its '#'.
TEST(Scanf, WordOfThreeLettersWithItsNul)
{
    std::array<char, 8> word;
    word.fill('#');
    const std::array<ScanfTarget, 1> targets{std::span<char>(word)};
    EXPECT_EQ(Scanf("abc", "%s", targets), 1);
    EXPECT_STREQ(word.data(), "abc");
    EXPECT_EQ(word[4], '#'); // nothing written past the NUL
}

// Leading blanks are skipped and only a blank or the end of the text closes a word, so the slash
// stays inside "ab/x".
TEST(Scanf, WordsEndAtBlanks)
{
    std::array<char, 8> first{}, second{};
    const std::array<ScanfTarget, 2> targets{std::span<char>(first), std::span<char>(second)};
    EXPECT_EQ(Scanf("  ab/x cd", "%s %s", targets), 2);
    EXPECT_STREQ(first.data(), "ab/x");
    EXPECT_STREQ(second.data(), "cd");
}

TEST(Scanf, WordNeverOverrunsTheBuffer)
{
    // A buffer of exactly the word and its NUL is enough; one byte less is
    // refused, and the refused buffer is left as it was.
    std::array<char, 5> exact{};
    const std::array<ScanfTarget, 1> fits{std::span<char>(exact)};
    EXPECT_EQ(Scanf("abcd", "%s", fits), 1);
    EXPECT_STREQ(exact.data(), "abcd");

    // The span covers four of the six bytes. "abcd" needs five with its NUL, and an overrun would
    // land in the last two bytes, where the comparison below sees it.
    std::array<char, 6> storage;
    storage.fill('#');
    const std::array<ScanfTarget, 1> tooSmall{std::span<char>(storage.data(), 4)};
    EXPECT_THROW(Scanf("abcd", "%s", tooSmall), EConvertError);
    // The string is built with an explicit size because the refused buffer holds no NUL.
    EXPECT_EQ(std::string(storage.data(), storage.size()), "######");

    // An empty span has no room even for the NUL, so a single letter is refused too.
    const std::array<ScanfTarget, 1> empty{std::span<char>()};
    EXPECT_THROW(Scanf("a", "%s", empty), EConvertError);
}

// A target of the wrong type raises std::invalid_argument, not the EConvertError expected for bad
// text. The texts themselves suit their conversions, so only the pairing can be at fault.
TEST(Scanf, TargetThatDoesNotFitItsConversionIsRefused)
{
    int32_t number = kUntouched;
    std::array<char, 4> word{};
    const std::array<ScanfTarget, 1> intForWord{&number};
    const std::array<ScanfTarget, 1> wordForInt{std::span<char>(word)};
    EXPECT_THROW(Scanf("abc", "%s", intForWord), std::invalid_argument);
    EXPECT_THROW(Scanf("12", "%d", wordForInt), std::invalid_argument);
    EXPECT_EQ(number, kUntouched);
}

// The whole text must be one number. Blanks on either side are refused here, although Scanf skips
// those before a token. One sign and leading zeros are accepted, and both int32_t limits are
// inside the range.
TEST(StrToInt, ReadsDecimalIntegersOnly)
{
    const struct {
        const char* text;
        int32_t value;
    } valid[] = {
        {"1", 1}, {"+7", 7}, {"-0", 0}, {"007", 7}, {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}};
    for (const auto& c : valid)
        EXPECT_EQ(StrToInt(c.text), c.value) << c.text;

    // An empty text and a lone sign hold no digits and are errors, not zero. The two long numbers
    // are one past each limit.
    const char* const invalid[] = {"",     " 1",  "1 ",  "+-1",        "-+1",         "++1", "1-",
                                   "0x10", "abc", "1.0", "2147483648", "-2147483649", "+",   "-"};
    for (const char* text : invalid)
        EXPECT_THROW(StrToInt(text), EConvertError) << "'" << text << "'";
}

} // namespace
