#pragma once
// What postRoomKeysOutbound does with a body: the contract's key types
// turned into card requests of the card issuer (the same rules, room table,
// issue records and log texts as every front end), carried out on the
// encoder the hotel system names, and the issuer's outcome answered as
// roomKeysOutboundDetails.
#include <chrono>
#include <stdexcept>
#include <string>

class TCardIssuer;
class TEncoderPool;
class TRoomMap;

class TRoomKeyService {
public:
    using Clock = std::chrono::steady_clock;
    // The hotel system waits 20 s for an answer; ours leaves it a margin.
    static constexpr std::chrono::milliseconds AnswerBudget{19000};
    // The longest wait for an encoder's turn, so that the card still fits
    // into the budget whatever the encoder wait is set to.
    static constexpr std::chrono::milliseconds LongestTurnWait{15000};

    // A request waits for its encoder's turn for the issuer's encoder wait
    // (at most LongestTurnWait) before it is answered BY.
    TRoomKeyService(const TRoomMap& rooms, TEncoderPool& encoders, const TCardIssuer& issuer);

    // The 201 body for a request body received at `received`. Throws
    // ERoomKeyBadRequest for a body the contract does not allow, and
    // ERoomKeyUnavailable while the encoders are being shut down.
    std::string Handle(const std::string& body, Clock::time_point received);

private:
    const TRoomMap& rooms_;
    TEncoderPool& encoders_;
    const TCardIssuer& issuer_;
};

// The service is shutting down: answered 503.
class ERoomKeyUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
