// The encoder simulator's request intake: frames found in the input's bytes,
// fed in pieces of the sizes the input chooses. A request it reads, written
// again by the driver's request writer, reads back with the same fields; its
// answer is written within the frame format and the driver reads it.
#include <algorithm>

#include "Encoder.h"
#include "EncoderFrame.h"
#include "FuzzSupport.h"
#include "codec.h"
#include "exchange.h"

namespace {

// Carries a parsed request over into the driver's own frame type and lets the driver encode it.
// The buffer starts at the driver's transmit size and is cut to the length Encode returns, so a
// length of zero shows up as an empty vector, which CheckRequest refuses.
std::vector<uint8_t> AsDriverRequest(const encodersim::Frame& request)
{
    vexacard::SPCarderFrame frame;
    frame.Valid = true;
    frame.ReadMode = request.IsRead();
    frame.SectorNo = request.sector;
    std::copy(request.key.begin(), request.key.end(), frame.Key.begin());
    for (const encodersim::Entry& entry : request.entries)
        frame.AddBlock(entry.blockNo, entry.data);
    std::vector<uint8_t> bytes(vexacard::Exchange::kTransmitSize);
    bytes.resize(vexacard::VexaCodec().Encode(frame, bytes.data(), bytes.size()));
    return bytes;
}

// Entry counts are compared before the loop, so indexing b with a's positions stays in range. Data
// counts only where hasData is set.
bool SameRequest(const encodersim::Frame& a, const encodersim::Frame& b)
{
    if (a.IsRead() != b.IsRead() || a.sector != b.sector || a.key != b.key || a.entries.size() != b.entries.size())
        return false;
    for (size_t i = 0; i < a.entries.size(); ++i)
        if (a.entries[i].blockNo != b.entries[i].blockNo || a.entries[i].hasData != b.entries[i].hasData ||
            (a.entries[i].hasData && a.entries[i].data != b.entries[i].data))
            return false;
    return true;
}

// Bytes that do not parse are answered too, with a failure built from their header, so both
// outcomes go through the encode and decode check below.
void CheckRequest(encodersim::Encoder& encoder, const std::vector<uint8_t>& bytes)
{
    const std::optional<encodersim::Frame> request = encodersim::ParseRequest(bytes);
    const encodersim::Frame answer = request ? encoder.Answer(*request)
                                             : encodersim::FailureAnswer(encodersim::HeaderOf(bytes));
    // Only requests within the driver's block limit are written again; larger ones are still
    // answered.
    if (request && request->entries.size() <= vexacard::kMaxRequestBlocks) {
        const std::vector<uint8_t> again = AsDriverRequest(*request);
        FUZZ_CHECK(!again.empty());
        const auto reread = encodersim::ParseRequest(again);
        FUZZ_CHECK(reread && SameRequest(*request, *reread));
    }
    const auto answerBytes = encodersim::EncodeAnswer(answer, encodersim::Trailer::Crc);
    // An answer that could not be encoded leaves nothing for the driver to read.
    if (!answerBytes)
        return;
    vexacard::SPCarderFrame decoded;
    // Decode must consume the whole answer, not just a valid beginning of it.
    FUZZ_CHECK(vexacard::VexaCodec().Decode(decoded, answerBytes->data(), answerBytes->size()) ==
               answerBytes->size());
    FUZZ_CHECK(decoded.Valid && decoded.BlockError == answer.failed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static encodersim::Encoder encoder;
    // The encoder is static and outlives this call, so each input starts by placing a newly built
    // card.
    encoder.Place(encodersim::MifareCard(), std::nullopt);
    encodersim::FrameReader reader;
    size_t at = 0;
    while (at < size) {
        // One byte gives the size of the piece after it, with 0 taken as 1. The bytes 3 a b c 0 d
        // feed "abc" and then "d".
        const size_t wanted = std::max<size_t>(1, data[at]);
        ++at;
        const size_t piece = std::min(wanted, size - at);
        reader.Feed(data + at, piece);
        at += piece;
        // One piece may complete several frames, so the reader is drained before the next piece is
        // fed.
        while (auto frame = reader.Next())
            CheckRequest(encoder, *frame);
    }
    return 0;
}
