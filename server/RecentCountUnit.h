#pragma once
// How many times something happened in the last hour (connections refused,
// for the console's status page): a count per minute, the oldest minute
// dropped as a new one begins. Safe to share between threads.
#include <array>
#include <chrono>
#include <cstdint>

#include "MutexUnit.h"

class TRecentCount {
public:
    using Clock = std::chrono::steady_clock;

    void Add(Clock::time_point now = Clock::now());
    long InLastHour(Clock::time_point now = Clock::now()) const;

private:
    static constexpr int Minutes = 60;
    static int64_t MinuteOf(Clock::time_point t);

    mutable TMutex mutex_;
    std::array<long, Minutes> counts_ GUARDED_BY(mutex_){};
    std::array<int64_t, Minutes> minutes_ GUARDED_BY(mutex_){};
};
