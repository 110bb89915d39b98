#pragma once
// What each front end tells about the card operations it carries out, for
// the console's journal and the metrics: which front end, which encoder,
// which room, what was asked (a new card, a copy, a read, an erase or a
// removal of the room's keys), how it ended, why not, the card number and how
// long the encoder took. The sink is given to the card issuer at start-up
// and reached through it, so that every front end reports to the same one.
//
// A front end opens a TCardOperationScope when the operation starts (the
// encoder counts as busy from then on) and finishes it with the outcome; a
// scope left without one (an exception on its way out) reports a failure.
//
// The sink's calls come from the card threads after the card: it takes only
// a lock of its own, below every lock of the card's path.
#include <chrono>
#include <cstdint>
#include <string>

#include "CardIssuerUnit.h"
#include "DateTimeUnit.h"

enum class TCardOperationKind { New, Copy, Read, Erase };

// "new", "copy", "read", "erase": in metrics and in the console's filter.
const char* CardOperationKindName(TCardOperationKind kind);
// The outcome as a metric's label: "ok", "refused", "encoder_busy",
// "room_busy", "encoder_failed", "store_unreadable", "not_recorded".
const char* CardOutcomeLabel(TCardOutcomeKind kind);
// The outcome in the console's words (Chinese, as the windows).
const char* CardOutcomeText(TCardOutcomeKind kind);

struct TCardOperation {
    TDateTime Time;       // local wall-clock time when it ended
    std::string FrontEnd; // "xml", "https", "fias"; empty for one read back from the store
    std::string Encoder;  // empty when no encoder took part (a removal of keys)
    std::string Room;     // as the hotel system names it
    TCardOperationKind Kind = TCardOperationKind::New;
    TCardOutcomeKind Outcome = TCardOutcomeKind::Refused;
    std::string Reason; // empty when it succeeded
    int64_t CardNo = 0;
    std::chrono::microseconds Duration{0};
    bool Measured = true; // false for one read back from the store: no front end, no duration

    bool Succeeded() const { return Outcome == TCardOutcomeKind::Written; }
};

class TCardJournalSink {
public:
    virtual ~TCardJournalSink() = default;
    // An operation on encoder (empty: none) has begun.
    virtual void Began(const std::string& encoder) = 0;
    // It has ended; every Began is followed by one Ended for the same encoder.
    virtual void Ended(const TCardOperation& operation) = 0;
};

class TCardOperationScope {
public:
    // sink: null reports nothing.
    TCardOperationScope(TCardJournalSink* sink, const TClock& clock, std::string frontEnd,
                        std::string encoder, std::string room, TCardOperationKind kind);
    // An operation not finished ends as a failure of the encoder.
    ~TCardOperationScope();
    TCardOperationScope(const TCardOperationScope&) = delete;
    TCardOperationScope& operator=(const TCardOperationScope&) = delete;

    void SetKind(TCardOperationKind kind) { operation_.Kind = kind; }
    // The first call counts; later ones are ignored.
    void Finish(TCardOutcomeKind outcome, const std::string& reason = {}, int64_t cardNo = 0);
    void Finish(const TCardOutcome& outcome);

private:
    TCardJournalSink* const sink_;
    const TClock& clock_;
    const std::chrono::steady_clock::time_point began_;
    TCardOperation operation_;
    bool finished_ = false;
};
