#pragma once
// Local wall-clock instants as a day count since 1899-12-30 00:00, the
// fraction being the time of day (the form the database stores as well).
#include <cstdint>
#include <string>

struct TDateTime {
    double Value = 0.0;
};

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// Throws ELockgateError when the parts do not form a valid date and time.
TDateTime EncodeDateTime(const TDateTimeParts& parts);
// Splits to the nearest millisecond.
TDateTimeParts DecodeDateTime(TDateTime t);
TDateTime Now();
// (t * 1440 + minutes) / 1440 on the day count.
TDateTime AddMinutes(TDateTime t, int64_t minutes);

// Text conversions with the process-wide formats: year, month and day
// separated by "-", hours, minutes and optional seconds separated by ":".
// StrToDateTime throws ELockgateError ("'<text>' is not a valid date and time")
// when the text cannot be read; a date alone is midnight of that day.
TDateTime StrToDateTime(const std::string& text);
// "yyyy-mm-dd hh:nn:ss"
std::string DateTimeToStr(TDateTime t);
