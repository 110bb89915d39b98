#pragma once
// Requests of the hand-tag kind: issue, read or cancel a hand tag on
// HandDevice, answered with a short "<DoorResponse>" text.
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

class THandMessageHandler : public TMessageHandler {
public:
    using TMessageHandler::TMessageHandler;
    // The hand-tag kind logs a reply it could not write.
    static constexpr TReplyWriteFailure WriteFailure = TReplyWriteFailure::Logged;

    void HandleMessage(TConnection& connection, const std::string& text) override;

    // Each empties HandNo and answers no without a device; otherwise the
    // device's answer with the number it reported.
    static bool IssueHand(std::string& HandNo);
    static bool ReadHand(std::string& HandNo);
    static bool EraseHand(std::string& HandNo);

    // The tag number is the device's text and is escaped; the rest are fixed
    // texts. replacedIn: as DoorResponseXml has it.
    static std::string ResponseToXml(const HandKind::TResponse& response,
                                     std::vector<std::string>* replacedIn = nullptr);
    // A failed write is logged and swallowed, so the closing log lines still
    // follow. A device text that XML cannot carry as it is gets a log entry.
    static void SendResponse(TConnection& connection, const HandKind::TResponse& response);

private:
    // Carries out a known type: fills the response, logs the outcome, sends.
    // A type that matches none is left alone: no reply at all.
    static void Dispatch(TConnection& connection, const std::string& type, HandKind::TResponse& response);
};
