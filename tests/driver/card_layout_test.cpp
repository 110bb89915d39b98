#include <gtest/gtest.h>

#include <cstring>

#include "card_layout.h"
#include "sample_stay.h"

namespace vexacard {
namespace {

// The number is stored low byte first: 0xCAFEF00D becomes 0D F0 FE CA between the marks. The marks
// are parameters so that a caller can spoil them; 0x77 and 0x88 lie after the end mark and are not
// part of the number.
BlockData Agent(uint32_t agentId, uint8_t start = 0x5A, uint8_t end = 0xA5)
{
    return {start,
            static_cast<uint8_t>(agentId),
            static_cast<uint8_t>(agentId >> 8),
            static_cast<uint8_t>(agentId >> 16),
            static_cast<uint8_t>(agentId >> 24),
            end,
            0x77,
            0x88};
}

// Valid and ReadMode are set by hand because no codec runs here, and an answer without ReadMode is
// refused by the decoder.
SPCarderFrame ReadAnswer(const BlockData& b0, const BlockData& b1, const BlockData& b2)
{
    SPCarderFrame f;
    f.Valid = true;
    f.ReadMode = true;
    f.AddBlock(0, b0);
    f.AddBlock(1, b1);
    f.AddBlock(2, b2);
    return f;
}

// Byte 15 is (2016 - 2000) << 1 = 0x20, whose lowest bit is the top bit of the month. Then 0x77 is
// month 3 << 5 plus day 23, and 0xB0 is hour 22 << 3. The end follows the same scheme: 0x20, 0x78
// and 0x60 give 24 March, 12:00. The last byte is the sum of the 23 bytes before it, cut to eight
// bits: 0x73.
TEST(BuildGuestBlocks, WorkedExampleOfA2016Stay)
{
    const GuestBlocks g = BuildGuestBlocks(SampleStay(), 0x1234);
    EXPECT_EQ(g.block0, (BlockData{0x01, 0x12, 0x34, 0x01, 0x01, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xF0, 0x20}));
    EXPECT_EQ(g.block1, (BlockData{0x77, 0xB0, 0x00, 0x20, 0x78, 0x60, 0x00, 0x73}));
}

// Stays that end on a minute whose low three bits are not zero: block 1
// byte 6 carries them, and the checksum in byte 7 sums it with the rest.
struct EndMinuteCase {
    int32_t endMinute;
    uint8_t hourMinuteByte, endMinuteByte, checksum;
};

void PrintTo(const EndMinuteCase& c, std::ostream* os)
{
    *os << "12:" << c.endMinute;
}

class EndMinuteLayout : public ::testing::TestWithParam<EndMinuteCase> {};

TEST_P(EndMinuteLayout, ChecksumSumsEveryByteBeforeIt)
{
    const EndMinuteCase& c = GetParam();
    GuestCardRecord r = SampleStay();
    r.EndMinute = c.endMinute;
    const GuestBlocks g = BuildGuestBlocks(r, 0x1234);
    EXPECT_EQ(g.block1,
              (BlockData{0x77, 0xB0, 0x00, 0x20, 0x78, c.hourMinuteByte, c.endMinuteByte, c.checksum}));
}

INSTANTIATE_TEST_SUITE_P(Minutes, EndMinuteLayout,
                         ::testing::Values(EndMinuteCase{37, 0x64, 0xA0, 0x17},
                                           EndMinuteCase{1, 0x60, 0x20, 0x93},
                                           EndMinuteCase{59, 0x67, 0x60, 0xDA}));

TEST(BuildGuestBlocks, LostFlagChangesOnlyTheKindByteAndTheChecksum)
{
    const GuestBlocks plain = BuildGuestBlocks(SampleStay(), 0x1234);
    GuestCardRecord lost = SampleStay();
    lost.LostFlag = 1;
    GuestBlocks g = BuildGuestBlocks(lost, 0x1234);
    // The flag adds 0x80 to the kind byte, and so to the sum: 0x73 + 0x80 = 0xF3.
    EXPECT_EQ(g.block0[3], 0x81);
    EXPECT_EQ(g.block1[7], 0xF3);
    // Putting the two changed bytes back lets the whole-block comparisons prove that no other byte
    // moved.
    g.block0[3] = plain.block0[3];
    g.block1[7] = plain.block1[7];
    EXPECT_EQ(g.block0, plain.block0);
    EXPECT_EQ(g.block1, plain.block1);
    lost.LostFlag = -1; // only values above zero mark a card as lost
    EXPECT_EQ(BuildGuestBlocks(lost, 0x1234).block0[3], 0x01);
}

// yearRead and monthRead are what decoding returns, which differs from the input once the year no
// longer fits its seven bits.
struct PackCase {
    int32_t year, month, day;
    uint8_t yearByte, dayMonthByte;
    int32_t yearRead, monthRead;
};

void PrintTo(const PackCase& c, std::ostream* os)
{
    *os << c.year << "-" << c.month << "-" << c.day;
}

class DatePacking : public ::testing::TestWithParam<PackCase> {};

// Month 12 is binary 1100: its top bit joins the year byte, (16 << 1) | 1 = 0x21, and the low
// three bits join the day, (4 << 5) | 31 = 0x9F. A decoder that ignored the split bit would read
// month 4.
TEST_P(DatePacking, PacksTheMonthIntoFourBitsAndReadsItBack)
{
    const PackCase& c = GetParam();
    GuestCardRecord r = SampleStay();
    r.StartYear = c.year;
    r.StartMonth = c.month;
    r.StartDay = c.day;
    const GuestBlocks g = BuildGuestBlocks(r, 0x1234);
    EXPECT_EQ(g.block0[15], c.yearByte);
    EXPECT_EQ(g.block1[0], c.dayMonthByte);
    GuestCardRecord back{};
    ASSERT_TRUE(DecodeGuestCard(ReadAnswer(g.block0, g.block1, Agent(1)), back));
    EXPECT_EQ(back.StartYear, c.yearRead);
    EXPECT_EQ(back.StartMonth, c.monthRead);
    EXPECT_EQ(back.StartDay, c.day & 0x1F);
}

// Months 7 and 8 sit on either side of the split bit. Year 2128 gives 128 << 1 = 256, which wraps
// to 0 and reads back as 2000; day 40 keeps its low five bits and becomes 8.
INSTANTIATE_TEST_SUITE_P(
    Dates, DatePacking,
    ::testing::Values(PackCase{2016, 12, 31, 0x21, 0x9F, 2016, 12}, PackCase{2016, 8, 1, 0x21, 0x01, 2016, 8},
                      PackCase{2000, 1, 1, 0x00, 0x21, 2000, 1}, PackCase{2127, 7, 15, 0xFE, 0xEF, 2127, 7},
                      PackCase{2128, 3, 5, 0x00, 0x65, 2000, 3}, PackCase{2016, 3, 40, 0x20, 0x68, 2016, 3}));

TEST(BuildGuestBlocks, CutsOutOfRangeValuesToTheirBitWidths)
{
    GuestCardRecord r = SampleStay();
    r.BuildingNo = 0x1FF;
    r.StartHour = 33; // 5 bits: 1
    r.StartMinute = 63;
    r.SequenceInMinute = 40; // 5 bits: 8
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
    // be an int constant either.
    r.EndYear = -2147483647 - 1;
    const GuestBlocks g = BuildGuestBlocks(r, 0x1234);
    EXPECT_EQ(g.block0[4], 0xFF);
    EXPECT_EQ(g.block1[1], (1 << 3) | 7);
    // Minute 63 is split into 7 and 7: the upper three bits go below the hour and the lower three
    // above the sequence number.
    EXPECT_EQ(g.block1[2], (7 << 5) | 8);
    // Doubling the distance from 2000 in 32-bit unsigned arithmetic drops the 2^31 part and leaves
    // -4000, whose low byte is 0x60. Signed arithmetic would overflow here.
    EXPECT_EQ(g.block1[3], static_cast<uint8_t>(0u - 4000u));
}

// The leading 1 must survive an erase, since the decoder refuses a block 0 that starts otherwise.
// As the sole nonzero byte before the checksum, it also makes the sum 1.
TEST(BuildEraseBlocks, IsTheBlankPatternWithChecksumOne)
{
    const GuestBlocks g = BuildEraseBlocks();
    EXPECT_EQ(g.block0, (BlockData{0x01}));
    EXPECT_EQ(g.block1, (BlockData{0, 0, 0, 0, 0, 0, 0, 0x01}));
}

// The start lies in bytes 1 to 4, the room numbers in 5 to 7 and the end in 12 to 15. December the
// 24th gives 0x21 and 0x98, so the split month bit is used here as well. A null record yields a
// block of zeros.
TEST(BuildSecondSectorBlock, CopiesTheStayWithoutSystemCodeOrChecksum)
{
    GuestCardRecord r = SampleStay();
    r.SequenceInMinute = 5;
    r.EndMonth = 12;
    EXPECT_EQ(BuildSecondSectorBlock(&r),
              (BlockData{0x01, 0x20, 0x77, 0xB0, 0x05, 1, 1, 1, 0, 0, 0, 0, 0x21, 0x98, 0x60, 0x00}));
    EXPECT_EQ(BuildSecondSectorBlock(nullptr), BlockData{});
}

// The values reach into the split and upper bits: minute 47 uses both halves, month 11 needs its
// top bit, and building 200 and the agent number would turn negative if bytes were sign-extended.
TEST(DecodeGuestCard, ReadsBackEveryFieldOfAWrittenStay)
{
    GuestCardRecord r = SampleStay();
    r.StartMinute = 47;
    r.SequenceInMinute = 31;
    r.EndMonth = 11;
    r.EndMinute = 59;
    r.LostFlag = 5;
    r.BuildingNo = 200;
    const GuestBlocks g = BuildGuestBlocks(r, 0xBEEF);
    GuestCardRecord back{};
    // A leftover in a field the card does not store; the comparison below passes only if decoding
    // resets it.
    back.Reserved2 = 99;
    const auto agent = DecodeGuestCard(ReadAnswer(g.block0, g.block1, Agent(0xCAFEF00D)), back);
    ASSERT_TRUE(agent);
    EXPECT_EQ(*agent, 0xCAFEF00Du);
    GuestCardRecord expected = r;
    expected.CardType = 1;
    // The card has one bit for the flag, so 5 comes back as 1.
    expected.LostFlag = 1;
    // Comparing raw memory works because the record is made of 32-bit integers without padding.
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);
}

TEST(DecodeGuestCard, AnErasedCardIsBlank)
{
    const GuestBlocks g = BuildEraseBlocks();
    GuestCardRecord back{};
    back.RoomNo = 7;
    ASSERT_TRUE(DecodeGuestCard(ReadAnswer(g.block0, g.block1, Agent(42)), back));
    EXPECT_EQ(back.CardType, 0);
    EXPECT_EQ(back.RoomNo, 0);
}

// cardType is empty where decoding must fail. Bytes 5 and 6 matter to the result for kind 4.
struct KindCase {
    uint8_t kindByte;
    uint8_t byte5, byte6;
    std::optional<int32_t> cardType;
};

void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << "kind byte " << int{c.kindByte} << " bytes 5/6 " << int{c.byte5} << "/" << int{c.byte6};
}

class CardKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(CardKinds, TranslatesTheKindByteAndFillsNothingElse)
{
    const KindCase& c = GetParam();
    // The building number and the dates are filled in on purpose: for these kinds they must not
    // leak into the record.
    BlockData b0{0x01, 0x12, 0x34, c.kindByte, 9, c.byte5, c.byte6};
    b0[15] = 0x20;
    const BlockData b1{0x77, 0xB0};
    GuestCardRecord back{};
    const auto agent = DecodeGuestCard(ReadAnswer(b0, b1, Agent(3)), back);
    // An unknown kind ends the test after this check, because the optional below would have
    // nothing to dereference.
    ASSERT_EQ(agent.has_value(), c.cardType.has_value());
    if (!c.cardType)
        return;
    EXPECT_EQ(back.CardType, *c.cardType);
    GuestCardRecord onlyType{};
    onlyType.CardType = *c.cardType;
    EXPECT_EQ(std::memcmp(&back, &onlyType, sizeof back), 0);
}

// Kind 4 becomes 23 with bytes 00 and FF, and 22 when either differs. The 0x80 | 32 case shows
// that the lost bit is masked off before translation, and the comparison shows it is not reported
// for this kind.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CardKinds,
    ::testing::Values(KindCase{2, 0, 0, 2}, KindCase{4, 0x00, 0xFF, 23}, KindCase{4, 0x01, 0xFF, 22},
                      KindCase{4, 0x00, 0xFE, 22}, KindCase{6, 0, 0, 6}, KindCase{7, 0, 0, 93},
                      KindCase{16, 0, 0, 16}, KindCase{17, 0, 0, 17}, KindCase{18, 0, 0, 18},
                      KindCase{22, 0, 0, 92}, KindCase{24, 0, 0, 89}, KindCase{32, 0, 0, 88},
                      KindCase{0x80 | 32, 0, 0, 88}, KindCase{5, 0, 0, std::nullopt},
                      KindCase{0, 0, 0, std::nullopt}, KindCase{127, 0, 0, std::nullopt}));

