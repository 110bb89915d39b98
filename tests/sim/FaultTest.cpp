// The scripted faults, seen from the driver's side of the line.
#include "EncoderFrame.h"
#include "SimTestSupport.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace simtest;
using encodersim::FaultConfig;
using encodersim::MifareCard;
using encodersim::Simulator;

namespace {

// Puts a running simulator into one faulty state after another and compares the raw bytes a client
// gets back. Each test sets the faults first, then writes a request frame, then reads the answer,
// because a fault must be in force when the request is handled. A frame is 5D 5D, a length, a
// command, a sector, six key bytes, any further bytes and a two-byte trailer. Counters and request
// lists are filled by the simulator on its own time, so tests wait for them where the answer alone
// does not prove they are up to date.
const Bytes kHeader{0x5D, 0x5D};
const Bytes kEnd{0x55, 0xDD};
// Agent bytes of the card placed in SetUp: bytes 7, 2, 8 and 10 of its code are 08, 03, 09 and 0B.
const Bytes kAgentBlock = Cat({{0x5A, 0x08, 0x03, 0x09, 0x0B, 0xA5}, Repeat(0, 10)});
// The length counts from the command up to the trailer: command, sector, six key bytes and two
// more make 10. The last of these is the block number.
const Bytes kReadAgent = Cat({kHeader, {10, 0xE0, 1}, SectorKey(), {1, 2}, kEnd});
// The answer repeats the request's fields and adds the 16 bytes of the block: 10 + 16 = 26, or 31
// bytes with header, length and trailer.
const Bytes kAgentAnswer = Cat({kHeader, {26, 0xE0, 1}, SectorKey(), {1, 2}, kAgentBlock, kEnd});
// A signal has the command byte of a write, 0x60; sector 99, which no card has, tells them apart.
// Its answer is the same frame sent back.
const Bytes kSignal =
    Cat({kHeader, {26, 0x60, 99}, TransportKey(), {1, 0, 6, 4, 0x80, 20, 0xFE, 0xA9}, Repeat(0, 10), kEnd});

// 115200 baud, 8N1: ten bits a byte.
constexpr double kByteSeconds = 10.0 / 115200.0;

// A stray 5D in the noise could pass for the start of a frame.
bool HasHeaderByte(const Bytes& bytes)
{
    return std::find(bytes.begin(), bytes.end(), 0x5D) != bytes.end();
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Members are destroyed in reverse order: the client closes the port first, then the simulator
// goes, and the directory that holds the link goes last.
class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim = std::make_unique<Simulator>(dir.File("tty"));
        sim->PlaceCard(MifareCard::Prepared("0102030405060708090A0B", 1));
        sim->Start();
        client = std::make_unique<LinkClient>(sim->LinkPath());
    }

    // Replaces the whole configuration: a fault not named goes back to its default, so Set({})
    // clears everything.
    void Set(FaultConfig faults) { sim->SetFaults(faults); }

    TTempDir dir;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<LinkClient> client;
};

TEST_F(Faults, NoiseComesBeforeTheAnswerAndHoldsNoHeaderByte)
{
    Set({.noiseBytes = 300});
    client->Write(kReadAgent);
    Bytes noise;
    const auto answer = client->ReadFrame(&noise);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(kAgentAnswer));
    EXPECT_EQ(noise.size(), 300u);
    EXPECT_FALSE(HasHeaderByte(noise));
}

TEST_F(Faults, SplitAnswerArrivesInPiecesWithPauses)
{
    Set({.splitPieces = 3, .splitPauseMs = 150});
    const auto start = Clock::now();
    client->Write(kReadAgent);
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(kAgentAnswer));
    // Three pieces have two pauses between them, 2 · 150 ms.
    EXPECT_GE(SecondsSince(start), 0.300);
    ASSERT_FALSE(client->ReadSizes().empty());
    // 31 / 3 + 1 is 11, the most one piece of three may hold.
    EXPECT_LE(client->ReadSizes().front(), kAgentAnswer.size() / 3 + 1)
        << "the first piece came with the rest";
}

TEST_F(Faults, DamagedTrailerIsNeitherFixedNorChecksum)
{
    Set({.damagedTrailer = true});
    client->Write(kReadAgent);
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), kAgentAnswer.size());
    EXPECT_TRUE(std::equal(answer->begin(), answer->end() - 2, kAgentAnswer.begin()));
    // The checksum covers everything before the trailer and is sent low byte first.
    const uint16_t crc = encodersim::Crc16Modbus(answer->data(), answer->size() - 2);
    const Bytes trailer(answer->end() - 2, answer->end());
    EXPECT_NE(Hex(trailer), Hex(kEnd));
    EXPECT_NE(Hex(trailer), Hex({static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)}));
}

