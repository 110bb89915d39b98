// The driver's decoding of answer bytes. A decoded answer, written again by
// the encoder simulator's answer writer, decodes to the same fields.
#include <algorithm>

#include "EncoderFrame.h"
#include "FuzzSupport.h"
#include "codec.h"

namespace {

// Carries a decoded frame over into the simulator's type, field by field, so that its writer can
// encode it again.
encodersim::Frame AsSimulatorAnswer(const vexacard::SPCarderFrame& frame)
{
    encodersim::Frame answer;
    answer.flags = static_cast<uint8_t>(encodersim::kFlagsBase | (frame.ReadMode ? encodersim::kReadFlag : 0));
    answer.sector = static_cast<uint8_t>(frame.SectorNo);
    std::copy(frame.Key.begin(), frame.Key.end(), answer.key.begin());
    answer.failed = frame.BlockError;
    // A write answer for an ordinary sector has entries without data; a read answer or the device
    // sector has them with data.
    const bool withData = frame.ReadMode || frame.SectorNo == vexacard::kDeviceSector;
    for (const vexacard::FrameBlock& block : frame.Blocks) {
        encodersim::Entry entry;
        entry.blockNo = static_cast<uint8_t>(block.BlockNo);
        entry.hasData = withData;
        entry.data = block.Data;
        answer.entries.push_back(entry);
    }
    return answer;
}

bool SameFields(const vexacard::SPCarderFrame& a, const vexacard::SPCarderFrame& b)
{
    // Equal block counts are settled here, so the loop below can index both lists with one i.
    if (a.Valid != b.Valid || a.ReadMode != b.ReadMode || a.SectorNo != b.SectorNo || a.Key != b.Key ||
        a.BlockError != b.BlockError || a.Blocks.size() != b.Blocks.size())
        return false;
    for (size_t i = 0; i < a.Blocks.size(); ++i)
        if (a.Blocks[i].BlockNo != b.Blocks[i].BlockNo || a.Blocks[i].Data != b.Blocks[i].Data)
            return false;
    return true;
}

} // namespace

// Walks the input frame by frame: with 40 bytes and 12 used, the next Decode starts at 12 with 28
// left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const vexacard::VexaCodec codec;
    size_t at = 0;
    while (at < size) {
        vexacard::SPCarderFrame frame;
        const size_t used = codec.Decode(frame, data + at, size - at);
        FUZZ_CHECK(used <= size - at);
        // With nothing used the offset would stand still and the loop would never end.
        if (used == 0)
            break;
        at += used;
        // An invalid frame has still used bytes, so the walk goes on behind it.
        if (!frame.Valid)
            continue;
        FUZZ_CHECK(frame.Blocks.size() <= vexacard::kMaxAnswerBlocks);
        const auto again = encodersim::EncodeAnswer(AsSimulatorAnswer(frame), encodersim::Trailer::Crc);
        FUZZ_CHECK(again.has_value());
        vexacard::SPCarderFrame decoded;
        // One Decode has to use up the whole encoded answer, with no byte left over.
        FUZZ_CHECK(codec.Decode(decoded, again->data(), again->size()) == again->size());
        FUZZ_CHECK(SameFields(frame, decoded));
    }
    return 0;
}
