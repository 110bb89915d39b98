// One exchange over a line that answers with the input's bytes, cut into
// reads of the sizes the input chooses. Whatever came, the exchange ends with
// an empty receive buffer and a request without blocks, and an answer it
// accepts is a valid frame for the request's sector and direction.
#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "codec.h"
#include "exchange.h"

namespace {

class TScriptedLine : public vexacard::Transport {
public:
    TScriptedLine(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool IsOpen() const override { return true; }
    bool Write(const uint8_t*, std::size_t length) override
    {
        written_ += length;
        return true;
    }
    // The first byte of each read says how many of the following bytes come
    // with it (at least one).
    std::size_t Read(uint8_t* buffer, std::size_t capacity) override
    {
        if (at_ >= size_ || capacity == 0)
            return 0;
        const size_t wanted = std::max<size_t>(1, data_[at_++]);
        const size_t n = std::min({wanted, size_ - at_, capacity});
        std::copy(data_ + at_, data_ + at_ + n, buffer);
        at_ += n;
        return n;
    }
    // The line's bytes come in answer to the request: before it is written
    // there is nothing to drop, afterwards the rest of the answer goes.
    void Discard() override
    {
        if (written_ > 0)
            at_ = size_;
    }
    size_t Written() const { return written_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    size_t written_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const vexacard::VexaCodec codec;
    // Short bounds: a line that has said all it will say costs the run
    // only milliseconds.
    vexacard::Exchange exchange(codec, vexacard::ExchangeTimeouts{2, 1});
    TScriptedLine line(data + 1, size - 1);
    vexacard::SPCarderFrame request;
    request.Valid = true;
    request.ReadMode = (data[0] & 1) != 0;
    request.SectorNo = (data[0] & 2) != 0 ? vexacard::kDeviceSector : 1;
    for (int32_t block = 0; block < (data[0] >> 5); ++block)
        request.AddBlock(block % 3);
    vexacard::SPCarderFrame answer;
    const int32_t sector = request.SectorNo;
    const bool readMode = request.ReadMode;
    const bool answered = exchange.Run(&line, &request, &answer);
    FUZZ_CHECK(line.Written() > 0);
    FUZZ_CHECK(exchange.Buffered() == 0);
    FUZZ_CHECK(request.Blocks.empty());
    if (answered) {
        FUZZ_CHECK(answer.Valid);
        FUZZ_CHECK(answer.Blocks.size() <= vexacard::kMaxAnswerBlocks);
        // Only an answer to this request is taken.
        FUZZ_CHECK(answer.SectorNo == sector);
        FUZZ_CHECK(sector == vexacard::kDeviceSector || answer.BlockError || answer.Blocks.empty() ||
                   answer.ReadMode == readMode);
    }
    return 0;
}
