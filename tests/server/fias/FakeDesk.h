#pragma once
// A desk for the FIAS front end's tests: it keeps every request it is
// asked, answers with what the test set (OK by default), and can hold the
// requests of an encoder until the test lets them go, so that a busy encoder
// and cards side by side can be seen.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FiasKeyDeskUnit.h"

namespace fiastest {

class TFakeDesk : public TFiasKeyDesk {
public:
    struct TCall {
        std::string Task; // "make", "delete" or "read"
        TFiasKeyRequest Request;
    };
    using TAnswerer = std::function<TFiasKeyAnswer(const TFiasKeyRequest&)>;

    std::vector<std::string> EncoderIds() const override { return Encoders; }
    TFiasKeyAnswer MakeKey(const TFiasKeyRequest& request) override { return Serve("make", request); }
    TFiasKeyAnswer DeleteKeys(const TFiasKeyRequest& request) override { return Serve("delete", request); }
    TFiasKeyAnswer ReadKey(const TFiasKeyRequest& request) override { return Serve("read", request); }

    // Requests of the encoder wait in the desk until Release.
    void Hold(const std::string& encoder);
    void Release(const std::string& encoder);
    // Waits until count requests have reached the desk (whether answered or held).
    bool WaitCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    std::vector<TCall> Calls() const;
    int MostAtOnce() const;

    std::vector<std::string> Encoders = {"1", "2"};
    TAnswerer Answer; // the answer to every request; empty: OK with "Key made" and serial 04A1B2C3

private:
    TFiasKeyAnswer Serve(const std::string& task, const TFiasKeyRequest& request);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TCall> calls_;
    std::set<std::string> held_;
    int running_ = 0;
    int mostAtOnce_ = 0;
};

} // namespace fiastest
