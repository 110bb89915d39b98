// The encoder's answers, byte for byte, as the driver sees them on the line.
#include "SimTestSupport.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <memory>

using namespace simtest;
using encodersim::MifareCard;
using encodersim::Simulator;

namespace {

// The hex text reads as eleven bytes, and PlacePrepared() builds the card from it. kAgentBlock
// below has to agree with it, so the two change together.
const std::string kInfo = "0102030405060708090A0B"; // agent id 0x0B090308
// A frame is this header, a length byte, flags, a sector, a six-byte key, a count with its
// entries, and a two-byte trailer. The length covers what lies between itself and the trailer. A
// read of blocks 0, 1 and 2 therefore says 12: flags, sector, six key bytes, the count and three
// block numbers.
const Bytes kHeader{0x5D, 0x5D};
const Bytes kEnd{0x55, 0xDD};
// The agent id stands least significant byte first, so 0x0B090308 becomes 08 03 09 0B between the
// marks 5A and A5. Ten zeros fill the block up to 16 bytes.
const Bytes kAgentBlock = Cat({{0x5A, 0x08, 0x03, 0x09, 0x0B, 0xA5}, Repeat(0, 10)});
const Bytes kBlankGuestBlock0 = Cat({{0x01}, Repeat(0, 15)});
const Bytes kSignalData = Cat({{6, 4, 0x80, 20, 0xFE, 0xA9}, Repeat(0, 10)});
// Device commands travel as a write of one block to sector 99, and the first data byte selects the
// command: 6 in kSignalData, 7 here. Both are padded to a full 16-byte block.
const Bytes kSerialQuery = Cat({{7, 0}, Repeat(0, 14)});
// The bytes differ at both ends of the block, so a shifted or shortened write shows up in the
// comparison.
const Bytes kStay = Cat({{0x01, 0x12, 0x34, 0x01, 0x01, 0x01, 0x01}, Repeat(0xFF, 7), {0xF0, 0x20}});

class EncoderLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulator has to be started before the client is made, because LinkClient throws
        // when the link cannot be opened.
        sim = std::make_unique<Simulator>(dir.File("tty"));
        sim->Start();
        client = std::make_unique<LinkClient>(sim->LinkPath());
    }

    // The cases rely on what this card holds: sector 1 opens with SectorKey(), sector 5 still with
    // TransportKey(), block 2 of sector 1 is kAgentBlock, and the serial number is 1A 2B 3C 4D.
    void PlacePrepared() { sim->PlaceCard(MifareCard::Prepared(kInfo, 1, encodersim::DefaultSectorKey())); }

    // Sends one request and waits for one frame. When none arrives within ReadFrame's five seconds
    // the result is empty, which matches no expected answer, so silence fails the comparison
    // instead of throwing.
    Bytes Exchange(const Bytes& request)
    {
        client->Write(request);
        auto answer = client->ReadFrame();
        return answer ? *answer : Bytes{};
    }

    // Members are destroyed in reverse order: the client closes its descriptor first, then the
    // simulator goes, and the directory holding the link path goes last.
    TTempDir dir;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<LinkClient> client;
};

struct LineCase {
    const char* name;
    bool cardOnEncoder;
    Bytes request;
    Bytes answer;
};

// A refusal repeats the request's flags, sector and key, then puts 0xFF where the count would
// stand. The length is fixed at 9: flags, sector, six key bytes and the 0xFF.
Bytes Failure(uint8_t flags, uint8_t sector, const Bytes& key)
{
    return Cat({kHeader, {0x09, flags, sector}, key, {0xFF}, kEnd});
}

