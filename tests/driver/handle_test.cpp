/*
 * Checks the parts of the driver that can be tested without an encoder: parsing the information
 * code and the sector key, building a handle, turning status codes into text and mapping port
 * names to device paths. Case structs feed parameterised tests, and their PrintTo overloads make a
 * failing case readable in the log. The handle tests build on the parsing rules, because a code
 * that does not parse yields no handle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "handle.h"
#include "sector_key.h"
#include "serial_link.h"
#include "status.h"

namespace vexacard {
namespace {

struct CodeCase {
    const char* name;
    const char* text;
    std::optional<InformationCode> bytes;
};

void PrintTo(const CodeCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class InformationCodeParsing : public ::testing::TestWithParam<CodeCase> {};

// Each pair is converted on its own, so a blank or sign inside it counts as strtol takes it: " 2"
// gives 2, "+F" gives 0x0F, and "-1" gives -1, cut to 0xFF. A pair is refused when a character is
// left unread, as in "0x", or when it holds no digit.
TEST_P(InformationCodeParsing, ReadsPairsTheWayStrtolReadsBase16)
{
    EXPECT_EQ(ParseInformationCode(GetParam().text), GetParam().bytes);
}

constexpr InformationCode kCounting = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

// Both 21 and 22 characters pass, since a lone last digit still forms the eleventh byte: the final
// 7 becomes 0x07. With 20 characters the eleventh byte is missing, and 24 would make a twelfth.
INSTANTIATE_TEST_SUITE_P(
    Codes, InformationCodeParsing,
    ::testing::Values(
        CodeCase{"TwentyTwoDigits", "0102030405060708090A0B", kCounting},
        CodeCase{"LowerCase", "0102030405060708090a0b", kCounting},
        CodeCase{"TwentyOneDigits", "0102030405060708090A7",
                 InformationCode{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 7}},
        CodeCase{"TwentyDigits", "0102030405060708090A", std::nullopt},
        CodeCase{"TwentyFourDigits", "0102030405060708090A0B0C", std::nullopt},
        CodeCase{"NonHexPair", "01020304050607080G0A0B", std::nullopt},
        CodeCase{"LeadingBlankInPair", "01 2030405060708090A0B",
                 InformationCode{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0x0B}},
        CodeCase{"SignedPairCutTo8Bits", "-10203040506070809FF0B",
                 InformationCode{0xFF, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFF, 0x0B}},
        CodeCase{"PlusSign", "+F0203040506070809FF0B",
                 InformationCode{0x0F, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFF, 0x0B}},
        CodeCase{"TwoBlanks", "  0203040506070809FF0B", std::nullopt},
        CodeCase{"SignAlone", "0-0203040506070809FF0B", std::nullopt},
        CodeCase{"HexPrefixLeavesX", "0x0203040506070809FF0B", std::nullopt},
        CodeCase{"Empty", "", std::nullopt}),
    [](const auto& c) { return std::string(c.param.name); });

// Null stands apart from the table because PrintTo streams the text of a case, and a null char
// pointer must not be streamed.
TEST(InformationCodeParsing, RefusesNull)
{
    EXPECT_EQ(ParseInformationCode(nullptr), std::nullopt);
}

// unique_ptr does not call its deleter for null, so a refused handle needs no special care.
struct HandleDeleter {
    void operator()(DriverHandle* h) const { delete h; }
};
using Handle = std::unique_ptr<DriverHandle, HandleDeleter>;

TEST(MakeHandle, DerivesSystemCodeAgentIdAndSectorFromTheCode)
{
    Handle h(MakeHandle("00112233445566778899AA", "COM1", 0x10101));
    ASSERT_TRUE(h);
    // Counted from 0, bytes 6 and 9 of the code, 0x66 and 0x99, form the system code.
    EXPECT_EQ(h->SystemCode, 0x6699);
    EXPECT_EQ(h->AgentId, 0xAA882277u); // bytes 7, 2, 8, 10 from the least significant
    // 0x10101 is cut to 16 bits, 0x0101, whose two bytes name the guest sector and the second
    // sector, here both 1.
    EXPECT_EQ(h->Sector, 0x0101);
    EXPECT_EQ(GuestSector(*h), 1);
    EXPECT_EQ(SecondSector(*h), 1);
    EXPECT_STREQ(h->PortName, "COM1");
    EXPECT_EQ(h->InformationCode[0], 0x00);
    EXPECT_EQ(h->InformationCode[10], 0xAA);
}

TEST(MakeHandle, KeepsTheFirst254CharactersOfALongPortName)
{
    const std::string longName(300, 'p');
    Handle h(MakeHandle("00112233445566778899AA", longName.c_str(), 1));
    ASSERT_TRUE(h);
    // A long name is shortened, not refused. Building the string from PortName also shows that a
    // terminator follows the 254 characters.
    EXPECT_EQ(std::string(h->PortName), longName.substr(0, 254));
}

TEST(MakeHandle, RefusesAMissingPortNameOrABadCode)
{
    // Raw results are enough here: a refused call returns null, so there is nothing to delete.
    EXPECT_EQ(MakeHandle("00112233445566778899AA", nullptr, 1), nullptr);
    EXPECT_EQ(MakeHandle("00112233445566778899AA", "", 1), nullptr);
    EXPECT_EQ(MakeHandle(nullptr, "COM1", 1), nullptr);
    EXPECT_EQ(MakeHandle("0011", "COM1", 1), nullptr);
}

struct TextCase {
    int32_t code;
    int32_t size;
    const char* text;
    int32_t result;
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << "code " << c.code << " size " << c.size;
}

class StatusTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(StatusTexts, WritesTheTextWithinTheBuffer)
{
    const TextCase& c = GetParam();
    // The largest size in the table is 128, so buffer[c.size] lies inside the array and can serve
    // as a guard byte. The size includes the terminator and the result does not: size 7 leaves
    // "Decode" and returns 6.
    char buffer[130];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(FormatStatus(c.code, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(buffer[c.size], '#') << "nothing written past the given size";
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StatusTexts,
    ::testing::Values(TextCase{0, 128, "OK", 2}, TextCase{1, 128, "Invalid parameters", 18},
                      TextCase{2, 128, "Open port failure", 17}, TextCase{3, 128, "Write port failure", 18},
                      TextCase{4, 128, "Read port failure", 17}, TextCase{5, 128, "Decode data failure", 19},
                      TextCase{6, 128, "Agent id mismatch", 17}, TextCase{7, 128, "Header not found", 16},
                      TextCase{8, 128, "Unknown error", 13}, TextCase{-1, 128, "Unknown error", 13},
                      TextCase{0, 2, "O", 1}, TextCase{5, 7, "Decode", 6}, TextCase{3, 1, "", 0}));

TEST(StatusTexts, NullBufferReturnsTheCodeAndNoRoomWritesNothing)
{
    // Without a buffer the code itself comes back, even one that has no text of its own, such as
    // -7.
    EXPECT_EQ(FormatStatus(3, nullptr, 128), 3);
    EXPECT_EQ(FormatStatus(-7, nullptr, 0), -7);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(FormatStatus(1, buffer, 0), 0);
    EXPECT_EQ(FormatStatus(1, buffer, -5), 0);
    EXPECT_EQ(buffer[0], '#');
}

struct PathCase {
    const char* name;
    const char* path;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << '"' << c.name << '"';
}

class PortPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(PortPaths, MapsPortNamesToDevicePaths)
{
    EXPECT_EQ(PortPath(GetParam().name), GetParam().path);
}

// COM ports count from 1 and ttyS devices from 0, so COM12 becomes ttyS11, whatever the letter
// case. COM0, COM-1 and COM1a are not taken as port numbers and go under /dev unchanged, while a
// name with a slash is used as the path itself.
INSTANTIATE_TEST_SUITE_P(Names, PortPaths,
                         ::testing::Values(PathCase{"COM1", "/dev/ttyS0"}, PathCase{"COM3", "/dev/ttyS2"},
                                           PathCase{"com12", "/dev/ttyS11"}, PathCase{"CoM10", "/dev/ttyS9"},
                                           PathCase{"COM0", "/dev/COM0"}, PathCase{"COM", "/dev/COM"},
                                           PathCase{"COM1a", "/dev/COM1a"}, PathCase{"COM-1", "/dev/COM-1"},
                                           PathCase{"ttyUSB0", "/dev/ttyUSB0"},
                                           PathCase{"/tmp/x/encoder", "/tmp/x/encoder"},
                                           PathCase{"./encoder", "./encoder"}));

TEST(PortPaths, ALongNameStaysBounded)
{
    // 254 characters is the longest name a handle keeps; with the prefix the path has 259, and
    // none may be lost.
    const std::string name(254, 'a');
    EXPECT_EQ(PortPath(name.c_str()), "/dev/" + name);
}

struct KeyCase {
    const char* text;
    std::optional<SectorKey> key;
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << '"' << (c.text ? c.text : "(null)") << '"';
}

class SectorKeyText : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SectorKeyText, TakesExactlyTwelveHexDigits)
{
    EXPECT_EQ(ParseSectorKey(GetParam().text), GetParam().key);
}

// Stricter than the information code: a blank, a sign or a short last pair is refused here, and so
// is a seventh byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, SectorKeyText,
    ::testing::Values(KeyCase{"A0A1a2A3A4A5", SectorKey{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
                      KeyCase{"000000000000", SectorKey{}}, KeyCase{"A0A1A2A3A4A", std::nullopt},
                      KeyCase{"A0A1A2A3A4A5A6", std::nullopt}, KeyCase{"A0A1A2A3A4G5", std::nullopt},
                      KeyCase{" 0A1A2A3A4A5", std::nullopt}, KeyCase{"-0A1A2A3A4A5", std::nullopt},
                      KeyCase{"", std::nullopt}, KeyCase{nullptr, std::nullopt}));

} // namespace
} // namespace vexacard
