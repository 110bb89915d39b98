// An answer that comes after the driver gave up on its request, on a real
// line to the simulator: it must never be taken for the answer to a later
// request, however soon that request follows.
#include <gtest/gtest.h>

#include <thread>

#include "exchange.h"
#include "frame_bytes.h"
#include "operations.h"
#include "sector_key.h"
#include "serial_link.h"
#include "sim_fixture.h"

namespace vexacard::test {
namespace {

using namespace std::chrono_literals;
using encodersim::MifareCard;

bool IsGuestRead(const Bytes& frame)
{
    return frame.size() == 17 && frame[3] == 0xE0 && frame[4] == 1;
}

bool IsSignal(const Bytes& frame)
{
    return frame.size() == 31 && frame[4] == 99 && frame[13] == 6;
}

// The reply time-out and the stale-data time-out at a fifth of the library's,
// and the clerk's gaps with them. The answer comes 200 ms after the time-out,
// so that a slow machine does not see it in time.
constexpr ExchangeTimeouts kFifth{600, 400};
constexpr int kLateMs = 800;

struct Gap {
    const char* name;
    std::chrono::milliseconds gap; // from the failed read's end to the next read
};

void PrintTo(const Gap& g, std::ostream* os)
{
    *os << g.name;
}

class LateReadAnswerOnTheLine : public SimulatorTest, public ::testing::WithParamInterface<Gap> {
protected:
    LateReadAnswerOnTheLine()
    {
        // Two cards of two rooms.
        first_ = WithStay(1);
        second_ = WithStay(2);
        sim_.ClearRequests();
    }

    // A card operation as the library runs it: the port opened for it alone,
    // the port's exchange kept from one operation to the next.
    int32_t ReadOnALine(GuestCardRecord& record)
    {
        SerialLink link;
        if (!link.Open(link_.c_str()))
            return VEXACARD_OPEN_PORT_FAILURE;
        CardSession session{*handle_, exchange_, link, CurrentSectorKey()};
        return RunReadCardInfo(session, record);
    }

    MifareCard WithStay(int32_t room)
    {
        sim_.PlaceCard(MifareCard::Prepared(kInfo, 1));
        SerialLink link;
        EXPECT_TRUE(link.Open(link_.c_str()));
        CardSession session{*handle_, exchange_, link, CurrentSectorKey()};
        GuestCardRecord stay = SampleStay();
        stay.RoomNo = room;
        EXPECT_EQ(RunCreateGuestCard(session, stay), VEXACARD_OK);
        return *sim_.Card();
    }

    VexaCodec codec_;
    Exchange exchange_{codec_, kFifth};
    Handle handle_ = Open();
    MifareCard first_;
    MifareCard second_;
};

TEST_P(LateReadAnswerOnTheLine, IsNeverTakenForTheNextCard)
{
    sim_.PlaceCard(first_);
    encodersim::FaultConfig late;
    late.lateOn = {encodersim::RequestMatch::Kind::Read, -1};
    late.lateMs = kLateMs;
    sim_.SetFaults(late);
    GuestCardRecord record{};
    EXPECT_EQ(ReadOnALine(record), VEXACARD_READ_PORT_FAILURE);
    sim_.SetFaults({});
    sim_.PlaceCard(second_);
    // The gap is the clerk's pace, not a wait for something to happen.
    std::this_thread::sleep_for(GetParam().gap);

    record = {};
    EXPECT_EQ(ReadOnALine(record), VEXACARD_OK);
    EXPECT_NE(record.RoomNo, 1) << "the first card's room read from the second card";
    EXPECT_EQ(record.RoomNo, 2);
    // On the wire: the late read, the marker, the read and the signal.
    const auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(IsGuestRead(requests[0]));
    EXPECT_EQ(requests[1], SerialQueryMarker());
    EXPECT_TRUE(IsGuestRead(requests[2]));
    EXPECT_TRUE(IsSignal(requests[3]));
}

INSTANTIATE_TEST_SUITE_P(Gaps, LateReadAnswerOnTheLine,
                         ::testing::Values(Gap{"AtOnce", 0ms}, Gap{"After40ms", 40ms}, Gap{"After80ms", 80ms},
                                           Gap{"After140ms", 140ms}, Gap{"After240ms", 240ms},
                                           Gap{"After600ms", 600ms}),
                         [](const auto& c) { return std::string(c.param.name); });

// Through the exported functions, with the library's own time-out: the port
// that timed out remembers it from one operation (and handle) to the next,
// and another port that is used meanwhile knows nothing of it.
TEST_F(SimulatorTest, OnlyThePortThatTimedOutSendsTheMarkerAndOnlyOnce)
{
    encodersim::Simulator other((dir_ / "other").string());
    other.PlaceCard(MifareCard::Prepared(kInfo, 1));
    other.Start();
    Handle otherHandle(DriverCreate(kInfo, other.LinkPath().c_str(), 1));
    encodersim::FaultConfig silent;
    silent.silent = true;
    sim_.SetFaults(silent);

    int32_t timedOut = -1;
    std::thread waiting([&] {
        Handle h = Open();
        GuestCardRecord r{};
        (void)ReadCardInfo(h.get(), &r);
        timedOut = GetLastErrno();
    });
    ASSERT_TRUE(WaitFor([&] { return !sim_.Requests().empty(); }));
    GuestCardRecord r{};
    EXPECT_EQ(ReadCardInfo(otherHandle.get(), &r), 0);
    waiting.join();
    EXPECT_EQ(timedOut, VEXACARD_READ_PORT_FAILURE);
    const auto otherRequests = other.Requests();
    ASSERT_EQ(otherRequests.size(), 2u);
    EXPECT_TRUE(IsGuestRead(otherRequests[0]));

    sim_.SetFaults({});
    sim_.ClearRequests();
    other.ClearRequests();
    Handle again = Open();
    EXPECT_EQ(ReadCardInfo(again.get(), &r), 0);
    EXPECT_EQ(ReadCardInfo(again.get(), &r), 0);
    EXPECT_EQ(ReadCardInfo(otherHandle.get(), &r), 0);
    const auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0], SerialQueryMarker());
    EXPECT_TRUE(IsGuestRead(requests[1]));
    EXPECT_TRUE(IsSignal(requests[2]));
    EXPECT_TRUE(IsGuestRead(requests[3]));
    EXPECT_TRUE(IsSignal(requests[4]));
    EXPECT_EQ(other.Requests().size(), 2u);
}

} // namespace
} // namespace vexacard::test
