// The card-layout decoder on the blocks of a read answer. A card read as a
// guest card, laid out again from its record, reads back as the same record
// and agent.
#include <algorithm>
#include <cstring>

#include "FuzzSupport.h"
#include "card_layout.h"
#include "codec.h"

namespace {

bool SameRecord(const GuestCardRecord& a, const GuestCardRecord& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    vexacard::SPCarderFrame answer;
    answer.Valid = true;
    answer.ReadMode = (data[0] & 1) != 0;
    answer.BlockError = (data[0] & 2) != 0;
    size_t at = 1;
    while (at < size && answer.Blocks.size() < vexacard::kMaxAnswerBlocks) {
        vexacard::BlockData block{};
        const size_t n = std::min(block.size(), size - at);
        std::memcpy(block.data(), data + at, n);
        at += n;
        answer.AddBlock(static_cast<int32_t>(answer.Blocks.size()), block);
    }
    GuestCardRecord record;
    const auto agent = vexacard::DecodeGuestCard(answer, record);
    if (!agent || record.CardType != vexacard::kCardTypeGuest)
        return 0;
    const vexacard::BlockData& b0 = answer.Blocks[0].Data;
    const auto systemCode = static_cast<uint16_t>((b0[1] << 8) | b0[2]);
    const vexacard::GuestBlocks laid = vexacard::BuildGuestBlocks(record, systemCode);
    vexacard::SPCarderFrame again = answer;
    again.Blocks[0].Data = laid.block0;
    again.Blocks[1].Data = laid.block1;
    GuestCardRecord reread;
    const auto agentAgain = vexacard::DecodeGuestCard(again, reread);
    FUZZ_CHECK(agentAgain == agent);
    FUZZ_CHECK(SameRecord(record, reread));
    return 0;
}
