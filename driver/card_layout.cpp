/*
 * Converts between a stay record and the packed bytes of the card blocks. The builders combine
 * small byte packers that mask each value to its bit width without reporting a loss, so a record
 * has to pass FitsTheCard first, as CreateGuestCard ensures before it opens the port. Decoding
 * goes the other way: it checks the markers, sorts out blank cards and other kinds, and unpacks
 * the stay for guest cards alone. Packers and unpacker share one bit layout and have to change
 * together.
 */
#include "card_layout.h"

namespace vexacard {
namespace {

constexpr uint8_t kAgentMarkStart = 0x5A;
constexpr uint8_t kAgentMarkEnd = 0xA5;
constexpr uint8_t kLostBit = 0x80;

// Going through unsigned keeps the shifts and masks of the packers well defined for negative input
// too.
uint32_t Bits(int32_t value)
{
    return static_cast<uint32_t>(value);
}
uint8_t Byte(uint32_t value)
{
    return static_cast<uint8_t>(value & 0xFF);
}

// Sums all of block 0 and the first seven bytes of block 1, modulo 256. The result belongs in byte
// 7 of block 1, which is why the sum stops before it and why every other byte must be in place
// first.
uint8_t Checksum(const GuestBlocks& blocks)
{
    uint32_t sum = 0;
    for (uint8_t b : blocks.block0)
        sum += b;
    for (int i = 0; i < 7; ++i)
        sum += blocks.block1[static_cast<std::size_t>(i)];
    return Byte(sum);
}

// Kinds other than the guest card report a code of their own.
std::optional<int32_t> CardTypeOfKind(uint8_t kind, const BlockData& block0)
{
    switch (kind) {
    case 1:
        return kCardTypeGuest;
    case 2:
        return 2;
    case 4:
        // Kind 4 covers two reported codes, told apart by the bytes that hold floor and room on a
        // guest card: 00 FF gives 23, anything else 22.
        return (block0[5] == 0x00 && block0[6] == 0xFF) ? 23 : 22;
    case 6:
        return 6;
    case 7:
        return 93;
    case 16:
        return 16;
    case 17:
        return 17;
    case 18:
        return 18;
    case 22:
        return 92;
    case 24:
        return 89;
    case 32:
        return kCardTypeKind32;
    default:
        return std::nullopt;
    }
}

// Reverses the packers. A month is split over two bytes: year byte 0x31 and day byte 0x65 give
// year 2000 + 24, month 1 * 8 + 3 = 11 and day 5. Minutes are split likewise, with the upper three
// bits beside the hour and the lower three above the sequence.
void FillStay(const BlockData& b0, const BlockData& b1, GuestCardRecord& r)
{
    r.BuildingNo = b0[4];
    r.FloorNo = b0[5];
    r.RoomNo = b0[6];
    r.LostFlag = (b0[3] & kLostBit) ? 1 : 0;
    r.StartYear = 2000 + (b0[15] >> 1);
    r.StartMonth = (b0[15] & 1) * 8 + (b1[0] >> 5);
    r.StartDay = b1[0] & 0x1F;
    r.StartHour = b1[1] >> 3;
    r.StartMinute = (b1[1] & 7) * 8 + (b1[2] >> 5);
    r.SequenceInMinute = b1[2] & 0x1F;
    r.EndYear = 2000 + (b1[3] >> 1);
    r.EndMonth = (b1[3] & 1) * 8 + (b1[4] >> 5);
    r.EndDay = b1[4] & 0x1F;
    r.EndHour = b1[5] >> 3;
    r.EndMinute = (b1[5] & 7) * 8 + (b1[6] >> 5);
}

} // namespace

namespace {

bool Within(int32_t value, int32_t low, int32_t high)
{
    return value >= low && value <= high;
}

bool DateTimeFits(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute)
{
    return Within(year, 2000, 2127) && Within(month, 1, 12) && Within(day, 1, 31) && Within(hour, 0, 23) &&
           Within(minute, 0, 59);
}

} // namespace

bool FitsTheCard(const GuestCardRecord& r)
{
    return Within(r.BuildingNo, 0, 255) && Within(r.FloorNo, 0, 255) && Within(r.RoomNo, 0, 255) &&
           Within(r.SequenceInMinute, 0, 31) &&
           DateTimeFits(r.StartYear, r.StartMonth, r.StartDay, r.StartHour, r.StartMinute) &&
           DateTimeFits(r.EndYear, r.EndMonth, r.EndDay, r.EndHour, r.EndMinute);
}

// Doubling the year offset leaves bit 0 free for the top bit of the month. November 2024 gives 48
// | 1 = 0x31; year 2127 gives 254, the last that fits.
uint8_t YearByte(int32_t year, int32_t month)
{
    return Byte((2u * Bits(year) - 4000u) | ((Bits(month) >> 3) & 1u));
}

uint8_t DayMonthByte(int32_t day, int32_t month)
{
    return Byte((Bits(day) & 0x1F) | ((Bits(month) & 7) << 5));
}

// The hour fills the upper five bits and the minute's top three bits the rest: 14:45 gives 112 | 5
// = 0x75. The minute's remaining 5 goes into the next byte, which with sequence 3 becomes 0xA3.
uint8_t HourMinuteByte(int32_t hour, int32_t minute)
{
    return Byte(((Bits(hour) & 0x1F) << 3) | ((Bits(minute) >> 3) & 7));
}

uint8_t MinuteSequenceByte(int32_t minute, int32_t sequence)
{
    return Byte(((Bits(minute) & 7) << 5) | (Bits(sequence) & 0x1F));
}

uint8_t EndMinuteByte(int32_t minute)
{
    return Byte((Bits(minute) & 7) << 5);
}

GuestBlocks BuildGuestBlocks(const GuestCardRecord& r, uint16_t systemCode)
{
    GuestBlocks g;
    // The system code is stored high byte first. In byte 3 the low seven bits are the card kind, 1
    // for a guest card, and the top bit marks it as lost; a zero or negative LostFlag leaves that
    // bit clear.
    g.block0 = {0x01,
                Byte(systemCode >> 8u),
                Byte(systemCode),
                r.LostFlag > 0 ? uint8_t{0x81} : uint8_t{0x01},
                Byte(Bits(r.BuildingNo)),
                Byte(Bits(r.FloorNo)),
                Byte(Bits(r.RoomNo)),
                0xFF,
                0xFF,
                0xFF,
                0xFF,
                0xFF,
                0xFF,
                0xFF,
                0xF0,
                YearByte(r.StartYear, r.StartMonth)};
    g.block1 = {DayMonthByte(r.StartDay, r.StartMonth),
                HourMinuteByte(r.StartHour, r.StartMinute),
                MinuteSequenceByte(r.StartMinute, r.SequenceInMinute),
                YearByte(r.EndYear, r.EndMonth),
                DayMonthByte(r.EndDay, r.EndMonth),
                HourMinuteByte(r.EndHour, r.EndMinute),
                EndMinuteByte(r.EndMinute)};
    // Has to come last, because the sum covers the bytes filled in above.
    g.block1[7] = Checksum(g);
    return g;
}

// Leaves kind and start time at zero, the pattern DecodeGuestCard reports as a blank card, while
// the leading 0x01 keeps the block recognisable. The checksum is therefore 1.
GuestBlocks BuildEraseBlocks()
{
    GuestBlocks g;
    g.block0[0] = 0x01;
    g.block1[7] = Checksum(g);
    return g;
}

BlockData BuildSecondSectorBlock(const GuestCardRecord* r)
{
    if (r == nullptr)
        return {};
    // Uses the same packed date bytes as the guest sector but in another order, with the start
    // before the room codes and the end in the last four bytes. It carries no system code, lost
    // mark or checksum.
    return {0x01,
            YearByte(r->StartYear, r->StartMonth),
            DayMonthByte(r->StartDay, r->StartMonth),
            HourMinuteByte(r->StartHour, r->StartMinute),
            MinuteSequenceByte(r->StartMinute, r->SequenceInMinute),
            Byte(Bits(r->BuildingNo)),
            Byte(Bits(r->FloorNo)),
            Byte(Bits(r->RoomNo)),
            0x00,
            0x00,
            0x00,
            0x00,
            YearByte(r->EndYear, r->EndMonth),
            DayMonthByte(r->EndDay, r->EndMonth),
            HourMinuteByte(r->EndHour, r->EndMinute),
            EndMinuteByte(r->EndMinute)};
}

std::optional<uint32_t> DecodeGuestCard(const SPCarderFrame& answer, GuestCardRecord& record)
{
    record = GuestCardRecord{};
    // Tested before the three blocks are indexed below. Blocks are taken by their position in the
    // answer, not by BlockNo.
    if (answer.BlockError || answer.Blocks.size() < 3)
        return std::nullopt;
    // An answer without read data carries no card content.
    const BlockData none{};
    const BlockData& b0 = answer.ReadMode ? answer.Blocks[0].Data : none;
    const BlockData& b1 = answer.ReadMode ? answer.Blocks[1].Data : none;
    const BlockData& b2 = answer.ReadMode ? answer.Blocks[2].Data : none;
    if (b0[0] != 0x01 || b2[0] != kAgentMarkStart || b2[5] != kAgentMarkEnd)
        return std::nullopt;
    // The agent id is stored low byte first: 78 56 34 12 reads as 0x12345678.
    const uint32_t agentId =
        b2[1] | (uint32_t{b2[2]} << 8) | (uint32_t{b2[3]} << 16) | (uint32_t{b2[4]} << 24);
    const uint8_t kind = b0[3] & 0x7F;
    // Blank has to be recognised before the kind lookup, which knows no kind 0. Kind 0 with any
    // start byte set is thus refused as undecodable.
    if (kind == 0 && b0[15] == 0 && b1[0] == 0 && b1[1] == 0 && b1[2] == 0) {
        record.CardType = kCardTypeBlank;
        return agentId;
    }
    const auto cardType = CardTypeOfKind(kind, b0);
    if (!cardType)
        return std::nullopt;
    record.CardType = *cardType;
    // For other kinds the stay fields remain zero, as these bytes are not read as a stay.
    if (*cardType == kCardTypeGuest)
        FillStay(b0, b1, record);
    return agentId;
}

} // namespace vexacard
