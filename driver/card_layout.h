#pragma once
// What the library writes into and reads out of a guest card: the stay data
// in blocks 0 and 1 of the guest sector, the agent block 2, the copy in block
// 0 of the second sector, and the card kinds.
#include <cstdint>
#include <optional>

#include "frame.h"
#include "vexacard.h"

namespace vexacard {

struct GuestBlocks {
    BlockData block0{};
    BlockData block1{};
};

// Card kind codes as reported in CardType for the kinds that are not guest cards.
constexpr int32_t kCardTypeBlank = 0;
constexpr int32_t kCardTypeGuest = 1;
constexpr int32_t kCardTypeKind32 = 88; // read, but never written or erased

// Whether every field the card holds is within what its bits can carry as
// that field: codes 0 to 255, years 2000 to 2127, months 1 to 12, days 1 to
// 31, hours 0 to 23, minutes 0 to 59, the sequence 0 to 31. A record outside
// would be cut to other values on the card, so it is not written at all.
// CardType, LostFlag (any value is a yes or a no) and the reserved fields
// are not held as such and not checked.
bool FitsTheCard(const GuestCardRecord& record);

GuestBlocks BuildGuestBlocks(const GuestCardRecord& record, uint16_t systemCode);
GuestBlocks BuildEraseBlocks();
// Block 0 of the second sector: the stay of the record, or all zero to erase.
BlockData BuildSecondSectorBlock(const GuestCardRecord* record);

// Decodes the answer to a read of blocks 0, 1 and 2 of the guest sector into
// record (cleared first). Returns the agent id found on the card, or nothing
// when the card cannot be decoded.
std::optional<uint32_t> DecodeGuestCard(const SPCarderFrame& answer, GuestCardRecord& record);

// The packed bytes of dates and times (values are cut to their bit widths).
uint8_t YearByte(int32_t year, int32_t month);
uint8_t DayMonthByte(int32_t day, int32_t month);
uint8_t HourMinuteByte(int32_t hour, int32_t minute);
uint8_t MinuteSequenceByte(int32_t minute, int32_t sequence);
uint8_t EndMinuteByte(int32_t minute);

} // namespace vexacard
