#include "operations.h"

#include <algorithm>
#include <cstring>

#include "card_layout.h"

namespace vexacard {
namespace {

constexpr BlockData kSignalData = {6, 4, 0x80, 20, 0xFE, 0xA9};

// Leaves the blocks alone: it counts on a new frame or on the previous run having emptied them.
void SetUp(SPCarderFrame& request, int32_t sector, bool readMode, const SectorKey& key)
{
    request.Valid = true;
    request.SectorNo = sector;
    request.ReadMode = readMode;
    request.Key = key;
}

// True means only that a matching frame came, which may be a refusal; callers still have to look
// at the answer's error flag or blocks.
bool Transact(CardSession& s, SPCarderFrame& request, SPCarderFrame& answer)
{
    return s.exchange.Run(&s.link, &request, &answer);
}

bool ReadGuestSector(CardSession& s, SPCarderFrame& request, SPCarderFrame& answer)
{
    SetUp(request, GuestSector(s.handle), true, s.sectorKey);
    for (int32_t block = 0; block < 3; ++block)
        request.AddBlock(block);
    return Transact(s, request, answer);
}

// The beep that tells the clerk the card is done; whether it sounds does not
// change the outcome. The key stays as the previous command left it.
void Signal(CardSession& s, SPCarderFrame& request, SPCarderFrame& answer)
{
    request.Valid = true;
    request.SectorNo = kDeviceSector;
    request.ReadMode = false;
    request.AddBlock(0, kSignalData);
    (void)Transact(s, request, answer);
}

// A write is done only when the encoder says so: a refusal (no card on it
// any more, a sector that would not open) carries no blocks.
bool Confirmed(const SPCarderFrame& answer)
{
    return !answer.BlockError && !answer.Blocks.empty();
}

// Make (record given) or erase (no record) the stay on a guest card of our
// agent. A write that is not confirmed fails the operation; the card then
// keeps what the encoder did not refuse, and no signal tells the clerk it is done.
int32_t WriteStay(CardSession& s, const GuestCardRecord* record)
{
    SPCarderFrame request;
    SPCarderFrame answer;
    if (!ReadGuestSector(s, request, answer))
        return VEXACARD_READ_PORT_FAILURE;
    GuestCardRecord onCard{};
    const auto agentId = DecodeGuestCard(answer, onCard);
    // A card of this kind is refused here even though it decodes, whereas RunReadCardInfo lets it
    // through.
    if (!agentId || onCard.CardType == kCardTypeKind32)
        return VEXACARD_DECODE_FAILURE;
    // Compared before the first write, so a card of another agent stays as it was.
    if (*agentId != s.handle.AgentId)
        return VEXACARD_AGENT_MISMATCH;
    const GuestBlocks blocks = record ? BuildGuestBlocks(*record, s.handle.SystemCode) : BuildEraseBlocks();
    SetUp(request, GuestSector(s.handle), false, s.sectorKey);
    // Three blocks were read but only 0 and 1 are written; block 2 keeps its contents.
    request.AddBlock(0, blocks.block0);
    request.AddBlock(1, blocks.block1);
    if (!Transact(s, request, answer) || !Confirmed(answer))
        return VEXACARD_WRITE_PORT_FAILURE;
    // A zero high byte in the selector means there is no second sector. This sector is opened with
    // the transport key, not the session's key. If its write fails, the guest sector has already
    // been changed and is not restored.
    if (SecondSector(s.handle) != 0) {
        SetUp(request, SecondSector(s.handle), false, kTransportKey);
        request.AddBlock(0, BuildSecondSectorBlock(record));
        if (!Transact(s, request, answer) || !Confirmed(answer))
            return VEXACARD_WRITE_PORT_FAILURE;
    }
    Signal(s, request, answer);
    return VEXACARD_OK;
}

} // namespace

// Shifts make the order independent of the host: 0x44332211 and 0x6655 become 11 22 33 44 55 66.
SectorKey KeyBytes(const CardKey& key)
{
    const uint32_t low = key.KeyBytes0to3;
    const uint16_t high = key.KeyBytes4to5;
    return {static_cast<uint8_t>(low),       static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low >> 16),
            static_cast<uint8_t>(low >> 24), static_cast<uint8_t>(high),     static_cast<uint8_t>(high >> 8)};
}

