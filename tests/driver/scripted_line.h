#pragma once
// An in-memory line to the encoder: answers are scripted as pieces that
// become readable a given time after the request was written.
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transport.h"

namespace vexacard::test {

class ScriptedLine : public Transport {
public:
    using Clock = std::chrono::steady_clock;

    struct Piece {
        std::chrono::milliseconds after; // since the request was written
        std::vector<uint8_t> bytes;
    };

    // The pieces count from the next request written.
    void Script(std::vector<Piece> pieces)
    {
        pieces_.assign(pieces.begin(), pieces.end());
        writeTime_.reset();
    }
    // Bytes already on the line before the request is written (an answer
    // that came too late for an earlier request).
    void Waiting(std::vector<uint8_t> bytes) { waiting_ = std::move(bytes); }
    bool open = true;
    std::vector<std::vector<uint8_t>> written;
    unsigned discards = 0;

    bool IsOpen() const override { return open; }

    bool Write(const uint8_t* bytes, std::size_t length) override
    {
        written.emplace_back(bytes, bytes + length);
        writeTime_ = Clock::now();
        return true;
    }

    // Drops what is readable now: the waiting bytes and the pieces due.
    void Discard() override
    {
        ++discards;
        waiting_.clear();
        while (writeTime_ && !pieces_.empty() && Clock::now() >= *writeTime_ + pieces_.front().after)
            pieces_.pop_front();
    }

    std::size_t Read(uint8_t* buffer, std::size_t capacity) override
    {
        if (!waiting_.empty()) {
            const std::size_t n = std::min(capacity, waiting_.size());
            std::memcpy(buffer, waiting_.data(), n);
            waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
            return n;
        }
        if (writeTime_ && !pieces_.empty() && Clock::now() >= *writeTime_ + pieces_.front().after) {
            Piece& p = pieces_.front();
            const std::size_t n = std::min(capacity, p.bytes.size());
            if (n > 0)
                std::memcpy(buffer, p.bytes.data(), n);
            p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            if (p.bytes.empty())
                pieces_.pop_front();
            return n;
        }
        // A real line blocks for its read bound when nothing comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }

private:
    std::vector<uint8_t> waiting_;
    std::deque<Piece> pieces_;
    std::optional<Clock::time_point> writeTime_;
};

} // namespace vexacard::test
