// Run with VEXACARD_SECTOR_KEY set before the library is loaded; the
// argument --expected-key=<12 hex digits> names the key the requests must carry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_fixture.h"

namespace vexacard::test {
namespace {

std::string expectedKeyText;

std::vector<uint8_t> ExpectedKey()
{
    // Digits are taken in pairs, and an odd one at the end is dropped: 11 digits give five bytes,
    // which the six-byte check in the test then refuses.
    std::vector<uint8_t> key;
    for (std::size_t i = 0; i + 2 <= expectedKeyText.size(); i += 2)
        key.push_back(static_cast<uint8_t>(std::stoul(expectedKeyText.substr(i, 2), nullptr, 16)));
    return key;
}

TEST_F(SimulatorTest, GuestSectorRequestsCarryTheKeyFromTheEnvironment)
{
    const std::vector<uint8_t> expected = ExpectedKey();
    ASSERT_EQ(expected.size(), 6u) << "--expected-key must name six bytes";
    // The simulator's own key is compared first, so that a mismatch in the requests below can be
    // put down to the library.
    const auto key = encodersim::DefaultSectorKey();
    ASSERT_EQ(std::vector<uint8_t>(key.begin(), key.end()), expected) << "simulator and test disagree";

    Handle h = Open();
    const GuestCardRecord stay = SampleStay();
    ASSERT_EQ(CreateGuestCard(h.get(), &stay), 0);
    const auto requests = sim_.Requests();
    ASSERT_GE(requests.size(), 2u);
    // The key is expected at bytes 5 to 10 of the first two requests. The ranges are taken without
    // a length check, so both must be at least 11 bytes long.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(std::vector<uint8_t>(requests[i].begin() + 5, requests[i].begin() + 11), expected);
}

TEST_F(SimulatorTest, ACardKeyedOtherwiseCannotBeRead)
{
    const std::array<uint8_t, 6> other = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // Information code and sector are those Open uses by default, which leaves the key as the
    // reason for the refusal.
    sim_.PlaceCard(encodersim::MifareCard::Prepared(kInfo, 1, other));
    Handle h = Open();
    GuestCardRecord back{};
    EXPECT_EQ(ReadCardInfo(h.get(), &back), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_DECODE_FAILURE);
}

} // namespace
} // namespace vexacard::test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own flags out of argv. Without this one the text stays
    // empty and the key test stops at its size check.
    const std::string flag = "--expected-key=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0)
            vexacard::test::expectedKeyText = argv[i] + flag.size();
    return RUN_ALL_TESTS();
}
