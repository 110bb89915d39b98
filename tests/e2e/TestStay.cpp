/*
 * Works out the test stays from the local date and prints their times in the forms that requests,
 * log and cards use. A StayTime is a calendar day plus minutes since midnight with no time zone,
 * so adding minutes meets no daylight-saving jump. TheStay fixes its dates on the first call, and
 * EndedStay and OneDigitStay count from it, so the three agree even when a run passes midnight.
 */
#include "TestStay.h"

#include <cstdio>
#include <ctime>

namespace e2e {

using namespace std::chrono;

namespace {

year_month_day DateOf(local_days day)
{
    return year_month_day(day);
}

template <typename... Values> std::string Printed(const char* format, Values... values)
{
    char text[32];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

} // namespace

StayTime StayTime::At(local_days day, int hour, int minute)
{
    return StayTime{day, hours(hour) + minutes(minute)};
}

int StayTime::Year() const
{
    return static_cast<int>(DateOf(day).year());
}

unsigned StayTime::Month() const
{
    return static_cast<unsigned>(DateOf(day).month());
}

unsigned StayTime::Day() const
{
    return static_cast<unsigned>(DateOf(day).day());
}

// 875 minutes give hour 14 here and 35 in Minute; time has to stay from 0 to 1439 for both to form
// a clock time.
int StayTime::Hour() const
{
    return static_cast<int>(time.count() / 60);
}

int StayTime::Minute() const
{
    return static_cast<int>(time.count() % 60);
}

std::string StayTime::Date(char separator) const
{
    return Printed("%04d%c%02u%c%02u", Year(), separator, Month(), separator, Day());
}

std::string StayTime::Time() const
{
    return Printed("%02d:%02d:00", Hour(), Minute());
}

std::string StayTime::Logged() const
{
    return Date() + " " + Time().substr(0, 5);
}

std::string StayTime::Contract(const std::string& offset) const
{
    return Date() + "T" + Time() + offset;
}

std::string StayTime::CardDate() const
{
    return Printed("%04d%02u%02u%02d%02d", Year(), Month(), Day(), Hour(), Minute());
}

double StayTime::DayCount() const
{
    const local_days epoch{year{1899} / 12 / 30};
    // A day has 1440 minutes, so 1900-01-01 12:00 is 2 + 720/1440 = 2.5.
    return static_cast<double>((day - epoch).count()) + static_cast<double>(time.count()) / 1440.0;
}

StayTime StayTime::operator+(minutes minutes) const
{
    const local_time<std::chrono::minutes> at = day + time + minutes;
    // floor goes to the earlier midnight, so 00:03 minus 5 minutes becomes 23:58 of the day
    // before, not a negative time.
    const local_days newDay = floor<days>(at);
    return StayTime{newDay, at - newDay};
}

local_days Today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
}

const Stay& TheStay()
{
    static const Stay stay{StayTime::At(Today() + days(1), 14, 0), StayTime::At(Today() + days(3), 12, 0)};
    return stay;
}

Stay EndedStay()
{
    const local_days day = TheStay().checkIn.day;
    return Stay{StayTime::At(day - days(4), 14, 0), StayTime::At(day - days(2), 12, 0)};
}

Stay OneDigitStay()
{
    local_days day = TheStay().checkIn.day;
    // Starting on 10 September, this runs to 1 January, past the two-digit days and then the
    // two-digit months.
    while (StayTime::At(day, 0, 0).Month() > 9 || StayTime::At(day, 0, 0).Day() > 9)
        day += days(1);
    return Stay{StayTime::At(day, 14, 0), StayTime::At(day + days(1), 12, 0)};
}

int64_t CardNumber(const StayTime& start, const std::string& building, const std::string& floor,
                   const std::string& room)
{
    // Joined as text before conversion, so zeros inside codes survive: 2031-05-04 14:00 with 0,
    // 01, 01 gives 20310504140000101. stoll throws when the codes make the number too long for 64
    // bits.
    return std::stoll(start.CardDate() + building + floor + room);
}

} // namespace e2e
