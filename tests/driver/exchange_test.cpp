#include <gtest/gtest.h>

#include <chrono>

#include "exchange.h"
#include "frame_bytes.h"
#include "scripted_line.h"

namespace vexacard {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::ScriptedLine;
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
    for (std::size_t cut = 1; cut < a.size(); ++cut) {
        line.Script({{0ms, Bytes(a.begin(), a.begin() + static_cast<long>(cut))},
                     {5ms, Bytes(a.begin() + static_cast<long>(cut), a.end())}});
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
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kQuick.replyMs));
    }
    EXPECT_EQ(exchange.Buffered(), 0u);
}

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

TEST_F(ExchangeTest, AbandonsAPartialFrameAfterTheStaleTimeAndTakesTheNextAnswer)
{
    // A header announcing a long body that never comes: only the stale-data
    // time-out frees the buffer for the answer that follows.
    const Bytes partial = {0x5D, 0x5D, 200, 0x80, 1, 0, 0};
    line.Script({{0ms, partial}, {250ms, ThreeBlockReadAnswer()}});
    ASSERT_TRUE(Run());
    EXPECT_EQ(answer.Blocks.size(), 3u);
}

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

TEST_F(ExchangeTest, AnInvalidRequestIsNotWrittenAndTimesOut)
{
    request.Valid = false;
    line.Script({{0ms, ThreeBlockReadAnswer()}});
    EXPECT_FALSE(Run());
    EXPECT_TRUE(line.written.empty());
}

} // namespace
} // namespace vexacard
