#pragma once
// One request written, one answer awaited: the encoder protocol's exchange
// with its transmit and receive buffers and its state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <prinrval.h>

#include "codec.h"
#include "owed_answers.h"
#include "transport.h"

namespace vexacard {

enum class ExchangeState { Idle, Sending, Waiting, Answered, TimedOut };

struct ExchangeTimeouts {
    uint32_t replyMs = 3000; // after the request is written
    uint32_t staleMs = 2000; // a partial answer with no new bytes is abandoned
};

// Whether a decoded frame can be the answer to the request: the same sector,
// the same direction (a refusal, which carries no blocks, has no direction to
// compare), and for a device command no other command named in its block.
bool AnswersRequest(const SPCarderFrame& request, const SPCarderFrame& answer);

class Exchange {
public:
    static constexpr std::size_t kTransmitSize = 1024;
    static constexpr std::size_t kReceiveSize = 10240;

    explicit Exchange(const Codec& codec, ExchangeTimeouts timeouts = {});

    // Starts from a clean line, writes the request once and waits for the
    // first valid frame that answers it: a frame for another sector, of the
    // other direction or naming another device command is skipped. The line
    // is cleaned again after a time-out. Afterwards the request has no blocks
    // and the receive buffer is empty. False when an argument is missing or
    // no answer came in time.
    //
    // While answers are owed (an earlier request on this line timed out), a
    // marker request goes first and everything that comes before its answer
    // is dropped; the request is written only once the marker is answered,
    // and the exchange fails as a time-out when it is not.
    bool Run(Transport* link, SPCarderFrame* request, SPCarderFrame* answer);

    ExchangeState State() const { return state_; }
    std::size_t Buffered() const { return count_; }

    // What the line may still deliver; kept by the port between operations.
    const OwedAnswers& Owed() const { return owed_; }
    void SetOwed(const OwedAnswers& owed) { owed_ = owed; }

private:
    bool Resynchronise(Transport& link);
    bool Transact(Transport& link, SPCarderFrame& request, SPCarderFrame& answer);
    void Reset();
    void Step(Transport& link, SPCarderFrame& request, SPCarderFrame& answer);
    void Send(Transport& link, const SPCarderFrame& request);
    void Receive(Transport& link);
    void ScanForAnswer(const SPCarderFrame& request, SPCarderFrame& answer);
    void DropStaleData();
    void DropFront(std::size_t n);
    bool Elapsed(const std::optional<PRIntervalTime>& since, uint32_t ms) const;

    const Codec& codec_;
    ExchangeTimeouts timeouts_;
    std::array<uint8_t, kTransmitSize> transmit_{};
    std::array<uint8_t, kReceiveSize> receive_{};
    std::size_t count_ = 0;
    ExchangeState state_ = ExchangeState::Idle;
    std::optional<PRIntervalTime> sendTime_;
    std::optional<PRIntervalTime> lastReceiveTime_;
    bool written_ = false; // the request went to the line
    OwedAnswers owed_;
};

} // namespace vexacard
