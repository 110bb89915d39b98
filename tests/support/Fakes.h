#pragma once
// Stand-ins for what a request handler talks to: a connection that keeps
// what was written on it (or refuses every write, as one whose peer has
// gone), and a memo that keeps its lines.
#include <string>
#include <vector>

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

} // namespace testsupport
