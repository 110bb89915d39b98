/*
 * One mutex guards the recorded calls, held encoders and counters, and one condition variable
 * wakes both the test waiting for calls and the requests waiting for release.
 */
#include "FakeDesk.h"

namespace fiastest {

void TFakeDesk::Hold(const std::string& encoder)
{
    std::lock_guard lock(mutex_);
    held_.insert(encoder);
}

void TFakeDesk::Release(const std::string& encoder)
{
    std::lock_guard lock(mutex_);
    held_.erase(encoder);
    changed_.notify_all();
}

bool TFakeDesk::WaitCalls(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // Counts calls since construction, as calls_ is never cleared: after two calls, waiting for
    // another needs 3.
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

std::vector<TFakeDesk::TCall> TFakeDesk::Calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

int TFakeDesk::MostAtOnce() const
{
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
}

TFiasKeyAnswer TFakeDesk::Serve(const std::string& task, const TFiasKeyRequest& request)
{
    TAnswerer answerer;
    {
        std::unique_lock lock(mutex_);
        calls_.push_back({task, request});
        // Held requests count as running, so two held together give 2; time spent in the answerer
        // does not count.
        mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_.count(request.Encoder); });
        --running_;
        // Copied so that the answerer runs without the mutex and may itself call Hold or Calls.
        answerer = Answer;
    }
    if (answerer)
        return answerer(request);
    TFiasKeyAnswer answer;
    answer.Status = TFiasAnswerStatus::Ok;
    answer.ClerkText = "Key made";
    answer.CardSerial = "04A1B2C3";
    return answer;
}

} // namespace fiastest
