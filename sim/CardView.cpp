/*
 * Turns a card image into readable text and leaves the card unchanged. DescribeCard prints all
 * sixteen sectors in hex, then takes the sector it was given or the one FindGuestSector finds.
 * DescribeGuestSector checks the markers in blocks 2 and 0 before it interprets the rest, and
 * DescribeKind picks the wording from the kind number, handing kind 1 to DescribeStay. The
 * describing functions return finished lines that their callers append.
 */
#include "CardView.h"

#include "Hex.h"

#include <cstdio>
#include <numeric>

namespace encodersim {

namespace {

using Block = std::array<uint8_t, 16>;

struct KindName {
    int kind;
    int cardType;
};

// Card kinds other than a guest card, with the CardType the driver reports for them.
constexpr KindName kOtherKinds[] = {{2, 2},   {6, 6},   {7, 93},  {16, 16}, {17, 17},
                                    {18, 18}, {22, 92}, {24, 89}, {32, 88}};

// Every call passes five ints; snprintf ignores those the format does not use. Text beyond 95
// characters is cut.
std::string Format(const char* format, int a, int b, int c, int d, int e)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c, d, e);
    return text;
}

// Year byte, day/month byte, hour/minute byte and the byte with the low minute bits.
std::string DateTime(uint8_t year, uint8_t dayMonth, uint8_t hourMinute, uint8_t minuteLow)
{
    // The month is split over two bytes: year 0x31 and day/month 0x45 give 2024, month 1 * 8 + 2 =
    // 10, day 5. The minute is split likewise: 0x74 and 0x60 give 14:35.
    const int month = (year & 1) * 8 + (dayMonth >> 5);
    const int minute = (hourMinute & 7) * 8 + (minuteLow >> 5);
    return Format("%04d-%02d-%02d %02d:%02d", 2000 + (year >> 1), month, dayMonth & 0x1F, hourMinute >> 3,
                  minute);
}

std::string DescribeStay(const Block& b0, const Block& b1)
{
    std::string text = Format("  guest card, system code 0x%02X%02X, building %d floor %d room %d", b0[1],
                              b0[2], b0[4], b0[5], b0[6]);
    text += (b0[3] & 0x80) != 0 ? ", lost\n" : ", not lost\n";
    // The start time runs across the block boundary, its year being the last byte of block 0.
    // b1[2] holds two values: 0x63 is low minute bits 3 and sequence 3.
    text += "  start " + DateTime(b0[15], b1[0], b1[1], b1[2]) + " sequence " + std::to_string(b1[2] & 0x1F) +
            "\n";
    text += "  end   " + DateTime(b1[3], b1[4], b1[5], b1[6]) + "\n";
    // Covers all of block 0 and the seven bytes before the checksum; only the low 8 bits count, so
    // a sum of 0x2F4 matches F4.
    const unsigned sum =
        std::accumulate(b0.begin(), b0.end(), 0u) + std::accumulate(b1.begin(), b1.begin() + 7, 0u);
    char line[64];
    std::snprintf(line, sizeof line, "  checksum %02X (%s)\n", b1[7],
                  (sum & 0xFF) == b1[7] ? "matches" : "does not match");
    return text + line;
}

std::string DescribeKind(const Block& b0, const Block& b1)
{
    // The top bit is the lost flag, so 0x81 is still kind 1.
    const int kind = b0[3] & 0x7F;
    // Kind 0 with any start byte set is not blank and falls through to the last line.
    if (kind == 0 && b0[15] == 0 && b1[0] == 0 && b1[1] == 0 && b1[2] == 0)
        return "  blank card (no stay data)\n";
    if (kind == 1)
        return DescribeStay(b0, b1);
    // Kind 4 stays out of the table because its CardType also depends on b0[5] and b0[6].
    if (kind == 4)
        return Format("  card kind 4 (CardType %d)\n", b0[5] == 0x00 && b0[6] == 0xFF ? 23 : 22, 0, 0, 0, 0);
    for (const KindName& k : kOtherKinds) {
        if (k.kind == kind)
            return Format("  card kind %d (CardType %d)\n", kind, k.cardType, 0, 0, 0);
    }
    return Format("  card kind %d: not a kind the driver can read\n", kind, 0, 0, 0, 0);
}

} // namespace

std::optional<int> FindGuestSector(const MifareCard& card)
{
    // The search skips sector 0 and stops at the first match.
    for (int sector = 1; sector < 16; ++sector) {
        const Block agent = card.Block(sector, 2);
        if (agent[0] == 0x5A && agent[5] == 0xA5)
            return sector;
    }
    return std::nullopt;
}

std::string DescribeGuestSector(const MifareCard& card, int sector)
{
    const Block b0 = card.Block(sector, 0);
    const Block b1 = card.Block(sector, 1);
    const Block agent = card.Block(sector, 2);
    std::string text = "guest sector " + std::to_string(sector) + ":";
    if (agent[0] != 0x5A || agent[5] != 0xA5)
        return text + " no agent block (block 2 must be 5A, agent id, A5)\n";
    // Lowest byte first: 78 56 34 12 reads as 12345678. The cast keeps a top byte of 0x80 or more
    // out of the sign bit of an int.
    const uint32_t agentId =
        agent[1] | agent[2] << 8 | agent[3] << 16 | static_cast<uint32_t>(agent[4]) << 24;
    char id[16];
    std::snprintf(id, sizeof id, "%08X", agentId);
    text += std::string(" agent id 0x") + id + ", key A " + FormatHex(card.KeyA(sector).data(), 6, "") + "\n";
    if (b0[0] != 0x01)
        return text + "  block 0 does not begin with 01: the driver cannot read this card\n";
    return text + DescribeKind(b0, b1);
}

std::string DescribeCard(const MifareCard& card, std::optional<int> guestSector)
{
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", card.SerialNumber());
    std::string text = std::string("serial number ") + serial + "\n";
    for (int sector = 0; sector < 16; ++sector) {
        const Block trailer = card.Block(sector, 3);
        text += "sector " + std::to_string(sector) + ": key A " + FormatHex(trailer.data(), 6, "") +
                ", access bits " + FormatHex(trailer.data() + 6, 4, "") + ", key B " +
                FormatHex(trailer.data() + 10, 6, "") + "\n";
        for (int block = 0; block < 4; ++block)
            text += "  block " + std::to_string(block) + "  " +
                    FormatHex(card.Block(sector, block).data(), 16) + "\n";
    }
    // A given sector wins even if it has no agent block; the description then says so.
    const auto sector = guestSector ? guestSector : FindGuestSector(card);
    if (sector)
        return text + DescribeGuestSector(card, *sector);
    return text + "no guest sector: no agent block in sectors 1 to 15\n";
}

} // namespace encodersim
