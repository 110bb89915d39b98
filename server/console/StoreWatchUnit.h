#pragma once
// Whether the record store answers, asked again and again on a thread of its
// own, so that /healthz, /metrics and the status page say so at once without
// ever waiting for the store on a network thread. A question that has been
// out for longer than its limit counts as no answer, whatever it ends with.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TStoreWatch {
public:
    using Clock = std::chrono::steady_clock;
    // ping: empty when the store answers, else why not (it may take long).
    TStoreWatch(std::function<std::string()> ping, Clock::duration interval, Clock::duration limit);
    // Waits for the question in progress, which the store's own deadline bounds.
    ~TStoreWatch();
    TStoreWatch(const TStoreWatch&) = delete;
    TStoreWatch& operator=(const TStoreWatch&) = delete;

    struct TState {
        bool Known = false; // an answer has come, or the limit has passed
        bool Answering = false;
        std::string Reason; // why not
    };
    TState Now(Clock::time_point now = Clock::now()) const;

private:
    void Run();

    const std::function<std::string()> ping_;
    const Clock::duration interval_, limit_;
    mutable std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    bool asking_ = false;
    Clock::time_point askedAt_;
    TState last_;
    std::thread thread_;
};
