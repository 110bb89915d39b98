/*
 * These tests record card operations in a journal and read them back as pages, counters,
 * histograms, hourly totals, failure groups and percentiles. Times are passed in as values rather
 * than taken from the machine's clock, so limits such as an hour or a day can be hit exactly. The
 * last test works one level higher: it puts a recording sink where the journal would be and
 * watches what an operation scope reports to it.
 */
#include <gtest/gtest.h>

#include "CardJournalUnit.h"

namespace {

using TKind = TCardOutcomeKind;

// Builds a time from a day offset, an hour and a minute, counting in days from an arbitrary base
// of 46000. A day has 1440 minutes, so At(1, 9, 5) is 46001 + 545/1440. Tests rely only on the
// differences between such times and on their hour of the day.
TDateTime At(int day, int hour, int minute = 0)
{
    return TDateTime{46000.0 + day + (hour * 60 + minute) / 1440.0};
}

// Builds a finished operation with defaults for whatever a test does not care about. The front end
// is fixed to "xml", which is why the counters below are looked up under that label.
TCardOperation Op(const std::string& room, TKind outcome, TDateTime time,
                  const std::string& encoder = "ENC-A",
                  std::chrono::milliseconds took = std::chrono::milliseconds(300),
                  TCardOperationKind kind = TCardOperationKind::New, const std::string& reason = "")
{
    TCardOperation operation;
    operation.Time = time;
    operation.FrontEnd = "xml";
    operation.Encoder = encoder;
    operation.Room = room;
    operation.Kind = kind;
    operation.Outcome = outcome;
    // A written card carries no reason even if one was passed, while a failure without one gets a
    // stock text.
    operation.Reason = outcome == TKind::Written ? "" : (reason.empty() ? "the encoder said no" : reason);
    operation.Duration = took;
    return operation;
}

// Reduces a page to its room names in row order, so one comparison checks both which rows were
// found and how they are sorted.
std::vector<std::string> Rooms(const TCardJournal::TPage& page)
{
    std::vector<std::string> rooms;
    for (const auto& row : page.Rows)
        rooms.push_back(row.Room);
    return rooms;
}

TEST(CardJournal, KeepsTheLastRecentNewestFirstAndPagesThem)
{
    // The journal keeps three operations, so the first two of the five below fall out.
    TCardJournal journal(3);
    for (int i = 1; i <= 5; ++i)
        journal.Ended(Op("10" + std::to_string(i), TKind::Written, At(0, 10, i)));
    const auto all = journal.Find({}, 0, 10);
    EXPECT_EQ(Rooms(all), (std::vector<std::string>{"105", "104", "103"}));
    EXPECT_EQ(all.Total, 3u);
    // Skipping two of the three kept rows leaves one, although two were asked for. Total still
    // counts all matches, not the rows on the page.
    const auto second = journal.Find({}, 2, 2);
    EXPECT_EQ(Rooms(second), (std::vector<std::string>{"103"}));
    EXPECT_EQ(second.Total, 3u);
    // The counters count everything since the start, not only what is kept.
    const auto snapshot = journal.Snapshot();
    EXPECT_EQ(snapshot.Operations.at({"xml", "new", "ok"}), 5u);
}

TEST(CardJournal, FiltersByRoomOutcomeAndTime)
{
    TCardJournal journal;
    journal.Ended(Op("205", TKind::Written, At(0, 9)));
    journal.Ended(Op("1205", TKind::Refused, At(0, 10)));
    journal.Ended(Op("301", TKind::EncoderFailed, At(0, 11)));
    journal.Ended(Op("205", TKind::EncoderBusy, At(0, 12)));
    struct TCase {
        const char* Name;
        TCardJournal::TFilter Filter;
        std::vector<std::string> Rooms;
    };
    // The filter fields are, in order, room text, one outcome, failures only, from and to. A
    // default value in any of them leaves that side unrestricted. Expected rooms are listed newest
    // first, and "205" also finds "1205" because the room is matched as a part of the text.
    const TCase cases[] = {
        {"room contained", {"205", {}, false, {}, {}}, {"205", "1205", "205"}},
        {"one outcome", {"", TKind::Refused, false, {}, {}}, {"1205"}},
        {"every failure", {"", {}, true, {}, {}}, {"205", "301", "1205"}},
        {"from is inclusive, to is not", {"", {}, false, At(0, 10), At(0, 12)}, {"301", "1205"}},
        {"room and failure", {"205", {}, true, {}, {}}, {"205", "1205"}},
        {"no match", {"999", {}, false, {}, {}}, {}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Rooms(journal.Find(c.Filter, 0, 50)), c.Rooms) << c.Name;
}

TEST(CardJournal, SeedGoesBeforeTheLiveOperationsWithinRecentAndCountsInNoMetric)
{
    TCardJournal journal(4);
    journal.Ended(Op("live1", TKind::Written, At(1, 9)));
    journal.Ended(Op("live2", TKind::Written, At(1, 10)));
    // The seed is deliberately out of order. Two live operations leave two free places out of
    // four, so the two latest seeded ones, old3 and old2, stay and old1 is dropped.
    journal.Seed({Op("old3", TKind::Written, At(0, 3)), Op("old1", TKind::Written, At(0, 1)),
                  Op("old2", TKind::EncoderFailed, At(0, 2))});
    EXPECT_EQ(Rooms(journal.Find({}, 0, 10)), (std::vector<std::string>{"live2", "live1", "old3", "old2"}));
    const auto snapshot = journal.Snapshot();
    EXPECT_EQ(snapshot.Operations.size(), 1u);
    // The single counter shows two, the live operations alone; the failed old2 would otherwise
    // have added a second label set.
    EXPECT_EQ(snapshot.Operations.at({"xml", "new", "ok"}), 2u);
    // Read-back rows have no measured time.
    for (const auto& times : journal.OperationTimes())
        EXPECT_EQ(times.Count, 2u);
}

TEST(CardJournal, HistogramBucketsTakeABoundAsTheirOwnAndCountTheSlowestInInfinityOnly)
{
    TCardJournal journal;
    // 50 ms lies exactly on the first bound and belongs to that bucket, 51 ms moves on to the
    // next, and 30 s lies above the largest bound.
    journal.Ended(Op("1", TKind::Written, At(0, 1), "E", std::chrono::milliseconds(50)));
    journal.Ended(Op("2", TKind::Written, At(0, 1), "E", std::chrono::milliseconds(51)));
    journal.Ended(Op("3", TKind::Written, At(0, 1), "E", std::chrono::seconds(30)));
    const auto histogram = journal.Snapshot().Times.at("E");
    ASSERT_EQ(histogram.Counts.size(), TCardJournal::Buckets().size());
    EXPECT_EQ(histogram.Counts[0], 1u); // le 0.05
    EXPECT_EQ(histogram.Counts[1], 1u); // le 0.1
    EXPECT_EQ(histogram.Count, 3u);
    uint64_t bucketed = 0;
    // Counts holds separate buckets, not running totals, so adding them up gives two of the three
    // operations; the 30 s one appears only in Count. The sum is 0.050 + 0.051 + 30 = 30.101
    // seconds.
    for (const uint64_t count : histogram.Counts)
        bucketed += count;
    EXPECT_EQ(bucketed, 2u);
    EXPECT_NEAR(histogram.Sum, 30.101, 1e-9);
}

TEST(CardJournal, EncoderIsBusyBetweenBeganAndEndedAndKeepsItsLastFailure)
{
    TCardJournal journal;
    journal.Declare("ENC-A", "/dev/ttyS0");
    // Busy is a count rather than a flag: two starts make it 2, and each of the two endings below
    // takes one off.
    journal.Began("ENC-A");
    journal.Began("ENC-A");
    auto state = journal.Snapshot().Encoders.at(0);
    EXPECT_EQ(state.Busy, 2);
    EXPECT_EQ(state.Port, "/dev/ttyS0");
    journal.Ended(Op("101", TKind::EncoderFailed, At(0, 1), "ENC-A", std::chrono::milliseconds(10),
                     TCardOperationKind::New, "no card on the encoder"));
    journal.Ended(Op("102", TKind::Written, At(0, 2)));
    state = journal.Snapshot().Encoders.at(0);
    EXPECT_EQ(state.Busy, 0);
    // The success for room 102 replaces Last but must leave LastFailure alone, so the reason of
    // the earlier failure can still be read.
    ASSERT_TRUE(state.Last && state.LastFailure);
    EXPECT_EQ(state.Last->Room, "102");
    EXPECT_EQ(state.LastFailure->Reason, "no card on the encoder");
    // A removal of keys uses no encoder and leaves the encoders alone.
    journal.Ended(Op("103", TKind::Written, At(0, 3), "", {}, TCardOperationKind::Erase));
    EXPECT_EQ(journal.Snapshot().Encoders.size(), 1u);
}

TEST(CardJournal, CardsPerHourCountsNewCardsAndCopiesInTheirHourOnly)
{
    TCardJournal journal;
    journal.Ended(Op("1", TKind::Written, At(1, 9, 5)));
    journal.Ended(Op("2", TKind::Written, At(1, 9, 59), "ENC-A", {}, TCardOperationKind::Copy));
    journal.Ended(Op("3", TKind::Refused, At(1, 9, 30)));
    journal.Ended(Op("4", TKind::Written, At(1, 9, 10), "ENC-A", {}, TCardOperationKind::Read));
    journal.Ended(Op("5", TKind::Written, At(0, 8))); // 25 hours before the last hour
    // The result has 24 entries, oldest first, and ends with the hour that contains the given
    // time. For 10:30 the last entry starts at 10:00 and the one before it at 9:00.
    const auto hours = journal.CardsPerHour(At(1, 10, 30));
    ASSERT_EQ(hours.size(), 24u);
    EXPECT_EQ(DateTimeToStr(hours.back().Start).substr(11), "10:00:00");
    const auto& nine = hours[hours.size() - 2];
    EXPECT_EQ(nine.Made, 2);
    EXPECT_EQ(nine.Failed, 1);
    long total = 0;
    for (const auto& hour : hours)
        total += hour.Made + hour.Failed;
    // The total is the two cards made plus the one refusal. Reading a card is not counted, nor is
    // the operation from the morning before, which lies outside the 24 entries.
    EXPECT_EQ(total, 3);
}

TEST(CardJournal, FailuresByReasonGroupReasonsThatDifferInNumbersOnly)
{
    TCardJournal journal;
    const auto failed = [&](const std::string& reason, TDateTime when) {
        journal.Ended(Op("1", TKind::Refused, when, "ENC-A", {}, TCardOperationKind::New, reason));
    };
    failed("the stay ended at 2026-01-01 12:00", At(1, 9));
    failed("the stay ended at 2026-02-03 11:00", At(1, 9));
    failed("room 12 is not in the room map", At(1, 9));
    failed("the stay ended at 2025-01-01 12:00", At(0, 8)); // older than a day
    journal.Ended(Op("2", TKind::Written, At(1, 9)));
    const auto reasons = journal.FailuresByReason(At(1, 10));
    ASSERT_EQ(reasons.size(), 2u);
    // Each run of digits becomes one "#", so the two stays with different dates fall into one
    // group of 2. The outcome's label stands before the reason, and the largest group comes first.
    EXPECT_EQ(reasons[0].first, "拒绝: the stay ended at #-#-# #:#");
    EXPECT_EQ(reasons[0].second, 2);
    EXPECT_EQ(reasons[1].second, 1);
}

TEST(CardJournal, OperationTimesArePercentilesByNearestRankPerEncoder)
{
    // Room for 200, so none of the 101 operations is pushed out before the percentiles are taken.
    TCardJournal journal(200);
    for (int ms = 1; ms <= 100; ++ms)
        journal.Ended(Op("1", TKind::Written, At(0, 1), "A", std::chrono::milliseconds(ms)));
    journal.Ended(Op("1", TKind::Written, At(0, 1), "B", std::chrono::milliseconds(700)));
    const auto times = journal.OperationTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].Encoder, "A");
    // With samples of 1 to 100 ms, the 50th in order is 50 ms and the 99th is 99 ms. Encoder B has
    // a single sample, which is therefore every percentile.
    EXPECT_DOUBLE_EQ(times[0].P50, 0.050);
    EXPECT_DOUBLE_EQ(times[0].P99, 0.099);
    EXPECT_DOUBLE_EQ(times[1].P50, 0.7);
    EXPECT_DOUBLE_EQ(times[1].P99, 0.7);
}