// Lengths are written out by hand and must be recounted when a case changes. Nine bytes are fixed
// (flags, sector, key, count), a bare block number adds 1, and a number with its data adds 17.
// Reading three blocks is thus asked with 12 and answered with 9 + 3 * 17 = 60, while writing two
// blocks is asked with 43 and confirmed with 11, the numbers alone.
const LineCase kLineCases[] = {
    {"ReadGuestBlocks", true, Cat({kHeader, {12, 0xE0, 1}, SectorKey(), {3, 0, 1, 2}, kEnd}),
     Cat({kHeader,
          {60, 0xE0, 1},
          SectorKey(),
          {3, 0},
          kBlankGuestBlock0,
          {1},
          Repeat(0, 16),
          {2},
          kAgentBlock,
          kEnd})},
    {"ReadTransportSectorWithFactoryKey", true, Cat({kHeader, {10, 0xE0, 5}, TransportKey(), {1, 1}, kEnd}),
     Cat({kHeader, {26, 0xE0, 5}, TransportKey(), {1, 1}, Repeat(0, 16), kEnd})},
    {"TrailerReadsWithoutKeyA", true, Cat({kHeader, {10, 0xE0, 5}, TransportKey(), {1, 3}, kEnd}),
     Cat({kHeader,
          {26, 0xE0, 5},
          TransportKey(),
          {1, 3},
          Repeat(0, 6),
          {0xFF, 0x07, 0x80, 0x69},
          Repeat(0xFF, 6),
          kEnd})},
    {"WrongKey", true, Cat({kHeader, {12, 0xE0, 1}, TransportKey(), {3, 0, 1, 2}, kEnd}),
     Failure(0xE0, 1, TransportKey())},
    {"NoCard", false, Cat({kHeader, {12, 0xE0, 1}, SectorKey(), {3, 0, 1, 2}, kEnd}),
     Failure(0xE0, 1, SectorKey())},
    {"SectorBeyond15", true, Cat({kHeader, {10, 0xE0, 16}, TransportKey(), {1, 0}, kEnd}),
     Failure(0xE0, 16, TransportKey())},
    {"BlockBeyond3", true, Cat({kHeader, {11, 0xE0, 1}, SectorKey(), {2, 0, 4}, kEnd}),
     Failure(0xE0, 1, SectorKey())},
    {"WriteGuestBlocks", true,
     Cat({kHeader, {43, 0x60, 1}, SectorKey(), {2, 0}, kStay, {1}, Repeat(0x77, 16), kEnd}),
     Cat({kHeader, {11, 0x60, 1}, SectorKey(), {2, 0, 1}, kEnd})},
    {"WriteWithWrongKey", true, Cat({kHeader, {26, 0x60, 1}, TransportKey(), {1, 0}, kStay, kEnd}),
     Failure(0x60, 1, TransportKey())},
    {"WriteNoCard", false, Cat({kHeader, {26, 0x60, 1}, SectorKey(), {1, 0}, kStay, kEnd}),
     Failure(0x60, 1, SectorKey())},
    {"TrailerWriteRefused", true, Cat({kHeader, {26, 0x60, 2}, TransportKey(), {1, 3}, Repeat(0, 16), kEnd}),
     Failure(0x60, 2, TransportKey())},
    {"ManufacturerBlockWriteRefused", true,
     Cat({kHeader, {26, 0x60, 0}, TransportKey(), {1, 0}, Repeat(0, 16), kEnd}),
     Failure(0x60, 0, TransportKey())},
    {"Signal", true, Cat({kHeader, {26, 0x60, 99}, SectorKey(), {1, 0}, kSignalData, kEnd}),
     Cat({kHeader, {26, 0x60, 99}, SectorKey(), {1, 0}, kSignalData, kEnd})},
    {"SignalWithoutCard", false, Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0}, kSignalData, kEnd}),
     Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0}, kSignalData, kEnd})},
    {"SerialNumber", true, Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0}, kSerialQuery, kEnd}),
     Cat({kHeader,
          {26, 0x60, 99},
          TransportKey(),
          {1, 0, 7, 4, 0x1A, 0x2B, 0x3C, 0x4D},
          Repeat(0, 10),
          kEnd})},
    {"SerialNumberWithoutCard", false,
     Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0}, kSerialQuery, kEnd}),
     Failure(0x60, 99, TransportKey())},
    {"UnknownDeviceCommand", true,
     Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0, 9}, Repeat(0, 15), kEnd}),
     Failure(0x60, 99, TransportKey())},
    // The count says two entries, the body holds one: the encoder cannot make sense of it.
    {"BodyShorterThanCount", true, Cat({kHeader, {10, 0xE0, 1}, SectorKey(), {2, 0}, kEnd}),
     Failure(0xE0, 1, SectorKey())},
    // Fifteen blocks of data would not fit an answer's one-byte length.
    {"ReadTooLongToAnswer", true, Cat({kHeader, {24, 0xE0, 1}, SectorKey(), {15}, Repeat(0, 15), kEnd}),
     Failure(0xE0, 1, SectorKey())},
    // The checksum trailer is accepted on requests too (CRC-16/MODBUS of the bytes before it).
    {"RequestWithCrcTrailer", true, Cat({kHeader, {10, 0xE0, 1}, SectorKey(), {1, 2}, {0x88, 0x16}}),
     Cat({kHeader, {26, 0xE0, 1}, SectorKey(), {1, 2}, kAgentBlock, kEnd})},
};

