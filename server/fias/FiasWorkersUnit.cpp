/*
 * Runs desk calls on one thread per encoder plus one for deletes, each with its own queue and
 * mutex. TryRun queues a job or refuses it at once, Work takes it out, Ask calls the desk, and the
 * job's callback gets the answer on the same thread. The desk must outlive the workers, and
 * different workers may call it at the same time.
 */
#include "FiasWorkersUnit.h"

#include "LogFileUnit.h"

// Mutex guards Jobs, Running and Stopping; Changed is signalled after a job is added or Stopping
// is set.
struct TFiasWorkers::TWorker {
    std::string Name;
    std::size_t Capacity = 1; // jobs held, the running one counted
    std::mutex Mutex;
    std::condition_variable Changed;
    std::deque<TJob> Jobs; // waiting
    bool Running = false;  // a job is with the desk
    bool Stopping = false;
    std::thread Thread;
};

TFiasWorkers::TFiasWorkers(TFiasKeyDesk& desk, TLogFile* log, std::size_t deleteQueue)
    : desk_(desk), log_(log), encoderIds_(desk.EncoderIds())
{
    for (const std::string& id : encoderIds_) {
        workers_.push_back(std::make_unique<TWorker>());
        workers_.back()->Name = "encoder " + id;
    }
    workers_.push_back(std::make_unique<TWorker>());
    workers_.back()->Name = "deletes";
    workers_.back()->Capacity = deleteQueue;
    // Threads start only once the list is complete. Each keeps a reference to its TWorker, which
    // stays put because the list holds pointers.
    for (auto& worker : workers_)
        worker->Thread = std::thread([this, w = worker.get()] { Work(*w); });
}

TFiasWorkers::~TFiasWorkers()
{
    Stop();
}

bool TFiasWorkers::TryRun(TTask task, TFiasKeyRequest request, TDone done)
{
    TWorker* worker = workers_.back().get();
    if (task != TTask::DeleteKeys) {
        worker = nullptr;
        // An encoder id that matches none gives false too, just like a busy encoder.
        for (std::size_t i = 0; i < encoderIds_.size(); ++i)
            if (encoderIds_[i] == request.Encoder)
                worker = workers_[i].get();
        if (!worker)
            return false;
    }
    std::lock_guard lock(worker->Mutex);
    // The running job counts: an encoder with capacity 1 refuses while one is in progress, and a
    // delete queue of 16 is full with one running and 15 waiting.
    if (worker->Stopping || worker->Jobs.size() + (worker->Running ? 1 : 0) >= worker->Capacity)
        return false;
    worker->Jobs.push_back({task, std::move(request), std::move(done)});
    worker->Changed.notify_all();
    return true;
}

// All workers are told before the first is joined, so they finish side by side. A second call
// finds nothing to join. Not to be called from a done callback, as the thread would join itself.
void TFiasWorkers::Stop()
{
    for (auto& worker : workers_) {
        std::lock_guard lock(worker->Mutex);
        worker->Stopping = true;
        worker->Changed.notify_all();
    }
    for (auto& worker : workers_)
        if (worker->Thread.joinable())
            worker->Thread.join();
}

TFiasKeyAnswer TFiasWorkers::Ask(const TJob& job)
{
    try {
        switch (job.Task) {
        case TTask::MakeKey:
            return desk_.MakeKey(job.Request);
        case TTask::DeleteKeys:
            return desk_.DeleteKeys(job.Request);
        case TTask::ReadKey:
            return desk_.ReadKey(job.Request);
        }
    } catch (const std::exception& e) {
        if (log_)
            log_->WriteError(std::string("FIAS: the door-lock system failed on ") + job.Request.Record.Type +
                             " for room " + job.Request.Room + ": " + e.what());
    }
    // An exception from the desk becomes a refusal, so the caller still gets its answer and the
    // worker goes on.
    TFiasKeyAnswer failed;
    failed.Status = TFiasAnswerStatus::Refused;
    failed.ClerkText = "Door-lock system error, see its log";
    return failed;
}

void TFiasWorkers::Work(TWorker& worker)
{
    std::unique_lock lock(worker.Mutex);
    for (;;) {
        worker.Changed.wait(lock, [&] { return worker.Stopping || !worker.Jobs.empty(); });
        // Stopping alone does not end the loop; the jobs already accepted are run first.
        if (worker.Jobs.empty())
            return;
        TJob job = std::move(worker.Jobs.front());
        worker.Jobs.pop_front();
        worker.Running = true;
        lock.unlock();
        const TFiasKeyAnswer answer = Ask(job);
        lock.lock();
        // Free before the answer goes, so that the next request the answer
        // brings finds the encoder free.
        worker.Running = false;
        // The callback runs unlocked because it may call TryRun for this same worker, which takes
        // the mutex. A job accepted that way starts after the callback returns.
        lock.unlock();
        job.Done(answer);
        lock.lock();
    }
}
