/*
 * A worker thread calls the ping, keeps its outcome and waits out the interval, while callers read
 * that outcome under a shared mutex. Until a first outcome or an overrun the state stays unknown.
 */
#include "StoreWatchUnit.h"

TStoreWatch::TStoreWatch(std::function<std::string()> ping, Clock::duration interval, Clock::duration limit)
    : ping_(std::move(ping)), interval_(interval), limit_(limit)
{
    thread_ = std::thread([this] { Run(); });
}

TStoreWatch::~TStoreWatch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
}

void TStoreWatch::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        asking_ = true;
        askedAt_ = Clock::now();
        // Unlocked during the ping, or Now would block for as long as the store does.
        lock.unlock();
        std::string reason;
        try {
            reason = ping_();
        } catch (const std::exception& e) {
            reason = e.what();
        }
        lock.lock();
        asking_ = false;
        last_ = {true, reason.empty(), reason};
        stop_.wait_for(lock, interval_, [this] { return stopping_; });
    }
}

TStoreWatch::TState TStoreWatch::Now(Clock::time_point now) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Within the limit the previous outcome still stands; with a limit of 5 s, a ping out for 7 s
    // reads as not answering.
    if (asking_ && now - askedAt_ > limit_) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - askedAt_).count();
        return {true, false, "the record store has not answered for " + std::to_string(seconds) + " s"};
    }
    return last_;
}
