#pragma once
// The console's journal of card operations, fed by every front end through
// the card issuer: the last `Recent` operations in memory for the pages, the
// counts and times since the start for /metrics, the state of each encoder
// for the status page, and the cards of each hour for the graphs. After a
// restart the pages start from the issue records the store still has
// (Seed); those count in no metric, which start from zero as a new process
// does.
//
// One lock of its own, held only to copy or add a few values: the card
// threads report after their card, and a page or a scrape never waits for a
// card.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CardOperationUnit.h"
#include "MutexUnit.h"

class TCardJournal : public TCardJournalSink {
public:
    // The upper bounds of the operation-time histogram, in seconds.
    static const std::vector<double>& Buckets();

    explicit TCardJournal(std::size_t recent = 1000);

    // An encoder the status page lists before it has done anything.
    void Declare(const std::string& encoder, const std::string& port);

    void Began(const std::string& encoder) override;
    void Ended(const TCardOperation& operation) override;
    // Operations read back from the store, in any order: kept before the
    // live ones, within Recent, and in the hours of the graphs.
    void Seed(std::vector<TCardOperation> older);

    struct TFilter {
        std::string Room;                        // contained in the room (empty: every room)
        std::optional<TCardOutcomeKind> Outcome; // that outcome only
        bool FailedOnly = false;                 // every outcome but a success
        std::optional<TDateTime> From, To;       // Time in [From, To)
    };
    struct TPage {
        std::vector<TCardOperation> Rows; // newest first
        std::size_t Total = 0;            // that match, on every page
    };
    TPage Find(const TFilter& filter, std::size_t offset, std::size_t limit) const;

    struct TSeriesKey {
        std::string FrontEnd, Kind, Outcome;
        auto operator<=>(const TSeriesKey&) const = default;
    };
    struct THistogram {
        std::vector<uint64_t> Counts; // per bucket of Buckets(), each alone (not cumulative)
        uint64_t Count = 0;           // all, the ones over the last bound included
        double Sum = 0;               // seconds
    };
    struct TEncoderState {
        std::string Name, Port;
        int Busy = 0; // operations in progress now
        std::optional<TCardOperation> Last, LastFailure;
    };
    struct TSnapshot {
        std::map<TSeriesKey, uint64_t> Operations;
        std::map<std::string, THistogram> Times; // per encoder
        std::vector<TEncoderState> Encoders;
    };
    TSnapshot Snapshot() const;

    struct THour {
        TDateTime Start; // the hour's beginning
        long Made = 0, Failed = 0;
    };
    // The 24 hours up to now's, oldest first: cards made and failed (new
    // cards and copies).
    std::vector<THour> CardsPerHour(TDateTime now) const;
    // Failures of the last 24 h among the recent operations, by their reason
    // with its numbers left out (room numbers and times would make every
    // reason its own), most frequent first.
    std::vector<std::pair<std::string, long>> FailuresByReason(TDateTime now) const;
    struct TEncoderTimes {
        std::string Encoder;
        std::size_t Count = 0;
        double P50 = 0, P99 = 0; // seconds
    };
    // Percentiles of the recent operations on each encoder that used it.
    std::vector<TEncoderTimes> OperationTimes() const;

    std::size_t Recent() const { return recent_; }

private:
    TEncoderState& EncoderLocked(const std::string& name) REQUIRES(mutex_);
    void AddToHour(const TCardOperation& operation) REQUIRES(mutex_);

    const std::size_t recent_;
    mutable TMutex mutex_;
    std::deque<TCardOperation> recentOps_ GUARDED_BY(mutex_); // oldest first
    std::map<TSeriesKey, uint64_t> operations_ GUARDED_BY(mutex_);
    std::map<std::string, THistogram> times_ GUARDED_BY(mutex_);
    std::vector<TEncoderState> encoders_ GUARDED_BY(mutex_);
    std::map<int64_t, THour> hours_ GUARDED_BY(mutex_); // by hour number since the epoch of TDateTime
};

// A reason with every run of digits written as "#": the reason's kind.
std::string ReasonKind(const std::string& reason);
