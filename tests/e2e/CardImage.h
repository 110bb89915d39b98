#pragma once
// The simulator's card dump as the tests read it: the standard 1024-byte
// Mifare 1K layout, sector s block b at byte (4 s + b) x 16.
#include <string>

#include "TestStay.h"

namespace e2e {

// The 16 bytes of a block as upper-case hex pairs separated by blanks
// ("01 07 0A …"), so that a failed comparison shows the bytes.
std::string BlockHex(const std::string& dumpFile, int sector, int block);

// "yyyymmddhhnn" of a day count, the seconds dropped after rounding to the
// nearest millisecond: the date part of a card number.
std::string CardNumberDate(double dayCount);

// A guest card as the card layout packs it, to compare with BlockHex: the
// codes as numbers, the lost flag a new card carries (a copy's is clear),
// the start and end minutes, and the system code of the information code.
struct PackedStay {
    int building = 1, floor = 2, room = 3;
    bool lost = true;
    StayTime start, end;
    unsigned systemCode = 0x070A;
};

// Block 0 or 1 of the guest sector holding the stay.
std::string GuestBlockHex(const PackedStay& stay, int block);
// Block 0 of the second sector, the stay's copy.
std::string SecondSectorHex(const PackedStay& stay);

} // namespace e2e