int32_t RunCreateGuestCard(CardSession& s, const GuestCardRecord& record)
{
    return WriteStay(s, &record);
}

int32_t RunDestroyGuestCard(CardSession& s)
{
    return WriteStay(s, nullptr);
}

int32_t RunReadCardInfo(CardSession& s, GuestCardRecord& record)
{
    SPCarderFrame request;
    SPCarderFrame answer;
    if (!ReadGuestSector(s, request, answer))
        return VEXACARD_READ_PORT_FAILURE;
    // The caller's record is handed over before the agent is compared, so it may already be filled
    // when a mismatch is returned.
    const auto agentId = DecodeGuestCard(answer, record);
    if (!agentId)
        return VEXACARD_DECODE_FAILURE;
    if (*agentId != s.handle.AgentId)
        return VEXACARD_AGENT_MISMATCH;
    Signal(s, request, answer);
    return VEXACARD_OK;
}

// The caller must keep length at 16 or less, the size of one block.
int32_t RunReadCard(CardSession& s, int32_t sector, uint32_t block, const SectorKey& key, uint8_t* out,
                    int32_t length)
{
    SPCarderFrame request;
    SPCarderFrame answer;
    SetUp(request, sector, true, key);
    request.AddBlock(static_cast<int32_t>(block));
    if (!Transact(s, request, answer))
        return VEXACARD_READ_PORT_FAILURE;
    // A refusal carries no blocks, so this must come before Blocks[0] is used.
    if (answer.Blocks.empty())
        return VEXACARD_AGENT_MISMATCH;
    // The test also keeps a negative length from becoming a huge size in the cast.
    if (length > 0)
        std::memcpy(out, answer.Blocks[0].Data.data(), static_cast<std::size_t>(length));
    Signal(s, request, answer);
    return VEXACARD_OK;
}

int32_t RunWriteCard(CardSession& s, int32_t sector, uint32_t block, const SectorKey& key,
                     const uint8_t* data, int32_t length)
{
    SPCarderFrame request;
    SPCarderFrame answer;
    // Starts as zeros, which gives the padding: with length 4, bytes 4 to 15 are written as zero.
    BlockData bytes{};
    if (length > 0)
        std::memcpy(bytes.data(), data, static_cast<std::size_t>(length));
    SetUp(request, sector, false, key);
    request.AddBlock(static_cast<int32_t>(block), bytes);
    if (!Transact(s, request, answer))
        return VEXACARD_WRITE_PORT_FAILURE;
    if (answer.Blocks.empty())
        return VEXACARD_AGENT_MISMATCH;
    Signal(s, request, answer);
    return VEXACARD_OK;
}

int32_t RunGetSerialNumber(CardSession& s, uint32_t& serial)
{
    SPCarderFrame request;
    SPCarderFrame answer;
    SetUp(request, kDeviceSector, false, kTransportKey);
    request.AddBlock(0, kSerialQueryData);
    if (!Transact(s, request, answer))
        return VEXACARD_READ_PORT_FAILURE;
    // AnswersRequest also accepts refusals and blocks that start with an unknown command, so the 7
    // has to be checked again here.
    if (answer.BlockError || answer.Blocks.empty() || answer.Blocks[0].Data[0] != 7 ||
        answer.Blocks[0].Data[1] != 4)
        return VEXACARD_DECODE_FAILURE;
    const BlockData& d = answer.Blocks[0].Data;
    // Most significant byte first, unlike the key words: 12 34 56 78 gives 0x12345678.
    serial = (uint32_t{d[2]} << 24) | (uint32_t{d[3]} << 16) | (uint32_t{d[4]} << 8) | d[5];
    return VEXACARD_OK;
}

} // namespace vexacard
