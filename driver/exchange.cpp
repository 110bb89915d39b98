#include "exchange.h"

#include <cstring>

#include "trace.h"

namespace vexacard {

Exchange::Exchange(const Codec& codec, ExchangeTimeouts timeouts) : codec_(codec), timeouts_(timeouts) {}

bool Exchange::Run(Transport* link, SPCarderFrame* request, SPCarderFrame* answer)
{
    if (link == nullptr || request == nullptr || answer == nullptr)
        return false;
    const bool answered = (!owed_.Any() || Resynchronise(*link)) && Transact(*link, *request, *answer);
    request->Blocks.clear();
    return answered;
}

// A late answer can look exactly like the answer to the next request (the
// same sector and direction, another card's data). The marker's answer cannot
// be taken for any owed one, and the encoder sends it only after those.
bool Exchange::Resynchronise(Transport& link)
{
    SPCarderFrame marker = owed_.Marker();
    SPCarderFrame answer;
    if (!Transact(link, marker, answer))
        return false;
    owed_.Settle();
    return true;
}

bool Exchange::Transact(Transport& link, SPCarderFrame& request, SPCarderFrame& answer)
{
    Reset();
    if (link.IsOpen())
        link.Discard();
    state_ = ExchangeState::Sending;
    while (state_ != ExchangeState::Answered && state_ != ExchangeState::TimedOut)
        Step(link, request, answer);
    const bool answered = state_ == ExchangeState::Answered;
    if (!answered) {
        // An answer that comes after we gave up must not wait on the line for
        // the next request, nor be taken for its answer if it comes later still.
        if (link.IsOpen())
            link.Discard();
        if (written_)
            owed_.Owe(request.SectorNo);
    }
    // Whatever followed the answer belongs to no request of ours.
    Reset();
    return answered;
}

void Exchange::Reset()
{
    state_ = ExchangeState::Idle;
    sendTime_.reset();
    lastReceiveTime_.reset();
    count_ = 0;
    written_ = false;
}

bool Exchange::Elapsed(const std::optional<PRIntervalTime>& since, uint32_t ms) const
{
    // Unsigned difference: a wrap of the interval clock does no harm.
    return since && static_cast<PRIntervalTime>(PR_IntervalNow() - *since) > PR_MillisecondsToInterval(ms);
}

void Exchange::Step(Transport& link, SPCarderFrame& request, SPCarderFrame& answer)
{
    if (state_ == ExchangeState::Sending) {
        Send(link, request);
    } else if (state_ == ExchangeState::Waiting && Elapsed(sendTime_, timeouts_.replyMs)) {
        state_ = ExchangeState::TimedOut;
        return;
    }
    Receive(link);
    if (count_ > 0)
        ScanForAnswer(request, answer);
    if (state_ != ExchangeState::Answered)
        DropStaleData();
}

void Exchange::Send(Transport& link, const SPCarderFrame& request)
{
    const std::size_t length = codec_.Encode(request, transmit_.data(), transmit_.size());
    if (length > 0 && link.IsOpen()) {
        TraceFrame("TX", transmit_.data(), length);
        // A refused write shows as a missing answer; the time-out reports it.
        (void)link.Write(transmit_.data(), length);
        written_ = true;
    }
    state_ = ExchangeState::Waiting;
    sendTime_ = PR_IntervalNow();
}

void Exchange::Receive(Transport& link)
{
    if (!link.IsOpen() || count_ >= receive_.size())
        return;
    const std::size_t n = link.Read(receive_.data() + count_, receive_.size() - count_);
    if (n > 0) {
        count_ += n;
        lastReceiveTime_ = PR_IntervalNow();
    }
}

namespace {

constexpr uint8_t kSignalCommand = 6;
constexpr uint8_t kSerialCommand = 7;

bool IsDeviceCommand(uint8_t code)
{
    return code == kSignalCommand || code == kSerialCommand;
}

} // namespace

bool AnswersRequest(const SPCarderFrame& request, const SPCarderFrame& answer)
{
    if ((answer.SectorNo & 0xFF) != (request.SectorNo & 0xFF))
        return false;
    if (answer.BlockError || answer.Blocks.empty())
        return true;
    if ((request.SectorNo & 0xFF) != kDeviceSector)
        return answer.ReadMode == request.ReadMode;
    // The encoder repeats the command byte at the start of its answer block;
    // what it puts there otherwise is not known, so only a different known
    // command tells that the answer is for another request.
    const uint8_t asked = request.Blocks.empty() ? 0 : request.Blocks[0].Data[0];
    const uint8_t named = answer.Blocks[0].Data[0];
    return !IsDeviceCommand(named) || named == asked;
}

// Drops noise before the first header, decodes from there, skips frames
// whose trailer is wrong by breaking their header and drops whole frames
// that answer another request, until an answer is found or more bytes are
// needed.
void Exchange::ScanForAnswer(const SPCarderFrame& request, SPCarderFrame& answer)
{
    while (count_ > 0) {
        std::size_t i = 0;
        while (i + 1 < count_ && !(receive_[i] == kHeaderByte && receive_[i + 1] == kHeaderByte))
            ++i;
        if (i + 1 >= count_) {
            // A last 0x5D may be the first half of a header split across reads.
            const bool keepLast = receive_[count_ - 1] == kHeaderByte;
            receive_[0] = receive_[count_ - 1];
            count_ = keepLast ? 1 : 0;
            return;
        }
        DropFront(i);
        if (!codec_.HasHeader(receive_.data(), count_))
            return;
        const std::size_t used = codec_.Decode(answer, receive_.data(), count_);
        if (used == 0)
            return;
        if (answer.Valid && !AnswersRequest(request, answer)) {
            TraceFrame("RX-", receive_.data(), used);
            answer.Valid = false;
            DropFront(used);
            continue;
        }
        if (answer.Valid) {
            TraceFrame("RX", receive_.data(), used);
            DropFront(used);
            state_ = ExchangeState::Answered;
            return;
        }
        TraceFrame("RX?", receive_.data(), used < count_ ? used : count_);
        receive_[0] = 0;
        if (count_ > 1)
            receive_[1] = 0;
    }
}

void Exchange::DropStaleData()
{
    if (!Elapsed(lastReceiveTime_, timeouts_.staleMs))
        return;
    if (count_ > 0) {
        receive_[0] = 0;
        if (count_ > 1)
            receive_[1] = 0;
    }
    lastReceiveTime_.reset();
}

void Exchange::DropFront(std::size_t n)
{
    if (n == 0)
        return;
    std::memmove(receive_.data(), receive_.data() + n, count_ - n);
    count_ -= n;
}

} // namespace vexacard
