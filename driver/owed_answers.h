#pragma once
// The answers a port may still deliver: requests written to the encoder whose
// answer did not come in time. The encoder answers one request at a time, in
// the order it was sent them, so the answer to a request that none of the
// owed answers can be taken for marks the end of all of them.
#include <bitset>
#include <cstdint>

#include "frame.h"

namespace vexacard {

class OwedAnswers {
public:
    // A request to the sector was written and its answer was not taken.
    void Owe(int32_t sectorNo);
    // The marker was answered: whatever was asked before it has been
    // answered by now or never will be.
    void Settle() { sectors_.reset(); }
    bool Any() const { return sectors_.any(); }
    bool Owes(int32_t sectorNo) const { return sectors_.test(static_cast<uint8_t>(sectorNo)); }

    // A request whose answer, data or refusal alike, names a sector that no
    // owed answer names: the serial-number query while no device command is
    // owed, otherwise a read of block 0 of the lowest card sector not owed,
    // with the transport key. Neither changes the card nor makes the encoder
    // signal.
    SPCarderFrame Marker();

private:
    std::bitset<256> sectors_; // by the sector byte that travels
};

} // namespace vexacard
