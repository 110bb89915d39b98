#pragma once
// A simulated encoder on a pty link in a directory of the test's own, with
// a card prepared for the information code the tests use.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "Simulator.h"
#include "TempDir.h"
#include "sample_stay.h"
#include "vexacard.h"

namespace vexacard::test {

// SystemCode 0x070A, AgentId 0x0B090308.
constexpr const char* kInfo = "0102030405060708090A0B";
// The same but for byte 7, so another agent id.
constexpr const char* kOtherInfo = "0102030405060777090A0B";

struct HandleDeleter {
    void operator()(DriverHandle* h) const { DriverRefDeallocate(h); }
};
using Handle = std::unique_ptr<DriverHandle, HandleDeleter>;

class SimulatorTest : public ::testing::Test {
protected:
    SimulatorTest() : link_(folder_.File("encoder")), sim_(link_)
    {
        sim_.PlaceCard(encodersim::MifareCard::Prepared(kInfo, 1));
        sim_.Start();
    }
    ~SimulatorTest() override
    {
        sim_.Stop();
    }

    Handle Open(int32_t sector = 1, const char* info = kInfo) const
    {
        return Handle(DriverCreate(info, link_.c_str(), sector));
    }
    std::string Missing() const { return (dir_ / "no-such-port").string(); }

    testsupport::TTempDir folder_{"vexacard-sim"};
    const std::filesystem::path dir_{folder_.Path()};
    std::string link_;
    encodersim::Simulator sim_;
};

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls the condition until it holds or the time is up; true when it held.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vexacard::test
