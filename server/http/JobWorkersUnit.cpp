/*
 * Callers hand jobs over with Post, and each thread runs Work until Stop. The queue and the stop
 * flag change only under mutex_, and one condition variable announces both changes. Jobs run with
 * the mutex released, so a long job does not hold up Post.
 */
#include "JobWorkersUnit.h"

TJobWorkers::TJobWorkers(int threads, std::size_t maxWaiting) : maxWaiting_(maxWaiting)
{
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { Work(); });
}

TJobWorkers::~TJobWorkers()
{
    Stop();
}

bool TJobWorkers::Post(std::function<void()> job)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_ || queue_.size() >= maxWaiting_)
        return false;
    queue_.push_back(std::move(job));
    changed_.notify_one();
    return true;
}

void TJobWorkers::Stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

void TJobWorkers::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Woken with an empty queue means stopping_ is set; jobs queued before Stop are therefore
        // still run.
        if (queue_.empty())
            return;
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job answers its own request; a failure of it is its own.
        }
        lock.lock();
    }
}
