/*
 * Counts events in a ring of sixty one-minute slots under one mutex; Add restarts a slot left from
 * an earlier minute, and InLastHour skips slots outside the hour.
 */
#include "RecentCountUnit.h"

int64_t TRecentCount::MinuteOf(Clock::time_point t)
{
    // Minute 0 marks an empty slot.
    return std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count() + 1;
}

void TRecentCount::Add(Clock::time_point now)
{
    const int64_t minute = MinuteOf(now);
    const auto slot = static_cast<std::size_t>(minute % Minutes);
    TMutexLock lock(mutex_);
    // Minutes 66 and 126 share slot 6: at 126 the old count restarts from 0.
    if (minutes_[slot] != minute) {
        minutes_[slot] = minute;
        counts_[slot] = 0;
    }
    ++counts_[slot];
}

long TRecentCount::InLastHour(Clock::time_point now) const
{
    const int64_t minute = MinuteOf(now);
    long total = 0;
    TMutexLock lock(mutex_);
    for (std::size_t i = 0; i < Minutes; ++i)
        if (minutes_[i] != 0 && minutes_[i] > minute - Minutes && minutes_[i] <= minute)
            total += counts_[i];
    return total;
}
