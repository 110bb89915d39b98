#pragma once
// The encoders of the room-key front end: one adapter and one worker thread
// per encoder, so that a card on one encoder never waits for another, and
// a caller that cannot have its turn in time, or whose card takes too long,
// gets an answer all the same.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TBaseDoorlock;

class TEncoderPool {
public:
    using Clock = std::chrono::steady_clock;
    using TJobBody = std::function<void(TBaseDoorlock&)>;
    using TAdapterFactory = std::function<std::unique_ptr<TBaseDoorlock>(const std::string& id)>;

    enum class TOutcome {
        Done,    // the job ran to its end
        Busy,    // it did not get the encoder in time and was dropped
        Late,    // it got the encoder but had not ended by the deadline; it ends on its own
        Stopped, // the pool is stopping; the job was dropped
        Failed   // the job raised; the text is in error
    };

    // Makes each encoder's adapter, opens its port and starts its worker.
    TEncoderPool(const std::vector<std::string>& ids, const TAdapterFactory& factory);
    // Close, then waits for each worker to finish the job it is on and closes the ports.
    ~TEncoderPool();
    TEncoderPool(const TEncoderPool&) = delete;
    TEncoderPool& operator=(const TEncoderPool&) = delete;

    // Drops the jobs that wait (their callers get Stopped) and takes no new
    // ones; the jobs in progress go on.
    void Close();

    // The id as configured when one matches (ASCII letter case aside), else empty.
    std::string Find(const std::string& id) const;
    std::vector<std::string> Ids() const;

    // Runs body on the encoder's worker. The body must own what it uses: after
    // Late it still runs while the caller has gone.
    TOutcome Run(const std::string& id, TJobBody body, Clock::duration startWait, Clock::time_point deadline,
                 std::string& error);

private:
    struct TJob;
    struct TEncoder;
    void Work(TEncoder& encoder);

    std::vector<std::unique_ptr<TEncoder>> encoders_;
};
