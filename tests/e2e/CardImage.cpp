/*
 * Turns raw test data into text that can be compared: a block of a card dump into hex, and a
 * fractional day count into the digits of a date and time.
 */
#include "CardImage.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "ServerHome.h"

namespace e2e {

std::string BlockHex(const std::string& dumpFile, int sector, int block)
{
    const std::string bytes = ReadFile(dumpFile);
    if (bytes.size() != 1024)
        throw std::runtime_error(dumpFile + " is not a 1024-byte card dump");
    std::string hex;
    // Sector 1, block 2 is block 6 of the card and starts at byte 96.
    const std::size_t offset = static_cast<std::size_t>(sector * 4 + block) * 16;
    for (std::size_t i = 0; i < 16; ++i) {
        char pair[4];
        // Without the cast a byte from 0x80 up could be negative as a char and print as FFFFFF80.
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(bytes[offset + i]));
        hex += (i ? " " : "") + std::string(pair);
    }
    return hex;
}

std::string CardNumberDate(double dayCount)
{
    using namespace std::chrono;
    // Rounding comes before the cut to minutes, as a double a hair below a full minute would
    // otherwise lose that minute. A count of 2.5 gives 190001011200.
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
