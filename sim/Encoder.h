#pragma once
// What the encoder does with one request: the card on it, its sectors and
// keys, and the device commands. No input or output of its own except
// saving a card back to its file.
#include "EncoderFrame.h"
#include "Simulator.h"

#include <optional>
#include <string>

namespace encodersim {

class Encoder {
public:
    void Place(const MifareCard& card, std::optional<std::string> dumpFile);
    void Remove();
    const std::optional<MifareCard>& Card() const { return card_; }
    const std::optional<std::string>& DumpFile() const { return dumpFile_; }
    unsigned SignalCount() const { return signals_; }

    // The answer to a request. A request whose body does not match its block
    // count (nullopt from ParseRequest) gets a failure answer built from its
    // header fields by the caller.
    Frame Answer(const Frame& request);

    // Why the last write could not be saved to the card file, empty when it was.
    const std::string& LastSaveError() const { return saveError_; }

private:
    Frame DeviceCommand(const Frame& request);
    Frame Read(const Frame& request) const;
    Frame Write(const Frame& request);
    bool MayAccess(const Frame& request) const;

    std::optional<MifareCard> card_;
    std::optional<std::string> dumpFile_;
    unsigned signals_ = 0;
    std::string saveError_;
};

// Whether a per-request fault applies to this request.
bool Matches(const RequestMatch& match, const Frame& request);

// A failure answer (block count 255) to a request with these header fields.
Frame FailureAnswer(const Frame& request);

} // namespace encodersim
