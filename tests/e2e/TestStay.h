#pragma once
// The stays the tests and benchmarks ask cards for, dated from the day they
// run: a stay whose end has passed gets no card, so no fixed date stays
// usable. Card numbers, day counts and packed card bytes are derived from
// these dates here, never typed out.
#include <chrono>
#include <cstdint>
#include <string>

namespace e2e {

// A local date and time to the minute, as the hotel system writes a stay.
struct StayTime {
    std::chrono::local_days day;
    std::chrono::minutes time{0}; // since the day's midnight

    static StayTime At(std::chrono::local_days day, int hour, int minute);

    int Year() const;
    unsigned Month() const;
    unsigned Day() const;
    int Hour() const;
    int Minute() const;

    // "yyyy-mm-dd" (another separator for requests that use one).
    std::string Date(char separator = '-') const;
    // "hh:nn:00"
    std::string Time() const;
    // "yyyy-mm-dd hh:nn", as the log names a card's start and end.
    std::string Logged() const;
    // "yyyy-mm-ddThh:nn:00" and the offset ("+01:00"): the room-key
    // contract's form of this local time in a zone of that offset.
    std::string Contract(const std::string& offset) const;
    // "yyyymmddhhnn": the date part of the number of a card starting then.
    std::string CardDate() const;
    // Days since 1899-12-30 00:00, the form the store keeps date-times in.
    double DayCount() const;

    StayTime operator+(std::chrono::minutes minutes) const;
    StayTime operator-(std::chrono::minutes minutes) const { return *this + -minutes; }
};

struct Stay {
    StayTime checkIn, checkOut;
};

// Today by this computer's local clock.
std::chrono::local_days Today();

// The stay of every request that names none: check-in tomorrow at 14:00,
// check-out two days later at 12:00. Taken once per program, so that a run
// that goes past midnight keeps one stay, and that stay is still live.
const Stay& TheStay();

// A stay that is over: check-in three days before the program's first day
// at 14:00, check-out the day before that day at 12:00.
Stay EndedStay();

// A live stay whose check-in day has a one-digit month and a one-digit day
// (the first such day from TheStay's check-in on), at 14:00; check-out the
// next day at 12:00. For numbers whose date parts are padded with zeros.
Stay OneDigitStay();

// The number a card that starts at `start` is written with: its date part
// and the codes as the request sent them, joined.
int64_t CardNumber(const StayTime& start, const std::string& building, const std::string& floor,
                   const std::string& room);

} // namespace e2e