TEST(Crc16Modbus, StandardCheckValue)
{
    const std::string check = "123456789";
    // This is the published check value of CRC-16/MODBUS. Other tests compute their expected
    // trailer with the same function, so it needs this independent anchor.
    EXPECT_EQ(encodersim::Crc16Modbus(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x4B37);
}

TEST_F(Faults, CrcTrailerReplacesTheFixedOne)
{
    Set({.crcTrailer = true});
    // Without a card the read fails, which gives the short answer with FF after the key. Its
    // checksum is written out below as literal bytes and not computed.
    sim->RemoveCard();
    client->Write(kReadAgent);
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    // The failure answer, its CRC-16/MODBUS low byte first.
    EXPECT_EQ(Hex(*answer), Hex(Cat({kHeader, {0x09, 0xE0, 1}, SectorKey(), {0xFF, 0x45, 0x87}})));
}

TEST_F(Faults, ExtraBytesFollowTheAnswer)
{
    Set({.extraBytes = 40});
    client->Write(kReadAgent);
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(kAgentAnswer));
    // ReadFrame has to stop at the end of the frame and leave these bytes for this call.
    const Bytes extra = client->ReadCount(40);
    EXPECT_EQ(extra.size(), 40u);
    EXPECT_FALSE(HasHeaderByte(extra));
}

TEST_F(Faults, SilentEncoderHearsButNeverAnswers)
{
    Set({.silent = true});
    client->Write(kReadAgent);
    // The request must be heard before silence is lifted; otherwise it could be handled under the
    // cleared faults and be answered.
    ASSERT_TRUE(WaitFor([&] { return sim->Requests().size() == 1; }));
    Set({});
    client->Write(kSignal);
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(kSignal)) << "the read asked while silent was answered after all";
    EXPECT_EQ(sim->Requests().size(), 2u);
}

TEST_F(Faults, DelayHoldsTheAnswerBack)
{
    Set({.delayMs = 250});
    const auto start = Clock::now();
    client->Write(kReadAgent);
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(kAgentAnswer));
    EXPECT_GE(SecondsSince(start), 0.250);
}

TEST_F(Faults, WireSpeedTakesAtLeastTheWireTime)
{
    Set({.noiseBytes = 500, .wirePacing = true});
    const auto start = Clock::now();
    client->Write(kReadAgent);
    Bytes noise;
    const auto answer = client->ReadFrame(&noise);
    // Taken before the checks, so their own time is not counted.
    const double elapsed = SecondsSince(start);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(kAgentAnswer));
    EXPECT_EQ(noise.size(), 500u);
    // 531 bytes at ten bits each take about 46 ms at 115200 baud.
    EXPECT_GE(elapsed, static_cast<double>(500 + kAgentAnswer.size()) * kByteSeconds);
    EXPECT_GT(client->ReadSizes().size(), 1u) << "paced bytes came in a single read";
}

TEST_F(Faults, FaultsCombineAndCanBeClearedAgain)
{
    Set({.noiseBytes = 10, .splitPieces = 4, .crcTrailer = true, .extraBytes = 5});
    client->Write(kReadAgent);
    Bytes noise;
    auto answer = client->ReadFrame(&noise);
    ASSERT_TRUE(answer);
    EXPECT_EQ(noise.size(), 10u);
    const uint16_t crc = encodersim::Crc16Modbus(answer->data(), answer->size() - 2);
    EXPECT_EQ((*answer)[answer->size() - 2], crc & 0xFF);
    EXPECT_EQ((*answer)[answer->size() - 1], crc >> 8);

    Set({});
    client->Write(kReadAgent);
    answer = client->ReadFrame(&noise);
    ASSERT_TRUE(answer);
    // ReadFrame left those five unread. It also starts the noise afresh, or the ten from before
    // would be counted too.
    EXPECT_EQ(noise.size(), 5u) << "only the extra bytes of the first answer come before the second";
    EXPECT_EQ(Hex(*answer), Hex(kAgentAnswer));
}

// Sector -1 matches any sector.
encodersim::RequestMatch On(encodersim::RequestMatch::Kind kind, int sector = -1)
{
    return {kind, sector};
}

