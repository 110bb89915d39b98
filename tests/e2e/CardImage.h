#pragma once
// The simulator's card dump as the tests read it: the standard 1024-byte
// Mifare 1K layout, sector s block b at byte (4 s + b) x 16.
#include <string>

namespace e2e {

// The 16 bytes of a block as upper-case hex pairs separated by blanks
// ("01 07 0A …"), so that a failed comparison shows the bytes.
std::string BlockHex(const std::string& dumpFile, int sector, int block);

// "yyyymmddhhnn" of a day count, the seconds dropped after rounding to the
// nearest millisecond: the date part of a card number.
std::string CardNumberDate(double dayCount);

} // namespace e2e
