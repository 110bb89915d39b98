/*
 * Converts between calendar fields, text and a TDateTime, a double that counts days from
 * 1899-12-30 with the time of day as its fraction. Text is parsed into TDateTimeParts and goes
 * through EncodeDateTime, which does all range checking; output goes the other way through
 * DecodeDateTime. The readers share a position that each moves past what it has taken, so they
 * must run in the order of the text. Bad input ends in ELockgateError.
 */
#include "DateTimeUnit.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

#include "LockgateErrorUnit.h"

namespace {

constexpr int64_t MsPerDay = 86400000;
// Days from 0000-03-01 (proleptic Gregorian) to 1899-12-30.
constexpr int64_t EpochShift = 693899;

bool IsLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table.
int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Day number of a civil date, counted from 1899-12-30.
int64_t DaysFromCivil(int y, int m, int d)
{
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2 ? 1 : 0;
    // Division rounds towards zero, so negative years are shifted to land in the era below.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The fraction gives the days before a month counted from March as 0: 0 for March, 155 / 5 =
    // 31 for April.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days. For 1900-01-01 the year is 1899, era 4, yoe 299 and doy
    // 306, so doe is 109513 and the result 584388 + 109513 - 693899 = 2.
    return era * 146097 + doe - EpochShift;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d)
{
    z += EpochShift;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term serves the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// The day count keeps the time of day as a positive fraction also before
// 1899-12-30: -1.25 is 1899-12-29 06:00.
TDateTime FromDayAndMs(int64_t day, int64_t ms)
{
    double fraction = static_cast<double>(ms) / static_cast<double>(MsPerDay);
    return {day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction};
}

// Marked noreturn, so StrToDateTime may end in a call to it without returning a value.
[[noreturn]] void NotADateTime(const std::string& text)
{
    throw ELockgateError("'" + text + "' is not a valid date and time");
}

} // namespace

TDateTime EncodeDateTime(const TDateTimeParts& p)
{
    // The month is tested before DaysInMonth is called with it; the order of these conditions must
    // stay.
    if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12 || p.Day < 1 ||
        p.Day > DaysInMonth(p.Year, p.Month) || p.Hour < 0 || p.Hour > 23 || p.Minute < 0 || p.Minute > 59 ||
        p.Second < 0 || p.Second > 59 || p.Millisecond < 0 || p.Millisecond > 999) {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Year, p.Month, p.Day, p.Hour,
                      p.Minute, p.Second, p.Millisecond);
        NotADateTime(text);
    }
    int64_t ms = ((p.Hour * 60LL + p.Minute) * 60 + p.Second) * 1000 + p.Millisecond;
    return FromDayAndMs(DaysFromCivil(p.Year, p.Month, p.Day), ms);
}

TDateTimeParts DecodeDateTime(TDateTime t)
{
    // Truncation and the absolute value undo FromDayAndMs: -1.25 splits into day -1 and 0.25,
    // which is 06:00.
    double day = std::trunc(t.Value);
    int64_t d = static_cast<int64_t>(day);
    // Rounded to the nearest millisecond, since most times have no exact binary fraction and would
    // otherwise come out one short.
    int64_t ms = std::llround(std::fabs(t.Value - day) * static_cast<double>(MsPerDay));
    if (ms >= MsPerDay) { // rounds up into the next day (the previous one below zero)
        ms -= MsPerDay;
        d += t.Value >= 0 ? 1 : -1;
    }
    TDateTimeParts p;
    CivilFromDays(d, p.Year, p.Month, p.Day);
    // For example 21661005 ms is 6 hours, 1 minute, 1 second and 5 ms.
    p.Millisecond = static_cast<int>(ms % 1000);
    p.Second = static_cast<int>(ms / 1000 % 60);
    p.Minute = static_cast<int>(ms / 60000 % 60);
    p.Hour = static_cast<int>(ms / 3600000);
    return p;
}

TDateTime Now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    localtime_r(&tv.tv_sec, &tm);
    // tm counts years from 1900 and months from 0. A leap second of 60 is held at 59, because
    // EncodeDateTime would refuse it.
    return EncodeDateTime({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                           tm.tm_sec > 59 ? 59 : tm.tm_sec, static_cast<int>(tv.tv_usec / 1000)});
}

