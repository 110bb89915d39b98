// Card images: the transport layout, prepared cards, dump files, and what
// `show` makes of the guest sector.
#include "CardView.h"
#include "Hex.h"
#include "SimTestSupport.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace simtest;
using encodersim::MifareCard;

namespace {

// Checks a card image as 16 sectors of four 16-byte blocks: how it is built, how it is saved and
// loaded, and which text describes it. Expected blocks are put together from literal bytes, and
// BlockOf copies a block out so that both sides can go through Hex, which makes a mismatch
// readable. The stay tests start from a prepared card and overwrite guest blocks 0 and 1, so the
// agent block and key remain valid and the description gets as far as the stay. The checksum
// covers both of those blocks, so changing a byte in either calls for a new checksum.
Bytes BlockOf(const MifareCard& card, int sector, int block)
{
    const auto data = card.Block(sector, block);
    return Bytes(data.begin(), data.end());
}

// Key A takes the first six bytes, the access bytes the next four and key B the last six.
const Bytes kTransportTrailer = Cat({Repeat(0xFF, 6), {0xFF, 0x07, 0x80, 0x69}, Repeat(0xFF, 6)});

TEST(MifareCard, TransportCardHasFactoryTrailersAndSerialBlock)
{
    const MifareCard card(0x11223344);
    for (int sector = 0; sector < 16; ++sector)
        EXPECT_EQ(Hex(BlockOf(card, sector, 3)), Hex(kTransportTrailer)) << "sector " << sector;
    const Bytes block0 = BlockOf(card, 0, 0);
    // 11 xor 22 is 33, xor 33 is 00, xor 44 is 44. The serial number lies most significant byte
    // first, and Hex puts a blank after every byte, the last one included.
    EXPECT_EQ(Hex(Bytes(block0.begin(), block0.begin() + 5)), "11 22 33 44 44 "); // BCC = xor of the four
    EXPECT_EQ(card.SerialNumber(), 0x11223344u);
    EXPECT_EQ(Hex(BlockOf(card, 1, 0)), Hex(Repeat(0, 16)));
}

TEST(MifareCard, PreparedCardHoldsAgentBlockAndSectorKey)
{
    const std::array<uint8_t, 6> key{1, 2, 3, 4, 5, 6};
    // Bytes 7, 2, 8, 10 of the code are the agent id from least to most significant.
    const MifareCard card = MifareCard::Prepared("00112233445566778899AA", 3, key, 0xCAFEF00D);
    // Counted from 0, bytes 7, 2, 8 and 10 of this code are 77, 22, 88 and AA; they stand between
    // the markers 5A and A5.
    EXPECT_EQ(Hex(BlockOf(card, 3, 2)), Hex(Cat({{0x5A, 0x77, 0x22, 0x88, 0xAA, 0xA5}, Repeat(0, 10)})));
    // The leading 01 with a zero kind in byte 3 is what the description later calls a blank card.
    EXPECT_EQ(Hex(BlockOf(card, 3, 0)), Hex(Cat({{0x01}, Repeat(0, 15)})));
    EXPECT_EQ(Hex(BlockOf(card, 3, 1)), Hex(Repeat(0, 16)));
    // Preparing replaces key A alone; the access bytes and key B keep their transport values.
    EXPECT_EQ(Hex(BlockOf(card, 3, 3)),
              Hex(Cat({{1, 2, 3, 4, 5, 6, 0xFF, 0x07, 0x80, 0x69}, Repeat(0xFF, 6)})));
    for (int sector : {0, 1, 2, 4, 15})
        EXPECT_EQ(Hex(BlockOf(card, sector, 3)), Hex(kTransportTrailer)) << "sector " << sector;
    EXPECT_EQ(card.SerialNumber(), 0xCAFEF00Du);
}

TEST(MifareCard, DefaultSectorKeyIsTheDriversKey)
{
    // The test runs without VEXACARD_SECTOR_KEY (CTest passes no such variable).
    if (std::getenv("VEXACARD_SECTOR_KEY") != nullptr)
        GTEST_SKIP() << "VEXACARD_SECTOR_KEY is set in this environment";
    const auto key = encodersim::DefaultSectorKey();
    EXPECT_EQ(Hex(Bytes(key.begin(), key.end())), Hex(SectorKey()));
}

struct CodeCase {
    const char* code;
    bool accepted;
};

class InformationCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(InformationCode, AcceptedAsTheDriverAcceptsIt)
{
    // Sector 1 is valid, so a throw can come from nothing but the code.
    const CodeCase& c = GetParam();
    if (c.accepted)
        EXPECT_NO_THROW(MifareCard::Prepared(c.code, 1));
    else
        EXPECT_THROW(MifareCard::Prepared(c.code, 1), std::invalid_argument);
}

// A code is eleven bytes, so 22 digits fit, 21 still give an eleventh byte, 20 give ten and 24
// give twelve. The accepted blank opens its pair, " 6", and reads as 6. In the last case the blank
// comes second in its pair, "0 ", and the text is 23 characters long.
INSTANTIATE_TEST_SUITE_P(
    Codes, InformationCode,
    ::testing::Values(CodeCase{"0102030405060708090A0B", true}, CodeCase{"0102030405060708090a0b", true},
                      CodeCase{"0102030405060708090A0", true}, // odd last digit stands alone
                      CodeCase{"0102030405060708090A", false}, CodeCase{"0102030405060708090A0B0C", false},
                      CodeCase{"0G02030405060708090A0B", false}, CodeCase{"", false},
                      CodeCase{"0102030405 60708090A0B", true}, // strtol skips a leading blank
                      CodeCase{"01020304050607080 90A0B", false}));

TEST(InformationCodeBytes, OddLastDigitIsItsOwnByte)
{
    const auto code = encodersim::ParseInformationCode("0102030405060708090A7");
    ASSERT_TRUE(code);
    // The lone 7 becomes 07, not 70, and as byte 10 it is the top byte of the agent id: bytes 7,
    // 2, 8 and 10 are 08, 03, 09 and 07, giving 0x07090308.
    EXPECT_EQ((*code)[10], 0x07);
    EXPECT_EQ(encodersim::AgentIdOf(*code), 0x07090308u);
}

TEST(MifareCard, GuestSectorMustBeOneToFifteen)
{
    // Sector 0 is refused although it exists on the card: its block 0 holds the serial number.
    for (int sector : {0, 16, -1})
        EXPECT_THROW(MifareCard::Prepared("0102030405060708090A0B", sector), std::invalid_argument) << sector;
}

TEST(MifareCard, BlockOutsideTheCardIsRefused)
{
    MifareCard card;
    // Valid sectors are 0 to 15 and valid blocks 0 to 3, so each call here is one step past an
    // end.
    EXPECT_THROW(card.Block(16, 0), std::out_of_range);
    EXPECT_THROW(card.SetBlock(0, 4, {}), std::out_of_range);
    EXPECT_THROW(card.KeyA(-1), std::out_of_range);
}

TEST(MifareCard, SavedFileIsTheStandardDumpAndLoadsBack)
{
    TTempDir dir;
    const MifareCard card = MifareCard::Prepared("0102030405060708090A0B", 2);
    card.Save(dir.File("card.bin"));
    const Bytes file = ReadFileBytes(dir.File("card.bin"));
    ASSERT_EQ(file.size(), 1024u);
    // Sector 2 block 2 lies at 2·64 + 2·16.
    EXPECT_EQ(file[160], 0x5A);
    // 176 is 2·64 + 3·16, the trailer of sector 2, which starts with key A.
    EXPECT_EQ(Hex(Bytes(file.begin() + 176, file.begin() + 182)), Hex(SectorKey()));
    EXPECT_EQ(MifareCard::Load(dir.File("card.bin")).Bytes(), card.Bytes());
    // Nothing but the card file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(MifareCard, LoadRefusesFilesThatAreNotADump)
{
    TTempDir dir;
    // 1023 and 1025 bytes lie one to each side of the dump size. Each stream is a temporary that
    // closes at the end of its statement, so the file is fully written before Load opens it.
    std::ofstream(dir.File("short.bin"), std::ios::binary) << std::string(1023, 'x');
    std::ofstream(dir.File("long.bin"), std::ios::binary) << std::string(1025, 'x');
    for (const char* name : {"short.bin", "long.bin", "missing.bin"})
        EXPECT_THROW(MifareCard::Load(dir.File(name)), std::runtime_error) << name;
}

TEST(MifareCard, SaveIntoMissingDirectoryFailsWithoutTouchingAnything)
{
    TTempDir dir;
    EXPECT_THROW(MifareCard().Save(dir.File("gone/card.bin")), std::runtime_error);
}

// The guest blocks of a stay from 2016-03-23 22:00 to 2016-03-24 12:00,
// building 1, floor 1, room 1, system code 0x1234.
MifareCard CardWithStay(uint8_t kindByte, uint8_t checksum)
{
    MifareCard card = MifareCard::Prepared("0102030405060708090A0B", 1);
    // Bytes 1 and 2 are the system code, byte 3 the kind, whose top bit marks a lost card, and
    // bytes 4 to 6 building, floor and room.
    card.SetBlock(
        1, 0,
        {0x01, 0x12, 0x34, kindByte, 0x01, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x20});
    // The checksum is the low byte of the sum of the 23 bytes before it. With kind 01, block 0
    // adds up to 0x854 and these seven bytes to 0x21F, together 0xA73, hence 73.
    card.SetBlock(1, 1, {0x77, 0xB0, 0x00, 0x20, 0x78, 0x60, 0x00, checksum});
    return card;
}

TEST(CardView, GuestCardIsSpelledOut)
{
    const std::string text = encodersim::DescribeGuestSector(CardWithStay(0x01, 0x73), 1);
    EXPECT_NE(text.find("agent id 0x0B090308"), std::string::npos) << text;
    EXPECT_NE(text.find("system code 0x1234, building 1 floor 1 room 1, not lost"), std::string::npos)
        << text;
    EXPECT_NE(text.find("start 2016-03-23 22:00 sequence 0"), std::string::npos) << text;
    EXPECT_NE(text.find("end   2016-03-24 12:00"), std::string::npos) << text;
    EXPECT_NE(text.find("checksum 73 (matches)"), std::string::npos) << text;
}

TEST(CardView, LostFlagAndBadChecksumAreShown)
{
    // Setting the top bit of the kind adds 0x80 to the sum, so the unchanged 73 no longer fits.
    const std::string text = encodersim::DescribeGuestSector(CardWithStay(0x81, 0x73), 1);
    EXPECT_NE(text.find(", lost"), std::string::npos) << text;
    EXPECT_NE(text.find("checksum 73 (does not match)"), std::string::npos) << text; // lost card sums to F3
}

struct KindCase {
    uint8_t kind;
    const char* expected;
};

class CardKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(CardKinds, DescribedWithTheCardTypeTheDriverReports)
{
    MifareCard card = MifareCard::Prepared("0102030405060708090A0B", 4);
    // The block is read, changed in byte 3 and written back, so its leading 01 stays and the kind
    // is the one thing that differs between the cases.
    auto block0 = card.Block(4, 0);
    block0[3] = GetParam().kind;
    card.SetBlock(4, 0, block0);
    const std::string text = encodersim::DescribeCard(card);
    EXPECT_NE(text.find("guest sector 4:"), std::string::npos) << text;
    EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CardKinds,
                         ::testing::Values(KindCase{0, "blank card (no stay data)"},
                                           KindCase{32, "card kind 32 (CardType 88)"},
                                           KindCase{7, "card kind 7 (CardType 93)"},
                                           KindCase{4, "card kind 4 (CardType 22)"},
                                           KindCase{5, "card kind 5: not a kind the driver can read"}));

TEST(CardView, CardsTheDriverCannotReadSaySo)
{
    EXPECT_NE(encodersim::DescribeCard(MifareCard()).find("no guest sector"), std::string::npos);
    MifareCard card = MifareCard::Prepared("0102030405060708090A0B", 1);
    // Clearing block 0 removes the leading 01 but leaves the agent block in block 2, so the sector
    // is still taken for a guest sector and fails at the later check. Sector 2 was never prepared
    // and fails at the agent block.
    card.SetBlock(1, 0, {});
    EXPECT_NE(encodersim::DescribeGuestSector(card, 1).find("does not begin with 01"), std::string::npos);
    EXPECT_NE(encodersim::DescribeGuestSector(card, 2).find("no agent block"), std::string::npos);
}

} // namespace
