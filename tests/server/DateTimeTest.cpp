/*
 * Checks the conversions between date texts, calendar parts and a day count held in a double.
 * Parsing and encoding lead to the day count, decoding and formatting lead back, and the tests
 * chain these steps so that a mistake in one direction shows in the other. The parse test changes
 * the locale of the whole process, so it has to put the old one back before other tests run.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "DateTimeUnit.h"
#include "LockgateErrorUnit.h"

namespace {

// One text and what reading it must give. Parts is compared when Valid is true; the refused texts
// leave it empty.
struct TParseCase {
    const char* Text;
    bool Valid;
    TDateTimeParts Parts;
};

// Seconds may be left out, and so may the whole time, which then counts as midnight. An hour
// without minutes is refused, as is a colon with nothing after it. Months, days and hours may have
// one digit, and blanks around the text or between date and time do no harm.
const TParseCase ParseCases[] = {
    {"2013-05-06 14:30:15", true, {2013, 5, 6, 14, 30, 15, 0}},
    {"2013-05-06 14:30", true, {2013, 5, 6, 14, 30, 0, 0}},
    {"2013-05-06", true, {2013, 5, 6, 0, 0, 0, 0}},
    {"2013-5-6 9:05:07", true, {2013, 5, 6, 9, 5, 7, 0}},
    {" 2024-02-29 23:59:59 ", true, {2024, 2, 29, 23, 59, 59, 0}},
    {"2013-05-06  08:00", true, {2013, 5, 6, 8, 0, 0, 0}},
    {"2013-02-29 10:00", false, {}},
    {"2013-05-06 24:00", false, {}},
    {"2013-05-06 10:60", false, {}},
    {"2013-13-01", false, {}},
    {"2013/05/06 10:00", false, {}},
    {"2013-05-06T10:00", false, {}},
    {"2013-05-06 10:00:", false, {}},
    {"2013-05-06 10", false, {}},
    {"2013-05-06 10:00:00 PM", false, {}},
    {"06.05.2013 10:00", false, {}},
    {"abc", false, {}},
    {"", false, {}},
};

// A refused text must raise the error that quotes it unchanged. An accepted one is decoded,
// encoded again and compared as formatted text with the expected parts.
void ExpectParses(const TParseCase& c, const std::string& locale)
{
    if (!c.Valid) {
        try {
            StrToDateTime(c.Text);
            ADD_FAILURE() << c.Text << " accepted under " << locale;
        } catch (const ELockgateError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("'") + c.Text + "' is not a valid date and time");
        }
        return;
    }
    TDateTimeParts p = DecodeDateTime(StrToDateTime(c.Text));
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(p)), DateTimeToStr(EncodeDateTime(c.Parts)))
        << c.Text << " under " << locale;
}

TEST(DateTime, TextsReadTheSameUnderEveryLocale)
{
    // The copy is needed because later setlocale calls may overwrite the string that the returned
    // pointer refers to.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    int tried = 0;
    for (const char* locale :
         {"C", "C.UTF-8", "de_DE.UTF-8", "de_DE", "fr_FR.UTF-8", "zh_CN.GBK", "zh_CN.UTF-8"}) {
        // A locale that is not installed gives null and is passed over. "C" exists on each system,
        // so the count checked at the end cannot stay at zero.
        if (!std::setlocale(LC_ALL, locale))
            continue;
        ++tried;
        for (const TParseCase& c : ParseCases)
            ExpectParses(c, locale);
    }
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_GT(tried, 0);
}

TEST(DateTime, DayCountOfKnownInstants)
{
    // Day 0 is 30 December 1899. Before it the fraction still counts forward from midnight: -1.25
    // is day -1 plus a quarter of a day, so 29 December at 6:00 and not 28 December at 18:00.
    struct TCase {
        TDateTimeParts Parts;
        double Value;
    } cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},    {{1899, 12, 30, 12, 0, 0, 0}, 0.5},
        {{1899, 12, 29, 6, 0, 0, 0}, -1.25},  {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
        {{2013, 5, 6, 0, 0, 0, 0}, 41400.0},  {{2013, 5, 6, 18, 0, 0, 0}, 41400.75},
        {{2000, 2, 29, 0, 0, 0, 0}, 36585.0}, {{9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
        {{1, 1, 1, 0, 0, 0, 0}, -693593.0},
    };
    for (const TCase& c : cases) {
        EXPECT_DOUBLE_EQ(EncodeDateTime(c.Parts).Value, c.Value) << c.Value;
        TDateTimeParts back = DecodeDateTime({c.Value});
        EXPECT_EQ(DateTimeToStr({c.Value}), DateTimeToStr(EncodeDateTime(back)));
        EXPECT_EQ(back.Year, c.Parts.Year);
        EXPECT_EQ(back.Day, c.Parts.Day);
        EXPECT_EQ(back.Hour, c.Parts.Hour);
    }
    EXPECT_EQ(DateTimeToStr({41400.75}), "2013-05-06 18:00:00");
}

TEST(DateTime, DecodesToTheNearestMillisecond)
{
    // One millisecond as a fraction of a day, used to place values just beside a whole
    // millisecond.
    const double ms = 1.0 / 86400000.0;
    TDateTime ten = EncodeDateTime({2013, 5, 6, 10, 0, 0, 0});
    // Taking off 0.4 ms still gives 10:00:00.000, while taking off 0.6 ms gives 9:59:59.999. The
    // carry has to reach the larger fields too, up to the day in the last case.
    struct TCase {
        double Value;
        int Day, Hour, Minute, Second, Millisecond;
    } cases[] = {
        {ten.Value - 0.4 * ms, 6, 10, 0, 0, 0},    {ten.Value + 0.4 * ms, 6, 10, 0, 0, 0},
        {ten.Value - 0.6 * ms, 6, 9, 59, 59, 999}, {ten.Value + 1.6 * ms, 6, 10, 0, 0, 2},
        {41400.0 + 1.0 - 0.3 * ms, 7, 0, 0, 0, 0}, // rounds into the next day
    };
    for (const TCase& c : cases) {
        TDateTimeParts p = DecodeDateTime({c.Value});
        EXPECT_EQ(p.Day, c.Day);
        EXPECT_EQ(p.Hour, c.Hour);
        EXPECT_EQ(p.Minute, c.Minute);
        EXPECT_EQ(p.Second, c.Second);
        EXPECT_EQ(p.Millisecond, c.Millisecond);
    }
    // Every millisecond of a second survives the round trip.
    for (int m = 0; m < 1000; ++m) {
        TDateTimeParts p{2030, 12, 31, 23, 59, 59, m};
        ASSERT_EQ(DecodeDateTime(EncodeDateTime(p)).Millisecond, m);
    }
}

TEST(DateTime, EncodeRefusesWhatIsNoDate)
{
    // Parts not named are zero, so the short entries fail through their date alone. The last two
    // have a good date and fail through hour 24 and millisecond 1000.
    for (TDateTimeParts p :
         {TDateTimeParts{2013, 2, 29}, TDateTimeParts{2013, 13, 1}, TDateTimeParts{2013, 0, 1},
          TDateTimeParts{2013, 4, 31}, TDateTimeParts{0, 1, 1}, TDateTimeParts{2013, 1, 1, 24, 0, 0, 0},
          TDateTimeParts{2013, 1, 1, 0, 0, 0, 1000}})
        EXPECT_THROW(EncodeDateTime(p), ELockgateError) << p.Year << "-" << p.Month << "-" << p.Day;
}

TEST(DateTime, AddMinutes)
{
    // Seconds stay as they are: 90 minutes after 12:00:30 is 13:30:30. Negative amounts may cross
    // midnight backwards.
    struct TCase {
        const char* From;
        int Minutes;
        const char* To;
    } cases[] = {
        {"2013-05-06 00:10:00", -30, "2013-05-05 23:40:00"},
        {"2013-05-06 12:00:00", 0, "2013-05-06 12:00:00"},
        {"2013-05-06 12:00:00", 1440, "2013-05-07 12:00:00"},
        {"2013-12-31 23:59:00", 1, "2014-01-01 00:00:00"},
        {"2013-05-06 12:00:30", 90, "2013-05-06 13:30:30"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(DateTimeToStr(AddMinutes(StrToDateTime(c.From), c.Minutes)), c.To) << c.From;
}

TEST(DateTime, NowIsTheLocalClock)
{
    // The minute or the year may change while the test runs, so the clock is read on both sides of
    // Now() and a match with either reading is enough.
    std::time_t before = std::time(nullptr);
    TDateTimeParts now = DecodeDateTime(Now());
    std::time_t after = std::time(nullptr);
    std::tm a{}, b{};
    localtime_r(&before, &a);
    localtime_r(&after, &b);
    bool matches = (now.Hour == a.tm_hour && now.Minute == a.tm_min) ||
                   (now.Hour == b.tm_hour && now.Minute == b.tm_min);
    EXPECT_TRUE(matches);
    EXPECT_TRUE(now.Year == a.tm_year + 1900 || now.Year == b.tm_year + 1900);
}

} // namespace