TDateTime AddMinutes(TDateTime t, int64_t minutes)
{
    // A day has 1440 minutes: 2.5 plus 90 minutes is 3690 / 1440 = 2.5625, or 13:30.
    return {(t.Value * 1440.0 + static_cast<double>(minutes)) / 1440.0};
}

namespace {

// Reads 1 to maxDigits digits at pos; false when there are none.
bool ReadNumber(const std::string& s, size_t& pos, size_t maxDigits, int& value)
{
    size_t start = pos;
    value = 0;
    while (pos < s.size() && pos - start < maxDigits && s[pos] >= '0' && s[pos] <= '9')
        value = value * 10 + (s[pos++] - '0');
    // A further digit after maxDigits is a failure too, so "20245-01-01" is not taken as the year
    // 2024.
    return pos > start && !(pos < s.size() && s[pos] >= '0' && s[pos] <= '9');
}

// Moves pos only on a match, which lets ReadTime use it to probe for the optional seconds.
bool Expect(const std::string& s, size_t& pos, char c)
{
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Two-digit years fall within fifty years of the current one.
int ExpandYear(int year)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // In 2030 the pivot is 1980: 85 becomes 1985 and stays, 30 becomes 1930, lies below the pivot
    // and turns into 2030.
    int pivot = tm.tm_year + 1900 - 50;
    year += pivot / 100 * 100;
    return year < pivot ? year + 100 : year;
}

bool ReadDate(const std::string& s, size_t& pos, TDateTimeParts& p)
{
    size_t start = pos;
    if (!ReadNumber(s, pos, 4, p.Year))
        return false;
    // Judged by the digits typed, not by the value: "24" is expanded, "0024" stays the year 24.
    bool twoDigitYear = pos - start <= 2;
    if (!Expect(s, pos, '-') || !ReadNumber(s, pos, 2, p.Month) || !Expect(s, pos, '-') ||
        !ReadNumber(s, pos, 2, p.Day))
        return false;
    if (twoDigitYear)
        p.Year = ExpandYear(p.Year);
    return true;
}

bool ReadTime(const std::string& s, size_t& pos, TDateTimeParts& p)
{
    if (!ReadNumber(s, pos, 2, p.Hour) || !Expect(s, pos, ':') || !ReadNumber(s, pos, 2, p.Minute))
        return false;
    // Seconds may be left out, but a second colon must be followed by a number.
    return !Expect(s, pos, ':') || ReadNumber(s, pos, 2, p.Second);
}

} // namespace

TDateTime StrToDateTime(const std::string& text)
{
    size_t pos = text.find_first_not_of(' ');
    size_t end = text.find_last_not_of(' ');
    if (pos == std::string::npos)
        NotADateTime(text);
    std::string s = text.substr(pos, end - pos + 1);
    pos = 0;
    TDateTimeParts p;
    // A hyphen anywhere means that the text must start with a date; without one it is read as a
    // time alone.
    bool hasDate = s.find('-') != std::string::npos;
    if (hasDate && !ReadDate(s, pos, p))
        NotADateTime(text);
    if (pos < s.size()) {
        // At least one space must part date and time; more are skipped.
        if (hasDate && !Expect(s, pos, ' '))
            NotADateTime(text);
        while (hasDate && pos < s.size() && s[pos] == ' ')
            ++pos;
        // Anything left after the time makes the whole text invalid.
        if (!ReadTime(s, pos, p) || pos != s.size())
            NotADateTime(text);
    }
    try {
        // A text such as "2023-02-30" reads well and fails only here. The error is raised anew so
        // that it quotes the text as given.
        return EncodeDateTime(p);
    } catch (const ELockgateError&) {
        NotADateTime(text);
    }
}

std::string DateTimeToStr(TDateTime t)
{
    TDateTimeParts p = DecodeDateTime(t);
    char text[32];
    // Milliseconds are dropped, not rounded: 23:59:59.999 prints as 23:59:59.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour,
                  p.Minute, p.Second);
    return text;
}