using Kind = encodersim::RequestMatch::Kind;
const Bytes kWriteStay = Cat({kHeader, {26, 0x60, 1}, SectorKey(), {1, 0}, Repeat(0x11, 16), kEnd});
// Sector 2 is not prepared, so it still opens with the transport key.
const Bytes kWriteSector2 = Cat({kHeader, {26, 0x60, 2}, TransportKey(), {1, 0}, Repeat(0x22, 16), kEnd});

TEST_F(Faults, RefusedRequestsGetTheFailureAnswerAndChangeNothing)
{
    FaultConfig faults;
    faults.refuse = On(Kind::Write, 2);
    Set(faults);
    const MifareCard before = *sim->Card();
    client->Write(kWriteSector2);
    auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(Cat({kHeader, {9, 0x60, 2}, TransportKey(), {0xFF}, kEnd})));
    EXPECT_EQ(sim->Card()->Block(2, 0), before.Block(2, 0));

    client->Write(kWriteStay);
    answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    // Byte 11 follows two header bytes, length, command, sector and six key bytes: 1 means done,
    // FF refused.
    EXPECT_EQ((*answer)[11], 1) << "a write to another sector is not refused";
    EXPECT_EQ(sim->Card()->Block(1, 0)[0], 0x11);

    // Signals are matched as a kind of their own although they share the command byte of a write.
    faults.refuse = On(Kind::Signal);
    Set(faults);
    client->Write(kSignal);
    answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[11], 0xFF);
    EXPECT_EQ(sim->SignalCount(), 0u);
}

TEST_F(Faults, CardIsTakenOffOnceTheMatchingRequestIsAnswered)
{
    FaultConfig faults;
    faults.removeAfter = On(Kind::Read);
    Set(faults);
    client->Write(kSignal);
    ASSERT_TRUE(client->ReadFrame());
    EXPECT_TRUE(sim->Card()) << "a signal is not a read";
    client->Write(kReadAgent);
    auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(kAgentAnswer)) << "the read is answered from the card";
    // Checked without waiting, so the card must be gone by the time the client can read the
    // answer.
    EXPECT_FALSE(sim->Card());
    client->Write(kWriteStay);
    answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[11], 0xFF) << "the write that follows finds no card";
}

TEST_F(Faults, LateAnswersOnlyForTheRequestsNamed)
{
    FaultConfig faults;
    faults.lateOn = On(Kind::Signal);
    faults.lateMs = 300;
    Set(faults);
    auto start = Clock::now();
    client->Write(kSignal);
    ASSERT_TRUE(client->ReadFrame());
    EXPECT_GE(SecondsSince(start), 0.300);
    client->Write(kReadAgent);
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(kAgentAnswer));
    // The simulator counts an answer once it is all written, which may be
    // just after the client has read it.
    EXPECT_TRUE(WaitFor([&] { return sim->AnswerCount() == 2u; })) << sim->AnswerCount();
}

TEST_F(Faults, PacedAnswersTakeTheirWireTimeCountedFromTheRequest)
{
    Set({.wirePacing = true});
    sim->ClearRequests();
    client->Write(kReadAgent);
    ASSERT_TRUE(client->ReadFrame());
    // As with the answer count, the timing may be recorded just after the client has the answer.
    ASSERT_TRUE(WaitFor([&] { return sim->Timings().size() == 1; }));
    const encodersim::ExchangeTiming t = sim->Timings()[0];
    EXPECT_EQ(t.requestBytes, kReadAgent.size());
    EXPECT_EQ(t.answerBytes, kAgentAnswer.size());
    const auto wire = std::chrono::duration<double>(t.spent).count();
    // 15 request bytes and 31 answer bytes make 46, about 4 ms on the wire.
    EXPECT_GE(wire, static_cast<double>(kReadAgent.size() + kAgentAnswer.size()) * kByteSeconds);
}

TEST_F(Faults, StopIsPromptDuringALongDelay)
{
    Set({.delayMs = 60000});
    client->Write(kReadAgent);
    // Makes sure that Stop meets the encoder with the long delay pending, not before it has heard
    // the request.
    ASSERT_TRUE(WaitFor([&] { return sim->Requests().size() == 1; }));
    const auto start = Clock::now();
    sim->Stop();
    EXPECT_LT(SecondsSince(start), 5.0);
}

} // namespace
