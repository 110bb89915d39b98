#pragma once
// Stand-ins for what a request handler talks to: a connection that keeps
// what was written on it (or refuses every write, as one whose peer has
// gone), and a memo that keeps its lines.
#include <string>
#include <vector>

#include <atomic>

#include "CardIssuerUnit.h"
#include "MessageHandlerUnit.h"

namespace testsupport {

class TFakeConnection : public TConnection {
public:
    explicit TFakeConnection(bool failWrites = false) : FailWrites(failWrites) {}
    // Throws ELockgateError with a broken pipe's text while FailWrites is set.
    void Write(const std::string& bytes) override;

    std::vector<std::string> Writes;
    bool FailWrites;
};

class TFakeMemo : public TInfoMemo {
public:
    void Append(const std::string& line) override { Lines.push_back(line); }
    std::vector<std::string> Lines;
};

// A clock that stands at the minute a test sets, so that the card rules
// (start times, delays, stays that have ended) are tested at any moment.
class TFakeClock : public TClock {
public:
    explicit TFakeClock(TDateTime now = {}) : now_(now.Value) {}
    TDateTime Now() const override { return TDateTime{now_.load()}; }
    void Set(TDateTime now) { now_.store(now.Value); }

private:
    std::atomic<double> now_;
};

} // namespace testsupport