// Joins the line fixture with a parameter, so each case gets its own simulator and client, and no
// card state carries over from one case to the next.
class EncoderAnswers : public EncoderLine, public ::testing::WithParamInterface<LineCase> {};

TEST_P(EncoderAnswers, ByteForByte)
{
    const LineCase& c = GetParam();
    // Without this call the encoder is left empty, which is what the cases with cardOnEncoder set
    // to false test.
    if (c.cardOnEncoder)
        PlacePrepared();
    EXPECT_EQ(Hex(Exchange(c.request)), Hex(c.answer));
    // The request must be recorded once and unchanged even when the answer is a refusal. This is
    // an ASSERT because the next line indexes the first element.
    ASSERT_EQ(sim->Requests().size(), 1u);
    EXPECT_EQ(Hex(sim->Requests()[0]), Hex(c.request));
}

// The case name becomes part of the test name, so names in the table must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, EncoderAnswers, ::testing::ValuesIn(kLineCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(EncoderLine, WriteChangesTheCardAndReadsBack)
{
    PlacePrepared();
    const Bytes write = Cat({kHeader, {26, 0x60, 1}, SectorKey(), {1, 0}, kStay, kEnd});
    // The confirmation carries length 10, the nine fixed bytes plus one block number, and returns
    // none of the written data.
    ASSERT_EQ(Hex(Exchange(write)), Hex(Cat({kHeader, {10, 0x60, 1}, SectorKey(), {1, 0}, kEnd})));
    // The card is inspected directly before it is read over the line, so a write that was merely
    // confirmed is told apart from one that was stored.
    const auto block = sim->Card()->Block(1, 0);
    EXPECT_EQ(Hex(Bytes(block.begin(), block.end())), Hex(kStay));
    const Bytes read = Cat({kHeader, {10, 0xE0, 1}, SectorKey(), {1, 0}, kEnd});
    EXPECT_EQ(Hex(Exchange(read)), Hex(Cat({kHeader, {26, 0xE0, 1}, SectorKey(), {1, 0}, kStay, kEnd})));
}

TEST_F(EncoderLine, RefusedWritesLeaveTheCardAsItWas)
{
    PlacePrepared();
    // This is a copy, not a reference, so later requests cannot change what the final comparison
    // is made against.
    const MifareCard before = *sim->Card();
    // Block 0 is fine, block 3 is not: nothing of the request may land.
    Exchange(Cat({kHeader, {43, 0x60, 1}, SectorKey(), {2, 0}, kStay, {3}, Repeat(0, 16), kEnd}));
    // A wrong key changes nothing either.
    Exchange(Cat({kHeader, {26, 0x60, 1}, TransportKey(), {1, 1}, Repeat(0x33, 16), kEnd}));
    // Comparing the whole card also catches a stray write to a block that neither request named.
    EXPECT_EQ(sim->Card()->Bytes(), before.Bytes());
}

