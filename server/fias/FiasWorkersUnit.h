#pragma once
// The threads on which the FIAS front end asks its desk: one per encoder,
// holding one request at a time, so that cards on different encoders are
// made side by side and a request for a busy encoder can be answered BY at
// once; and one for deletes, which use no encoder, taking a few in turn.
// The workers outlive the links: a card in progress when the link drops is
// finished, and its answer goes wherever its caller said.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FiasKeyDeskUnit.h"

class TLogFile;

class TFiasWorkers {
public:
    enum class TTask { MakeKey, DeleteKeys, ReadKey };
    using TDone = std::function<void(const TFiasKeyAnswer&)>;

    // Starts a worker for each of the desk's encoders and one for deletes,
    // which holds at most deleteQueue requests.
    TFiasWorkers(TFiasKeyDesk& desk, TLogFile* log, std::size_t deleteQueue = 16);
    // Stop.
    ~TFiasWorkers();
    TFiasWorkers(const TFiasWorkers&) = delete;
    TFiasWorkers& operator=(const TFiasWorkers&) = delete;

    const std::vector<std::string>& EncoderIds() const { return encoderIds_; }

    // Hands the request to its worker (the encoder's for MakeKey and
    // ReadKey, the deletes' for DeleteKeys); done gets the desk's answer on
    // that worker. False, and done is not called, when the worker is full:
    // the encoder is busy, or too many deletes wait.
    bool TryRun(TTask task, TFiasKeyRequest request, TDone done);

    // Takes no more requests, lets every worker finish what it holds, and
    // waits for them.
    void Stop();

private:
    struct TJob {
        TTask Task;
        TFiasKeyRequest Request;
        TDone Done;
    };
    struct TWorker;
    void Work(TWorker& worker);
    TFiasKeyAnswer Ask(const TJob& job);

    TFiasKeyDesk& desk_;
    TLogFile* log_;
    std::vector<std::string> encoderIds_;
    std::vector<std::unique_ptr<TWorker>> workers_; // the encoders' in encoderIds_ order, then the deletes'
};
