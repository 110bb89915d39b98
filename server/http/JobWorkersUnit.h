#pragma once
// A fixed set of threads for the work of a server that may wait (an
// encoder, the record store, a password hash), so that the network's threads
// only hand it over; at most a given number of jobs wait for a thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TJobWorkers {
public:
    TJobWorkers(int threads, std::size_t maxWaiting);
    // Stop.
    ~TJobWorkers();
    TJobWorkers(const TJobWorkers&) = delete;
    TJobWorkers& operator=(const TJobWorkers&) = delete;

    // False when maxWaiting jobs wait already, or after Stop.
    bool Post(std::function<void()> job);
    // Runs what is queued, then ends the threads.
    void Stop();

private:
    void Work();

    const std::size_t maxWaiting_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
