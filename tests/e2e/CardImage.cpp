/*
 * Builds comparable text for the card tests: one path cuts a block out of a dump file, the other
 * packs an expected stay into the same 16 bytes, and both end in the same hex formatter, so plain
 * string equality decides. The byte helpers for year, day, hour and minute are shared by the guest
 * sector and its second-sector copy, which differ just in where the bytes stand. Card number dates
 * are worked out separately, from a day count.
 */
#include "CardImage.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "ServerHome.h"

namespace e2e {

namespace {

using Block = std::array<unsigned, 16>;

std::string Hex(const unsigned char* bytes)
{
    std::string hex;
    for (std::size_t i = 0; i < 16; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        hex += (i ? " " : "") + std::string(pair);
    }
    return hex;
}

// Elements are wider than a byte, so sums may run over while a block is built; the mask here keeps
// the low eight bits, 0x123 becoming "23".
std::string Hex(const Block& block)
{
    unsigned char bytes[16];
    for (std::size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(block[i] & 0xFF);
    return Hex(bytes);
}

// The card's packed fields: the year since 2000 in seven bits beside the
// month's high bit; the day in five bits below the month's low three; the
// hour in five bits above the minute's high three; the minute's low three
// above the sequence in the minute (0 for every card lockgate writes).
unsigned YearByte(const StayTime& t)
{
    // October 2016 gives 2 * 16 = 0x20 with the month's high bit set, 0x21; March 2016 stays 0x20.
    return static_cast<unsigned>(2 * (t.Year() - 2000)) | ((t.Month() >> 3) & 1);
}
unsigned DayMonthByte(const StayTime& t)
{
    return (t.Day() & 0x1F) | ((t.Month() & 7) << 5);
}
unsigned HourMinuteByte(const StayTime& t)
{
    // 22:45 gives 22 << 3 = 0xB0 plus 45 >> 3 = 5, so 0xB5; the remaining 45 & 7 = 5 goes to
    // LowMinuteByte as 0xA0.
    return (static_cast<unsigned>(t.Hour()) << 3) | ((static_cast<unsigned>(t.Minute()) >> 3) & 7);
}
unsigned LowMinuteByte(const StayTime& t)
{
    return (static_cast<unsigned>(t.Minute()) & 7) << 5;
}

// The start is split over two blocks: its year byte closes this one, and the day, hour and minute
// open block 1.
Block GuestBlock0(const PackedStay& s)
{
    return {0x01,
            s.systemCode >> 8,
            s.systemCode & 0xFF,
            s.lost ? 0x81u : 0x01u,
            static_cast<unsigned>(s.building),
            static_cast<unsigned>(s.floor),
            static_cast<unsigned>(s.room),
            0xFF,
            0xFF,
            0xFF,
            0xFF,
            0xFF,
            0xFF,
            0xFF,
            0xF0,
            YearByte(s.start)};
}

} // namespace

std::string BlockHex(const std::string& dumpFile, int sector, int block)
{
    const std::string bytes = ReadFile(dumpFile);
    if (bytes.size() != 1024)
        throw std::runtime_error(dumpFile + " is not a 1024-byte card dump");
    // Sector 1 block 2 begins at (4 + 2) * 16 = 96. Just the file's size is checked, so the caller
    // must keep sector and block in range.
    const std::size_t offset = static_cast<std::size_t>(sector * 4 + block) * 16;
    return Hex(reinterpret_cast<const unsigned char*>(bytes.data() + offset));
}

std::string GuestBlockHex(const PackedStay& s, int block)
{
    const Block block0 = GuestBlock0(s);
    if (block == 0)
        return Hex(block0);
    // The nine elements not listed start at zero, which the sum in byte 7 relies on.
    Block block1{DayMonthByte(s.start), HourMinuteByte(s.start), LowMinuteByte(s.start), YearByte(s.end),
                 DayMonthByte(s.end),   HourMinuteByte(s.end),   LowMinuteByte(s.end)};
    // Byte 7: the sum of block 0 and of the seven bytes before it.
    for (unsigned b : block0)
        block1[7] += b;
    for (std::size_t i = 0; i < 7; ++i)
        block1[7] += block1[i];
    return Hex(block1);
}

std::string SecondSectorHex(const PackedStay& s)
{
    return Hex(Block{0x01, YearByte(s.start), DayMonthByte(s.start), HourMinuteByte(s.start),
                     LowMinuteByte(s.start), static_cast<unsigned>(s.building),
                     static_cast<unsigned>(s.floor), static_cast<unsigned>(s.room), 0, 0, 0, 0,
                     YearByte(s.end), DayMonthByte(s.end), HourMinuteByte(s.end), LowMinuteByte(s.end)});
}

std::string CardNumberDate(double dayCount)
{
    using namespace std::chrono;
    // Rounding comes before the cut to minutes, because a fraction of a day held in a double can
    // fall just short of its minute. 2.5 becomes 216000000 ms, two days and twelve hours after
    // 1899-12-30: "190001011200".
    const auto ms = static_cast<long long>(std::llround(dayCount * 86400000.0));
    const sys_days epoch = year{1899} / 12 / 30;
    const auto instant = sys_time<milliseconds>(epoch) + milliseconds(ms);
    const auto day = floor<days>(instant);
    const year_month_day date(day);
    const hh_mm_ss time(floor<minutes>(instant - day));
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02u%02u%02ld%02ld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()));
    return text;
}

} // namespace e2e