struct BadAnswerCase {
    const char* name;
    SPCarderFrame answer;
};

void PrintTo(const BadAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

SPCarderFrame GoodAnswer()
{
    const GuestBlocks g = BuildGuestBlocks(SampleStay(), 0x1234);
    return ReadAnswer(g.block0, g.block1, Agent(1));
}

// Each call starts from a fresh good answer, so a case carries a single defect. The lambdas
// convert to a plain function pointer because they capture nothing.
SPCarderFrame Changed(void (*change)(SPCarderFrame&))
{
    SPCarderFrame f = GoodAnswer();
    change(f);
    return f;
}

class UndecodableCard : public ::testing::TestWithParam<BadAnswerCase> {};

TEST_P(UndecodableCard, FailsAndLeavesTheRecordCleared)
{
    // The room number is set first to show that a failed decode clears the record instead of
    // leaving the previous card's data in it.
    GuestCardRecord back{};
    back.RoomNo = 12;
    EXPECT_FALSE(DecodeGuestCard(GetParam().answer, back));
    EXPECT_EQ(back.RoomNo, 0);
    EXPECT_EQ(back.CardType, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UndecodableCard,
    ::testing::Values(
        BadAnswerCase{"NoAgentStartMark", Changed([](SPCarderFrame& f) { f.Blocks[2].Data[0] = 0x5B; })},
        BadAnswerCase{"NoAgentEndMark", Changed([](SPCarderFrame& f) { f.Blocks[2].Data[5] = 0x00; })},
        BadAnswerCase{"Block0DoesNotStartWithOne",
                      Changed([](SPCarderFrame& f) { f.Blocks[0].Data[0] = 0; })},
        BadAnswerCase{"OnlyTwoBlocks", Changed([](SPCarderFrame& f) { f.Blocks.pop_back(); })},
        BadAnswerCase{"BlockError", Changed([](SPCarderFrame& f) { f.BlockError = true; })},
        BadAnswerCase{"NotReadData", Changed([](SPCarderFrame& f) { f.ReadMode = false; })}),
    [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace vexacard

namespace vexacard {
namespace {

// The pointer to member lets one test body walk through the record's fields.
struct FieldRange {
    const char* name;
    int32_t GuestCardRecord::*field;
    int32_t lowest, highest; // what the card holds
};

void PrintTo(const FieldRange& c, std::ostream* os)
{
    *os << c.name;
}

class CardRange : public ::testing::TestWithParam<FieldRange> {};

TEST_P(CardRange, EdgesFitAndOneBeyondEitherDoesNot)
{
    const FieldRange& c = GetParam();
    GuestCardRecord r = SampleStay();
    // If the sample itself did not fit, the refusals below would pass for the wrong reason.
    ASSERT_TRUE(FitsTheCard(r));
    for (const int32_t fits : {c.lowest, c.highest}) {
        r.*c.field = fits;
        EXPECT_TRUE(FitsTheCard(r)) << fits;
    }
    // The far extremes catch a check that subtracts or narrows before comparing, where a wrapped
    // value could look valid.
    for (const int32_t beyond : {c.lowest - 1, c.highest + 1, INT32_MIN, INT32_MAX}) {
        r.*c.field = beyond;
        EXPECT_FALSE(FitsTheCard(r)) << beyond;
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, CardRange,
                         ::testing::Values(FieldRange{"BuildingNo", &GuestCardRecord::BuildingNo, 0, 255},
                                           FieldRange{"FloorNo", &GuestCardRecord::FloorNo, 0, 255},
                                           FieldRange{"RoomNo", &GuestCardRecord::RoomNo, 0, 255},
                                           FieldRange{"SequenceInMinute", &GuestCardRecord::SequenceInMinute,
                                                      0, 31},
                                           FieldRange{"StartYear", &GuestCardRecord::StartYear, 2000, 2127},
                                           FieldRange{"StartMonth", &GuestCardRecord::StartMonth, 1, 12},
                                           FieldRange{"StartDay", &GuestCardRecord::StartDay, 1, 31},
                                           FieldRange{"StartHour", &GuestCardRecord::StartHour, 0, 23},
                                           FieldRange{"StartMinute", &GuestCardRecord::StartMinute, 0, 59},
                                           FieldRange{"EndYear", &GuestCardRecord::EndYear, 2000, 2127},
                                           FieldRange{"EndMonth", &GuestCardRecord::EndMonth, 1, 12},
                                           FieldRange{"EndDay", &GuestCardRecord::EndDay, 1, 31},
                                           FieldRange{"EndHour", &GuestCardRecord::EndHour, 0, 23},
                                           FieldRange{"EndMinute", &GuestCardRecord::EndMinute, 0, 59}),
                         [](const auto& c) { return std::string(c.param.name); });

// These fields have no range to keep: any positive LostFlag becomes one bit, and the card type of
// a written stay reads back as 1.
TEST(CardRange, TheLostFlagAndTheFieldsTheCardDoesNotHoldAreNotChecked)
{
    GuestCardRecord r = SampleStay();
    r.CardType = -7;
    r.LostFlag = INT32_MIN;
    r.Reserved1 = r.Reserved2 = r.Reserved3 = 99;
    EXPECT_TRUE(FitsTheCard(r));
}

} // namespace
} // namespace vexacard