// No card is placed here. The serial query is refused for that reason but still counts as a
// request, while signals work without a card. Three exchanges therefore give two signals and three
// requests.
TEST_F(EncoderLine, SignalsAreCounted)
{
    const Bytes signal = Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0}, kSignalData, kEnd});
    const Bytes serial = Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0}, kSerialQuery, kEnd});
    Exchange(signal);
    Exchange(serial);
    Exchange(signal);
    EXPECT_EQ(sim->SignalCount(), 2u);
    EXPECT_EQ(sim->Requests().size(), 3u);
    // After clearing, the list starts again from empty, so the next request is found at index 0.
    sim->ClearRequests();
    Exchange(serial);
    ASSERT_EQ(sim->Requests().size(), 1u);
    EXPECT_EQ(Hex(sim->Requests()[0]), Hex(serial));
}

TEST_F(EncoderLine, DamagedRequestIsSkippedAndTheNextOneAnswered)
{
    PlacePrepared();
    // The trailer 55 DE is neither the end mark 55 DD nor the checksum of this frame, so the body
    // is well formed but the frame is not.
    const Bytes damaged = Cat({kHeader, {10, 0xE0, 1}, SectorKey(), {1, 2}, {0x55, 0xDE}});
    const Bytes signal = Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0}, kSignalData, kEnd});
    // The lone 0x5D before the good request makes a false header whose frame never
    // completes: the encoder gives it up after a quiet second and finds the real one.
    client->Write(Cat({{0x00, 0x5D, 0x13}, damaged, {0x5D}}));
    // The lone 0x5D joins this frame's header to read 5D 5D 5D, and the third byte is taken as a
    // length of 93. Such a frame needs 98 bytes, but only 32 are there, counting the stray one, so
    // it stays incomplete. ReadFrame's five-second limit leaves room for the encoder's quiet
    // second.
    client->Write(signal);
    const auto first = client->ReadFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(Hex(*first), Hex(signal)) << "the damaged read must not be answered";
    // Only the good request is recorded; the damaged one leaves no trace in the list.
    ASSERT_EQ(sim->Requests().size(), 1u);
    EXPECT_EQ(Hex(sim->Requests()[0]), Hex(signal));
}

TEST_F(EncoderLine, RequestArrivingByteByByteIsAnswered)
{
    PlacePrepared();
    const Bytes read = Cat({kHeader, {10, 0xE0, 1}, SectorKey(), {1, 2}, kEnd});
    // Each byte is a separate write, so the encoder has to put the 15-byte frame together itself
    // and cannot count on one read holding a whole request.
    for (uint8_t b : read)
        client->Write({b});
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(Cat({kHeader, {26, 0xE0, 1}, SectorKey(), {1, 2}, kAgentBlock, kEnd})));
}

TEST_F(EncoderLine, CardTakenOffThenPlacedAgain)
{
    PlacePrepared();
    const Bytes serial = Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0}, kSerialQuery, kEnd});
    sim->RemoveCard();
    EXPECT_FALSE(sim->Card());
    EXPECT_EQ(Hex(Exchange(serial)), Hex(Failure(0x60, 99, TransportKey())));
    // A different serial number shows that the answer comes from the card now on the encoder, not
    // from the one removed before. Its four bytes follow the 7 and the 4 in the answer.
    sim->PlaceCard(MifareCard(0xFFFFFFFF));
    EXPECT_EQ(
        Hex(Exchange(serial)),
        Hex(Cat(
            {kHeader, {26, 0x60, 99}, TransportKey(), {1, 0, 7, 4}, Repeat(0xFF, 4), Repeat(0, 10), kEnd})));
}

} // namespace
