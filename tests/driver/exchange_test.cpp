#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "exchange.h"
#include "frame_bytes.h"
#include "scripted_line.h"

namespace vexacard {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Filled;
using test::MakeAnswer;
using test::ScriptedLine;
using test::SerialQueryMarker;
using test::ThreeBlockReadAnswer;
using test::Trailer;

// Short time-outs keep these tests quick; the card-operation tests run the
// real 3000 ms one against the simulator.
constexpr ExchangeTimeouts kQuick{400, 150};

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class ExchangeTest : public ::testing::Test {
protected:
    ExchangeTest()
    {
        request.Valid = true;
        request.ReadMode = true;
        request.SectorNo = 1;
        AddReadBlocks();
    }

    void AddReadBlocks()
    {
        for (int i = 0; i < 3; ++i)
            request.AddBlock(i);
    }

    bool Run() { return exchange.Run(&line, &request, &answer); }

    VexaCodec codec;
    Exchange exchange{codec, kQuick};
    ScriptedLine line;
    SPCarderFrame request;
    SPCarderFrame answer;
};

TEST_F(ExchangeTest, WritesTheRequestOnceAndLeavesItWithoutBlocks)
{
    line.Script({{0ms, ThreeBlockReadAnswer()}});
    ASSERT_TRUE(Run());
    ASSERT_EQ(line.written.size(), 1u);
    EXPECT_EQ(line.written[0].size(), 17u);
    EXPECT_TRUE(request.Blocks.empty());
    EXPECT_TRUE(answer.Valid);
    EXPECT_EQ(answer.Blocks.size(), 3u);
    EXPECT_EQ(exchange.State(), ExchangeState::Idle);
}

TEST_F(ExchangeTest, DecodesAnAnswerSplitAnywhere)
{
    const Bytes a = ThreeBlockReadAnswer();
    // Both parts are non-empty at every cut from 1 to 64, including inside the header and just
    // after the length byte.
    for (std::size_t cut = 1; cut < a.size(); ++cut) {
        line.Script({{0ms, Bytes(a.begin(), a.begin() + static_cast<long>(cut))},
                     {5ms, Bytes(a.begin() + static_cast<long>(cut), a.end())}});
        // The previous Run left the request without blocks, and the next one would otherwise ask
        // for none.
        for (int i = 0; i < 3; ++i)
            request.AddBlock(i);
        ASSERT_TRUE(Run()) << "cut at " << cut;
        EXPECT_EQ(answer.Blocks.size(), 3u) << "cut at " << cut;
    }
}

struct LineCase {
    const char* name;
    Bytes bytes;
    bool answered;
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

// ExchangeTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ExchangeLine : public ExchangeTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ExchangeLine, FindsTheFirstValidFrameOrTimesOut)
{
    line.Script({{0ms, GetParam().bytes}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(), GetParam().answered);
    if (GetParam().answered) {
        EXPECT_EQ(answer.Blocks.size(), 3u);
        EXPECT_EQ(answer.Blocks[0].Data, test::Filled(0x10));
    } else {
        // Only the lower bound is checked, since a busy machine may take longer. It shows that Run
        // keeps waiting and does not give up at the first bad frame.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kQuick.replyMs));
    }
    // Bytes after the answer have to go as well, or they would stand in front of the next
    // exchange's answer.
    EXPECT_EQ(exchange.Buffered(), 0u);
    // Before the request, and once more after a time-out.
    EXPECT_EQ(line.discards, GetParam().answered ? 1u : 2u);
}

// Seven bytes with single 0x5D values but no pair. Because the length is odd, stepping on in twos
// would take 42 with the answer's first 5D and split the header.
const Bytes kNoise = {0x00, 0x5D, 0x13, 0xFF, 0x5D, 0x00, 0x42};

INSTANTIATE_TEST_SUITE_P(
    Lines, ExchangeLine,
    ::testing::Values(LineCase{"GarbageBeforeAnswer", Join({kNoise, ThreeBlockReadAnswer()}), true},
                      LineCase{"CrcTrailer", ThreeBlockReadAnswer(Trailer::Crc), true},
                      LineCase{"DamagedTrailerOnly", ThreeBlockReadAnswer(Trailer::Damaged), false},
                      LineCase{"DamagedThenValid",
                               Join({ThreeBlockReadAnswer(Trailer::Damaged), ThreeBlockReadAnswer()}), true},
                      LineCase{"ExtraBytesAfterAnswer", Join({ThreeBlockReadAnswer(), kNoise, {0x5D, 0x5D}}),
                               true},
                      LineCase{"NoiseOnly", kNoise, false}, LineCase{"Silence", {}, false}),
    [](const auto& c) { return std::string(c.param.name); });

// The waiting frame matches sector and direction, so nothing in its content gives it away.
// Discarding the input before writing is what keeps it out, and the block data tells the two
// answers apart.
TEST_F(ExchangeTest, WhatWaitsOnTheLineBeforeTheRequestIsNotItsAnswer)
{
    // A complete answer left by an earlier request that gave up on it.
    line.Waiting(MakeAnswer(true, 1, {{0, Filled(0x40)}, {1, Filled(0x50)}, {2, Filled(0x60)}}, true));
    line.Script({{20ms, ThreeBlockReadAnswer()}});
    ASSERT_TRUE(Run());
    EXPECT_EQ(answer.Blocks[0].Data, Filled(0x10));
}

struct ForeignCase {
    const char* name;
    Bytes frame; // a valid frame that answers some other request
};

void PrintTo(const ForeignCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswerOfAnotherRequest : public ExchangeTest, public ::testing::WithParamInterface<ForeignCase> {};

// The foreign frame arrives 30 ms earlier and is valid in itself, so it must be consumed without
// ending the wait.
TEST_P(AnswerOfAnotherRequest, IsSkippedAndTheRealAnswerTaken)
{
    line.Script({{0ms, GetParam().frame}, {30ms, ThreeBlockReadAnswer()}});
    ASSERT_TRUE(Run());
    EXPECT_EQ(answer.Blocks.size(), 3u);
    EXPECT_EQ(answer.Blocks[0].Data, Filled(0x10));
}

// With no real answer to follow, the wait runs out, and the exchange must return to Idle for the
// next request.
TEST_P(AnswerOfAnotherRequest, AloneIsNoAnswer)
{
    line.Script({{0ms, GetParam().frame}});
    EXPECT_FALSE(Run());
    EXPECT_EQ(exchange.State(), ExchangeState::Idle);
}

// Bytes not given stay zero. The list must not exceed the block's 16 bytes, as the copy does not
// check.
BlockData Command(std::initializer_list<uint8_t> bytes)
{
    BlockData d{};
    std::copy(bytes.begin(), bytes.end(), d.begin());
    return d;
}

// The request reads sector 1, so each frame differs in direction or sector. The last shows that a
// refusal, too, counts only for the sector asked about.
INSTANTIATE_TEST_SUITE_P(
    Frames, AnswerOfAnotherRequest,
    ::testing::Values(
        ForeignCase{"WriteAnswerSameSector", MakeAnswer(false, 1, {{0, {}}, {1, {}}}, false)},
        ForeignCase{"ReadAnswerOtherSector",
                    MakeAnswer(true, 2, {{0, Filled(0)}, {1, Filled(0)}, {2, Filled(0)}}, true)},
        ForeignCase{"SignalAnswer", MakeAnswer(false, 99, {{0, Command({6, 4, 0x80, 20})}}, true)},
        ForeignCase{"RefusalForOtherSector", MakeAnswer(true, 2, {}, false, Trailer::Fixed, 255)}),
    [](const auto& c) { return std::string(c.param.name); });

// The request's block starts with 6, 4. An answer starting with 7, 4 is turned away, but one with
// unrecognised content is taken, as is a refusal, which has no block to compare.
TEST_F(ExchangeTest, DeviceCommandAnswersAreTakenUnlessTheyNameAnotherCommand)
{
    struct Case {
        const char* name;
        Bytes frame;
        bool taken;
    };
    const Case cases[] = {
        {"echo of the signal", MakeAnswer(false, 99, {{0, Command({6, 4, 0x80, 20})}}, true), true},
        {"block of unknown content", MakeAnswer(false, 99, {{0, Command({0x11, 0x22})}}, true), true},
        {"refusal", MakeAnswer(false, 99, {}, false, Trailer::Fixed, 255), true},
        {"serial number answer", MakeAnswer(false, 99, {{0, Command({7, 4, 1, 2, 3, 4})}}, true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request.Blocks.clear();
        request.SectorNo = kDeviceSector;
        request.ReadMode = false;
        request.AddBlock(0, Command({6, 4, 0x80, 20, 0xFE, 0xA9}));
        line.Script({{0ms, c.frame}});
        EXPECT_EQ(Run(), c.taken);
    }
}

TEST_F(ExchangeTest, AbandonsAPartialFrameAfterTheStaleTimeAndTakesTheNextAnswer)
{
    // A header announcing a long body that never comes: only the stale-data
    // time-out frees the buffer for the answer that follows.
    const Bytes partial = {0x5D, 0x5D, 200, 0x80, 1, 0, 0};
    // The length 200 asks for 205 bytes in all. Without the stale time the 65 answer bytes would
    // be taken as part of that body and Run would time out. The 250 ms delay lies between the
    // stale time of 150 and the reply time of 400.
    line.Script({{0ms, partial}, {250ms, ThreeBlockReadAnswer()}});
    ASSERT_TRUE(Run());
    EXPECT_EQ(answer.Blocks.size(), 3u);
}

// The null checks come before any write, and a closed line fails even though an answer is
// scripted.
TEST_F(ExchangeTest, RefusesMissingArgumentsAndSendsNothingOnAClosedLine)
{
    EXPECT_FALSE(exchange.Run(nullptr, &request, &answer));
    EXPECT_FALSE(exchange.Run(&line, nullptr, &answer));
    EXPECT_FALSE(exchange.Run(&line, &request, nullptr));
    EXPECT_TRUE(line.written.empty());
    line.open = false;
    line.Script({{0ms, ThreeBlockReadAnswer()}});
    EXPECT_FALSE(Run());
    EXPECT_TRUE(line.written.empty());
}

// The codec produces zero bytes for a frame that is not Valid, so nothing goes out and the caller
// sees the same false as for a silent device.
TEST_F(ExchangeTest, AnInvalidRequestIsNotWrittenAndTimesOut)
{
    request.Valid = false;
    line.Script({{0ms, ThreeBlockReadAnswer()}});
    EXPECT_FALSE(Run());
    EXPECT_TRUE(line.written.empty());
}

// The request of these tests and the markers, byte for byte.
const Bytes kSectorOneRead = {0x5D, 0x5D, 0x0C, 0xE0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0x03, 0x00, 0x01, 0x02, 0x55, 0xDD};

Bytes ReadMarker(uint8_t sector)
{
    return {0x5D, 0x5D, 0x0A, 0xE0, sector, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x55, 0xDD};
}

// What the encoder sends for the read before, after the exchange gave up on
// it: the same sector and direction as the next read's answer, another
// card's data.
Bytes LateReadAnswer()
{
    return MakeAnswer(true, 1, {{0, Filled(0x40)}, {1, Filled(0x50)}, {2, Filled(0x60)}}, true);
}

Bytes SerialAnswer()
{
    return MakeAnswer(false, 99, {{0, Command({7, 4, 1, 2, 3, 4})}}, true);
}

Bytes Refusal(uint8_t sector, bool readMode)
{
    return MakeAnswer(readMode, sector, {}, false, Trailer::Fixed, 255);
}

// The read was written and nothing answered it in time.
class AfterATimeOut : public ExchangeTest {
protected:
    void SetUp() override
    {
        line.Script({});
        ASSERT_FALSE(Run());
        ASSERT_EQ(line.written, std::vector<Bytes>{kSectorOneRead});
        AddReadBlocks();
        line.written.clear();
    }
};

TEST_F(AfterATimeOut, TheLateAnswerBeforeTheMarkersAnswerIsDroppedAndTheReadGetsItsOwn)
{
    line.Script({{10ms, LateReadAnswer()}, {20ms, SerialAnswer()}, {100ms, ThreeBlockReadAnswer()}});
    ASSERT_TRUE(Run());
    EXPECT_EQ(answer.Blocks[0].Data, Filled(0x10));
    EXPECT_EQ(line.written, (std::vector<Bytes>{SerialQueryMarker(), kSectorOneRead}));
    EXPECT_FALSE(exchange.Owed().Any());

    // Settled: the next read goes alone, as any read does.
    AddReadBlocks();
    line.written.clear();
    line.Script({{0ms, ThreeBlockReadAnswer()}});
    ASSERT_TRUE(Run());
    EXPECT_EQ(line.written, std::vector<Bytes>{kSectorOneRead});
}

TEST_F(AfterATimeOut, ALateAnswerAloneIsNeverTakenAndTheReadIsNotWritten)
{
    line.Script({{10ms, LateReadAnswer()}});
    EXPECT_FALSE(Run());
    EXPECT_EQ(line.written, std::vector<Bytes>{SerialQueryMarker()});
    EXPECT_TRUE(exchange.Owed().Owes(1));
    EXPECT_TRUE(exchange.Owed().Owes(kDeviceSector));
}

TEST_F(AfterATimeOut, AnUnansweredMarkerIsOwedTooAndTheNextMarkerIsOfAnotherSector)
{
    line.Script({});
    EXPECT_FALSE(Run());
    AddReadBlocks();
    line.written.clear();
    // The read's and the first marker's answers arrive late, then the
    // second marker's and the read's own.
    line.Script({{10ms, LateReadAnswer()},
                 {15ms, SerialAnswer()},
                 {20ms, MakeAnswer(true, 0, {{0, Filled(0x70)}}, true)},
                 {100ms, ThreeBlockReadAnswer()}});
    ASSERT_TRUE(Run());
    EXPECT_EQ(answer.Blocks[0].Data, Filled(0x10));
    EXPECT_EQ(line.written, (std::vector<Bytes>{ReadMarker(0), kSectorOneRead}));
    EXPECT_FALSE(exchange.Owed().Any());
}

TEST_F(ExchangeTest, TheMarkerNamesASectorThatNoOwedAnswerNames)
{
    std::vector<int32_t> everySector(16);
    std::iota(everySector.begin(), everySector.end(), 0);
    everySector.push_back(kDeviceSector);
    struct Case {
        const char* name;
        std::vector<int32_t> owed;
        Bytes marker;
        Bytes markerAnswer;
    };
    const Case cases[] = {
        {"a card read", {1}, SerialQueryMarker(), SerialAnswer()},
        {"no card: the refusal answers the marker", {1}, SerialQueryMarker(), Refusal(99, false)},
        {"a signal", {kDeviceSector}, ReadMarker(0), MakeAnswer(true, 0, {{0, Filled(0)}}, true)},
        {"a signal and a read marker", {kDeviceSector, 0, 1}, ReadMarker(2), Refusal(2, true)},
        {"a sector beyond the card's", {kDeviceSector, 200}, ReadMarker(0), Refusal(0, true)},
        {"every sector: the encoder has forgotten them", everySector, SerialQueryMarker(), SerialAnswer()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwedAnswers owed;
        for (int32_t sector : c.owed)
            owed.Owe(sector);
        exchange.SetOwed(owed);
        request.Blocks.clear();
        AddReadBlocks();
        line.written.clear();
        line.Script({{0ms, c.markerAnswer}, {50ms, ThreeBlockReadAnswer()}});
        ASSERT_TRUE(Run());
        EXPECT_EQ(line.written, (std::vector<Bytes>{c.marker, kSectorOneRead}));
        EXPECT_FALSE(exchange.Owed().Any());
    }
}

TEST_F(ExchangeTest, ARequestThatWasNeverWrittenOwesNoAnswer)
{
    line.open = false;
    EXPECT_FALSE(Run());
    line.open = true;
    AddReadBlocks();
    request.Valid = false;
    EXPECT_FALSE(Run());
    EXPECT_FALSE(exchange.Owed().Any());
    request.Valid = true;
    AddReadBlocks();
    line.Script({{0ms, ThreeBlockReadAnswer()}});
    ASSERT_TRUE(Run());
    EXPECT_EQ(line.written, std::vector<Bytes>{kSectorOneRead});
}

} // namespace
} // namespace vexacard