TEST(CardJournal, ScopeReportsBeganThenEndedAndAFailureWhenLeftUnfinished)
{
    // Stands in for the journal and writes down the order of the calls and the operations handed
    // over.
    struct TRecorder : TCardJournalSink {
        std::vector<std::string> Calls;
        std::vector<TCardOperation> Done;
        void Began(const std::string& encoder) override { Calls.push_back("began " + encoder); }
        void Ended(const TCardOperation& operation) override
        {
            Calls.push_back("ended " + operation.Encoder);
            Done.push_back(operation);
        }
    } sink;
    // A fixed clock lets the time in the reported operation be compared exactly.
    struct TClockAt : TClock {
        TDateTime Now() const override { return At(0, 7); }
    } clock;
    {
        TCardOperationScope scope(&sink, clock, "https", "E", "101", TCardOperationKind::Copy);
        scope.Finish(TKind::Written, "ignored for a success", 42);
        // The first finish decides the outcome. If this one counted too, the sink would see a
        // second ending for a single start, and an encoder's busy count would go wrong.
        scope.Finish(TKind::Refused, "a second finish is ignored");
    }
    try {
        TCardOperationScope scope(&sink, clock, "https", "E", "102", TCardOperationKind::New);
        // The exception leaves the block before any finish, so the scope's destruction has to
        // report the ending, as an encoder failure with a reason.
        throw std::runtime_error("the device raised");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(sink.Calls, (std::vector<std::string>{"began E", "ended E", "began E", "ended E"}));
    ASSERT_EQ(sink.Done.size(), 2u);
    EXPECT_EQ(sink.Done[0].Outcome, TKind::Written);
    EXPECT_EQ(sink.Done[0].Reason, "");
    EXPECT_EQ(sink.Done[0].CardNo, 42);
    EXPECT_DOUBLE_EQ(sink.Done[0].Time.Value, At(0, 7).Value);
    EXPECT_EQ(sink.Done[1].Outcome, TKind::EncoderFailed);
    EXPECT_FALSE(sink.Done[1].Reason.empty());
}

} // namespace
