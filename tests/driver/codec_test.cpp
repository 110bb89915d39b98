/*
 * Checks the translation between SPCarderFrame and the bytes on the serial line, in both
 * directions, plus the CRC used by one of the two trailers. Requests are encoded into a local
 * buffer and compared byte by byte; answers come from the helpers in frame_bytes.h and go through
 * Decode. Decode's return value steers a reader: 0 means wait for more bytes, anything else is how
 * many to drop, and Valid alone tells whether a frame was accepted. A damaged frame is therefore
 * consumed yet not valid.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "codec.h"
#include "frame_bytes.h"

namespace vexacard {
namespace {

using test::Bytes;
using test::Filled;
using test::MakeAnswer;
using test::ThreeBlockReadAnswer;
using test::Trailer;

// 0x4B37 is the published check value for these nine digits. Empty input returns the start value
// 0xFFFF, and with length 0 the null pointer is not read.
TEST(Crc16Modbus, MatchesTheModbusCheckValue)
{
    const char* text = "123456789";
    EXPECT_EQ(Crc16Modbus(reinterpret_cast<const uint8_t*>(text), std::strlen(text)), 0x4B37);
    EXPECT_EQ(Crc16Modbus(nullptr, 0), 0xFFFF);
}

// Each block gets its own fill value, 0xA0 plus its number, so swapped or repeated blocks would
// show in the output.
SPCarderFrame Request(bool readMode, int32_t sector, int blocks)
{
    SPCarderFrame f;
    f.Valid = true;
    f.ReadMode = readMode;
    f.SectorNo = sector;
    f.Key = {0x4C, 0x47, 0x5A, 0x31, 0x9E, 0x27};
    for (int i = 0; i < blocks; ++i)
        f.AddBlock(i, Filled(static_cast<uint8_t>(0xA0 + i)));
    return f;
}

// The length byte counts the body alone: command, sector, six key bytes, count and three block
// numbers make 12. Two header bytes, the length byte and two trailer bytes bring it to 17.
TEST(VexaCodecEncode, ReadRequestForThreeBlocksIs17BytesWithoutData)
{
    uint8_t buffer[1024];
    const std::size_t n = VexaCodec{}.Encode(Request(true, 1, 3), buffer, sizeof buffer);
    const Bytes expected = {0x5D, 0x5D, 12, 0xE0, 1, 0x4C, 0x47, 0x5A, 0x31,
                            0x9E, 0x27, 3,  0,    1, 2,    0x55, 0xDD};
    ASSERT_EQ(n, 17u);
    EXPECT_EQ(Bytes(buffer, buffer + n), expected);
}

// A write entry is a number plus 16 data bytes, so the body is 9 + 2 * 17 = 43 and the frame 48.
// Its command byte 0x60 differs from the read request's 0xE0 in the top bit.
TEST(VexaCodecEncode, WriteRequestForTwoBlocksIs48BytesWithData)
{
    uint8_t buffer[1024];
    const std::size_t n = VexaCodec{}.Encode(Request(false, 0x0102, 2), buffer, sizeof buffer);
    ASSERT_EQ(n, 48u);
    EXPECT_EQ(buffer[2], 43);
    EXPECT_EQ(buffer[3], 0x60);
    EXPECT_EQ(buffer[4], 0x02) << "only the low byte of the sector travels";
    EXPECT_EQ(buffer[11], 2);
    EXPECT_EQ(buffer[12], 0);
    const BlockData first = Filled(0xA0);
    EXPECT_EQ(Bytes(buffer + 13, buffer + 29), Bytes(first.begin(), first.end()));
    EXPECT_EQ(buffer[29], 1);
    EXPECT_EQ(buffer[46], 0x55);
    EXPECT_EQ(buffer[47], 0xDD);
}

TEST(VexaCodecEncode, WritesNothingForAnInvalidFrameNullBufferOrTooSmallBuffer)
{
    uint8_t buffer[1024] = {};
    SPCarderFrame fresh;
    EXPECT_EQ(VexaCodec{}.Encode(fresh, buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(VexaCodec{}.Encode(Request(true, 1, 3), nullptr, 1024), 0u);
    // One byte less than the 17 this request needs, so a partial frame is not written.
    EXPECT_EQ(VexaCodec{}.Encode(Request(true, 1, 3), buffer, 16), 0u);
}

TEST(VexaCodecEncode, SendsAtMostFiveBlocksAndAFreshFrameHasTheTransportKey)
{
    uint8_t buffer[1024];
    SPCarderFrame f = Request(false, 1, 7);
    f.Key = SPCarderFrame{}.Key;
    const std::size_t n = VexaCodec{}.Encode(f, buffer, sizeof buffer);
    // Nine fixed body bytes, five entries of 17 and five bytes of framing: 99. The two surplus
    // blocks are dropped, and the count byte agrees with what is sent.
    EXPECT_EQ(n, 9u + 5u * 17u + 5u);
    EXPECT_EQ(buffer[11], 5);
    EXPECT_EQ(Bytes(buffer + 5, buffer + 11), Bytes(6, 0xFF));
}

// The body is 9 + 3 * 17 = 60 bytes, and framing makes it 65.
TEST(VexaCodecDecode, ThreeBlockReadAnswerIs65BytesAndDecodesItsBlocks)
{
    const Bytes a = ThreeBlockReadAnswer();
    ASSERT_EQ(a.size(), 65u);
    ASSERT_EQ(a[2], 60);
    SPCarderFrame f;
    ASSERT_EQ(VexaCodec{}.Decode(f, a.data(), a.size()), 65u);
    EXPECT_TRUE(f.Valid);
    EXPECT_TRUE(f.ReadMode);
    EXPECT_FALSE(f.BlockError);
    EXPECT_EQ(f.SectorNo, 1);
    EXPECT_EQ(f.Key, (SectorKey{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(f.Blocks.size(), 3u);
    EXPECT_EQ(f.Blocks[2].BlockNo, 2);
    EXPECT_EQ(f.Blocks[2].Data, Filled(0x30));
}

// Returning 0 tells the reader to keep its bytes and wait. Consuming any part of a cut frame would
// lose the answer when the rest arrives.
TEST(VexaCodecDecode, NeedsTheWholeFrameWhereverItIsCut)
{
    const Bytes a = ThreeBlockReadAnswer();
    for (std::size_t length = 0; length < a.size(); ++length) {
        SPCarderFrame f;
        EXPECT_EQ(VexaCodec{}.Decode(f, a.data(), length), 0u) << "length " << length;
        EXPECT_FALSE(f.Valid);
    }
}

// Two bytes go at once, even if the second could open a header, so a reader has to look for the
// header itself when the noise has an odd length. A single 0x5D is not yet a header.
TEST(VexaCodecDecode, ConsumesTwoBytesWhenTheyAreNoHeader)
{
    const Bytes noise = {0x5D, 0x00, 0x5D, 0x5D};
    SPCarderFrame f;
    EXPECT_EQ(VexaCodec{}.Decode(f, noise.data(), noise.size()), 2u);
    EXPECT_FALSE(f.Valid);
    EXPECT_FALSE(VexaCodec{}.HasHeader(noise.data(), noise.size()));
    EXPECT_TRUE(VexaCodec{}.HasHeader(noise.data() + 2, 2));
    EXPECT_FALSE(VexaCodec{}.HasHeader(noise.data() + 2, 1));
}

struct TrailerCase {
    const char* name;
    Trailer trailer;
    bool valid;
};

void PrintTo(const TrailerCase& c, std::ostream* os)
{
    *os << c.name;
}

class VexaCodecTrailer : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(VexaCodecTrailer, AcceptsTheFixedTrailerOrTheCrcAndConsumesTheFrameEitherWay)
{
    const Bytes a = ThreeBlockReadAnswer(GetParam().trailer);
    SPCarderFrame f;
    // Preset to true, so a Decode that failed to reset it would be caught by the damaged case.
    f.Valid = true;
    // The damaged frame is consumed too; otherwise a reader would meet the same bytes again and
    // never reach the next frame.
    EXPECT_EQ(VexaCodec{}.Decode(f, a.data(), a.size()), a.size());
    EXPECT_EQ(f.Valid, GetParam().valid);
    EXPECT_EQ(f.Blocks.size(), GetParam().valid ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Trailers, VexaCodecTrailer,
                         ::testing::Values(TrailerCase{"Fixed", Trailer::Fixed, true},
                                           TrailerCase{"Crc", Trailer::Crc, true},
                                           TrailerCase{"Damaged", Trailer::Damaged, false}),
                         [](const auto& c) { return std::string(c.param.name); });

// 255 in the count byte reports an error instead of a number of entries. The frame is still well
// formed, so Valid and BlockError are both true.
TEST(VexaCodecDecode, Count255IsAValidAnswerWithoutBlocks)
{
    const Bytes a = MakeAnswer(true, 1, {}, true, Trailer::Fixed, 255);
    SPCarderFrame f;
    f.AddBlock(3);
    ASSERT_EQ(VexaCodec{}.Decode(f, a.data(), a.size()), a.size());
    EXPECT_TRUE(f.Valid);
    EXPECT_TRUE(f.BlockError);
    EXPECT_TRUE(f.Blocks.empty()) << "old blocks are discarded";
}

// Decoding stops at four blocks, while encoding allows five. The whole frame is consumed, so the
// unread entries are not mistaken for the next one.
TEST(VexaCodecDecode, SixBlocksYieldTheFirstFour)
{
    std::vector<test::AnswerBlock> six;
    for (uint8_t i = 0; i < 6; ++i)
        six.push_back({i, Filled(static_cast<uint8_t>(i * 16))});
    const Bytes a = MakeAnswer(true, 1, six, true);
    SPCarderFrame f;
    ASSERT_EQ(VexaCodec{}.Decode(f, a.data(), a.size()), a.size());
    ASSERT_EQ(f.Blocks.size(), 4u);
    EXPECT_EQ(f.Blocks[3].BlockNo, 3);
    EXPECT_EQ(f.Blocks[3].Data, Filled(48));
}

// In a write answer an entry is a bare block number. Sector 99 is the exception, with 16 data
// bytes per entry; reading it the other way would misplace what follows.
TEST(VexaCodecDecode, WriteAnswerEntriesCarryNoDataExceptForDeviceCommands)
{
    const Bytes write = MakeAnswer(false, 1, {{0, {}}, {1, {}}}, false);
    SPCarderFrame f;
    ASSERT_EQ(VexaCodec{}.Decode(f, write.data(), write.size()), write.size());
    ASSERT_EQ(f.Blocks.size(), 2u);
    EXPECT_EQ(f.Blocks[1].BlockNo, 1);

    const BlockData serial = {7, 4, 0xDE, 0xAD, 0xBE, 0xEF};
    const Bytes device = MakeAnswer(false, 99, {{0, serial}}, true);
    ASSERT_EQ(VexaCodec{}.Decode(f, device.data(), device.size()), device.size());
    ASSERT_EQ(f.Blocks.size(), 1u);
    EXPECT_EQ(f.Blocks[0].Data, serial);
}

TEST(VexaCodecDecode, NeverReadsEntriesBeyondTheAnnouncedBody)
{
    // Count says three entries with data, the body holds one.
    const Bytes a = MakeAnswer(true, 1, {{0, Filled(1)}}, true, Trailer::Fixed, 3);
    std::vector<uint8_t> exact(a.begin(), a.end()); // sized to the frame, so ASan sees any overread
    SPCarderFrame f;
    // After the nine fixed bytes the body has room for one 17-byte entry. The announced length
    // limits the loop, not the count of 3.
    ASSERT_EQ(VexaCodec{}.Decode(f, exact.data(), exact.size()), exact.size());
    EXPECT_TRUE(f.Valid);
    EXPECT_EQ(f.Blocks.size(), 1u);
}

TEST(VexaCodecDecode, BodyTooShortForItsFixedPartIsSkippedAsDamaged)
{
    Bytes tiny = {0x5D, 0x5D, 2, 0x80, 1};
    // The CRC is correct and covers header, length and body, low byte first. The refusal thus
    // comes from the two-byte body, which lacks key and count, and not from the trailer.
    const uint16_t crc = Crc16Modbus(tiny.data(), tiny.size());
    tiny.push_back(static_cast<uint8_t>(crc & 0xFF));
    tiny.push_back(static_cast<uint8_t>(crc >> 8));
    SPCarderFrame f;
    EXPECT_EQ(VexaCodec{}.Decode(f, tiny.data(), tiny.size()), 7u);
    EXPECT_FALSE(f.Valid);
}

} // namespace
} // namespace vexacard
