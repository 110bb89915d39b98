/*
 * Runs card operations on several encoders, with a worker thread and a queue for each, so that a
 * slow encoder holds up only its own jobs. Run queues a job and blocks its caller until the job
 * ends or a time limit passes, while Work takes jobs in order and runs them on the encoder's
 * adapter. Close drops queued jobs but lets a running one finish.
 */
#include "EncoderPoolUnit.h"

#include <algorithm>
#include <cctype>

#include "BaseDoorlockUnit.h"

struct TEncoderPool::TJob {
    enum class TState { Queued, Running, Ended, Dropped };
    TJobBody Body;
    TState State = TState::Queued;
    std::string Error;
};

// Mutex guards Queue, Stopping and the State and Error of the queued and running jobs. The worker
// and the waiting Run calls share Changed, so notify_one could wake the wrong thread.
struct TEncoderPool::TEncoder {
    std::string Id;
    std::unique_ptr<TBaseDoorlock> Adapter;
    std::mutex Mutex;
    std::condition_variable Changed;
    std::deque<std::shared_ptr<TJob>> Queue;
    bool Stopping = false;
    std::thread Worker;
};

namespace {

bool SameId(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

TEncoderPool::TEncoderPool(const std::vector<std::string>& ids, const TAdapterFactory& factory)
{
    for (const std::string& id : ids) {
        auto encoder = std::make_unique<TEncoder>();
        encoder->Id = id;
        encoder->Adapter = factory(id);
        encoder->Adapter->OpenPort();
        encoders_.push_back(std::move(encoder));
    }
    // Threads start only once the adapters are all made, so an exception from the factory leaves
    // no thread running.
    for (auto& encoder : encoders_)
        encoder->Worker = std::thread([this, e = encoder.get()] { Work(*e); });
}

void TEncoderPool::Close()
{
    for (auto& encoder : encoders_) {
        std::lock_guard lock(encoder->Mutex);
        encoder->Stopping = true;
        for (auto& job : encoder->Queue)
            job->State = TJob::TState::Dropped;
        encoder->Queue.clear();
        encoder->Changed.notify_all();
    }
}

TEncoderPool::~TEncoderPool()
{
    // Close reaches every encoder before the first join, so running jobs finish side by side. A
    // port is closed after its worker has ended, since a job may still be using the adapter.
    Close();
    for (auto& encoder : encoders_) {
        encoder->Worker.join();
        encoder->Adapter->ClosePort();
    }
}

std::string TEncoderPool::Find(const std::string& id) const
{
    for (const auto& encoder : encoders_)
        if (SameId(encoder->Id, id))
            return encoder->Id;
    return {};
}

std::vector<std::string> TEncoderPool::Ids() const
{
    std::vector<std::string> ids;
    for (const auto& encoder : encoders_)
        ids.push_back(encoder->Id);
    return ids;
}

void TEncoderPool::Work(TEncoder& encoder)
{
    std::unique_lock lock(encoder.Mutex);
    for (;;) {
        encoder.Changed.wait(lock, [&] { return encoder.Stopping || !encoder.Queue.empty(); });
        if (encoder.Stopping)
            return;
        const std::shared_ptr<TJob> job = encoder.Queue.front();
        encoder.Queue.pop_front();
        job->State = TJob::TState::Running;
        encoder.Changed.notify_all();
        // Unlocked while the body runs, so that Run can queue more jobs and Close need not wait.
        lock.unlock();
        std::string error;
        try {
            job->Body(*encoder.Adapter);
        } catch (const std::exception& e) {
            error = e.what();
            // Run takes an empty text as success.
            if (error.empty())
                error = "the card operation failed";
        }
        lock.lock();
        job->Error = error;
        job->State = TJob::TState::Ended;
        encoder.Changed.notify_all();
    }
}

TEncoderPool::TOutcome TEncoderPool::Run(const std::string& id, TJobBody body, Clock::duration startWait,
                                         Clock::time_point deadline, std::string& error)
{
    // An exact match, unlike Find, which returns the spelling needed here.
    const auto it =
        std::find_if(encoders_.begin(), encoders_.end(), [&](const auto& e) { return e->Id == id; });
    if (it == encoders_.end())
        return TOutcome::Stopped;
    TEncoder& encoder = **it;
    auto job = std::make_shared<TJob>();
    job->Body = std::move(body);
    std::unique_lock lock(encoder.Mutex);
    if (encoder.Stopping)
        return TOutcome::Stopped;
    encoder.Queue.push_back(job);
    encoder.Changed.notify_all();
    using TState = TJob::TState;
    // With startWait 10 s and a deadline 4 s away, the wait for a start ends after 4 s.
    const auto startBy = std::min(Clock::now() + startWait, deadline);
    encoder.Changed.wait_until(lock, startBy, [&] { return job->State != TState::Queued; });
    if (job->State == TState::Queued) {
        // The lock is still held, so the worker cannot take the job first: Busy means the body
        // never ran.
        encoder.Queue.erase(std::find(encoder.Queue.begin(), encoder.Queue.end(), job));
        return TOutcome::Busy;
    }
    if (job->State == TState::Dropped)
        return TOutcome::Stopped;
    encoder.Changed.wait_until(lock, deadline, [&] { return job->State == TState::Ended; });
    // The worker carries on with the body after this return, so the body must not refer to
    // anything that ends with the caller.
    if (job->State != TState::Ended)
        return TOutcome::Late;
    error = job->Error;
    return error.empty() ? TOutcome::Done : TOutcome::Failed;
}
