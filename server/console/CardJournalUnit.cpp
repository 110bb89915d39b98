#include "CardJournalUnit.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int HoursShown = 24;

int64_t HourOf(TDateTime t)
{
    return static_cast<int64_t>(std::floor(t.Value * 24.0));
}

bool IsCard(const TCardOperation& operation)
{
    return operation.Kind == TCardOperationKind::New || operation.Kind == TCardOperationKind::Copy;
}

bool Matches(const TCardJournal::TFilter& filter, const TCardOperation& operation)
{
    if (!filter.Room.empty() && operation.Room.find(filter.Room) == std::string::npos)
        return false;
    if (filter.Outcome && operation.Outcome != *filter.Outcome)
        return false;
    if (filter.FailedOnly && operation.Succeeded())
        return false;
    if (filter.From && operation.Time.Value < filter.From->Value)
        return false;
    return !(filter.To && operation.Time.Value >= filter.To->Value);
}

// The nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double q)
{
    if (sorted.empty())
        return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

} // namespace

const std::vector<double>& TCardJournal::Buckets()
{
    static const std::vector<double> bounds = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 20};
    return bounds;
}

TCardJournal::TCardJournal(std::size_t recent) : recent_(std::max<std::size_t>(recent, 1)) {}

TCardJournal::TEncoderState& TCardJournal::EncoderLocked(const std::string& name)
{
    for (TEncoderState& encoder : encoders_)
        if (encoder.Name == name)
            return encoder;
    encoders_.push_back({name, {}, 0, {}, {}});
    return encoders_.back();
}

void TCardJournal::Declare(const std::string& encoder, const std::string& port)
{
    TMutexLock lock(mutex_);
    EncoderLocked(encoder).Port = port;
}

void TCardJournal::Began(const std::string& encoder)
{
    if (encoder.empty())
        return;
    TMutexLock lock(mutex_);
    ++EncoderLocked(encoder).Busy;
}

void TCardJournal::AddToHour(const TCardOperation& operation)
{
    if (!IsCard(operation))
        return;
    const int64_t hour = HourOf(operation.Time);
    THour& entry = hours_[hour];
    entry.Start = TDateTime{static_cast<double>(hour) / 24.0};
    ++(operation.Succeeded() ? entry.Made : entry.Failed);
    // Two days are kept, so that a clock set back an hour loses nothing shown.
    while (!hours_.empty() && hours_.begin()->first < hours_.rbegin()->first - 2 * HoursShown)
        hours_.erase(hours_.begin());
}

void TCardJournal::Ended(const TCardOperation& operation)
{
    TMutexLock lock(mutex_);
    recentOps_.push_back(operation);
    if (recentOps_.size() > recent_)
        recentOps_.pop_front();
    ++operations_[{operation.FrontEnd, CardOperationKindName(operation.Kind),
                   CardOutcomeLabel(operation.Outcome)}];
    AddToHour(operation);
    if (operation.Encoder.empty())
        return;
    TEncoderState& encoder = EncoderLocked(operation.Encoder);
    encoder.Busy = std::max(0, encoder.Busy - 1);
    encoder.Last = operation;
    if (!operation.Succeeded())
        encoder.LastFailure = operation;
    THistogram& histogram = times_[operation.Encoder];
    const auto& bounds = Buckets();
    histogram.Counts.resize(bounds.size());
    const double seconds = static_cast<double>(operation.Duration.count()) / 1e6;
    const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), seconds);
    if (bucket != bounds.end())
        ++histogram.Counts[static_cast<std::size_t>(bucket - bounds.begin())];
    ++histogram.Count;
    histogram.Sum += seconds;
}

void TCardJournal::Seed(std::vector<TCardOperation> older)
{
    std::stable_sort(older.begin(), older.end(), [](const TCardOperation& a, const TCardOperation& b) {
        return a.Time.Value < b.Time.Value;
    });
    TMutexLock lock(mutex_);
    for (TCardOperation& operation : older)
        operation.Measured = false;
    for (const TCardOperation& operation : older)
        AddToHour(operation);
    const std::size_t room = recent_ > recentOps_.size() ? recent_ - recentOps_.size() : 0;
    const std::size_t skip = older.size() > room ? older.size() - room : 0;
    recentOps_.insert(recentOps_.begin(), older.begin() + static_cast<std::ptrdiff_t>(skip), older.end());
}

TCardJournal::TPage TCardJournal::Find(const TFilter& filter, std::size_t offset, std::size_t limit) const
{
    TPage page;
    TMutexLock lock(mutex_);
    for (auto it = recentOps_.rbegin(); it != recentOps_.rend(); ++it) {
        if (!Matches(filter, *it))
            continue;
        if (page.Total >= offset && page.Rows.size() < limit)
            page.Rows.push_back(*it);
        ++page.Total;
    }
    return page;
}

TCardJournal::TSnapshot TCardJournal::Snapshot() const
{
    TMutexLock lock(mutex_);
    return {operations_, times_, encoders_};
}

std::vector<TCardJournal::THour> TCardJournal::CardsPerHour(TDateTime now) const
{
    const int64_t last = HourOf(now);
    std::vector<THour> hours;
    TMutexLock lock(mutex_);
    for (int64_t hour = last - HoursShown + 1; hour <= last; ++hour) {
        const auto it = hours_.find(hour);
        hours.push_back(it != hours_.end() ? it->second
                                           : THour{TDateTime{static_cast<double>(hour) / 24.0}, 0, 0});
    }
    return hours;
}

std::vector<std::pair<std::string, long>> TCardJournal::FailuresByReason(TDateTime now) const
{
    std::map<std::string, long> counts;
    {
        TMutexLock lock(mutex_);
        for (const TCardOperation& operation : recentOps_)
            if (!operation.Succeeded() && operation.Time.Value > now.Value - 1.0)
                ++counts[std::string(CardOutcomeText(operation.Outcome)) +
                         (operation.Reason.empty() ? "" : ": " + ReasonKind(operation.Reason))];
    }
    std::vector<std::pair<std::string, long>> sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

std::vector<TCardJournal::TEncoderTimes> TCardJournal::OperationTimes() const
{
    std::map<std::string, std::vector<double>> seconds;
    {
        TMutexLock lock(mutex_);
        for (const TCardOperation& operation : recentOps_)
            if (operation.Measured && !operation.Encoder.empty())
                seconds[operation.Encoder].push_back(static_cast<double>(operation.Duration.count()) / 1e6);
    }
    std::vector<TEncoderTimes> times;
    for (auto& [encoder, values] : seconds) {
        std::sort(values.begin(), values.end());
        times.push_back({encoder, values.size(), Percentile(values, 0.50), Percentile(values, 0.99)});
    }
    return times;
}

std::string ReasonKind(const std::string& reason)
{
    std::string kind;
    for (std::size_t i = 0; i < reason.size(); ++i) {
        if (reason[i] >= '0' && reason[i] <= '9') {
            if (kind.empty() || kind.back() != '#')
                kind += '#';
            continue;
        }
        kind += reason[i];
    }
    return kind;
}
