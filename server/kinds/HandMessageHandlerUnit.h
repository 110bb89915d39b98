#pragma once
// Requests of the hand-tag kind: issue, read or cancel a hand tag on the
// kind's device, answered with a short "<DoorResponse>" text.
#include <string>
#include <vector>

#include "MessageHandlerUnit.h"
#include "RequestXmlUnit.h"

namespace HandKind {

// The hand unit's own response; RequestID is never assigned.
struct TResponse : TReplyResult {
    std::string HandNo;
};

} // namespace HandKind

class TBaseHand;
class TLogFile;

class THandMessageHandler : public TMessageHandler {
public:
    THandMessageHandler(TInfoMemo& memo, const TKindContext& context);
    // The hand-tag kind logs a reply it could not write.
    static constexpr TReplyWriteFailure WriteFailure = TReplyWriteFailure::Logged;

    void HandleMessage(TConnection& connection, const std::string& text) override;

    // Each empties HandNo and answers no without a device; otherwise the
    // device's answer with the number it reported.
    bool IssueHand(std::string& HandNo) const;
    bool ReadHand(std::string& HandNo) const;
    bool EraseHand(std::string& HandNo) const;

    // The tag number is the device's text and is escaped; the rest are fixed
    // texts. replacedIn: as DoorResponseXml has it.
    static std::string ResponseToXml(const HandKind::TResponse& response,
                                     std::vector<std::string>* replacedIn = nullptr);
    // A failed write is logged and swallowed, so the closing log lines still
    // follow. A device text that XML cannot carry as it is gets a log entry.
    void SendResponse(TConnection& connection, const HandKind::TResponse& response) const;

private:
    // Carries out a known type: fills the response, logs the outcome, sends.
    // A type that matches none is left alone: no reply at all.
    void Dispatch(TConnection& connection, const std::string& type, HandKind::TResponse& response) const;
    bool CallDevice(bool (TBaseHand::*operation)(std::string&), std::string& HandNo) const;

    TBaseHand* const device_;
    TLogFile* const log_;
};
