#pragma once
// Requests of the member-card kind: write, read or print a member card on
// MemberDevice. The data of each request are the texts of the root element's
// children by position.
#include <cstdint>
#include <string>
#include <vector>

#include "MessageHandlerUnit.h"
#include "RequestXmlUnit.h"

namespace MemberKind {

// The member unit's own response; RequestID is never assigned.
struct TResponse : TReplyResult {
    std::string CardNo;
    std::string Password;
    std::string ExpireDate;
    std::string GuestName;
    std::string Score;
};

// The card fields a read hands back.
struct TMemberCardData {
    std::string CardNo;
    std::string Password;
    std::string ExpireDate;
    std::string GuestName;
    std::string Score;
};

} // namespace MemberKind

class TMemberMessageHandler : public TMessageHandler {
public:
    using TMessageHandler::TMessageHandler;
    // The member-card kind does not report a reply that could not be
    // delivered: the peer has gone and nobody waits for the answer.
    static constexpr TReplyWriteFailure WriteFailure = TReplyWriteFailure::Ignored;

    void HandleMessage(TConnection& connection, const std::string& text) override;

    // Reads positions 0 to 4 and the optional channel at 5 before it looks for
    // the device, so a short request fails even without one.
    static bool WriteMemberCard(const TRequestXml& request);
    static bool ReadMemberCard(bool ReadFlag, int32_t Channel, MemberKind::TMemberCardData& card);
    // Reads positions 0 to 2 before it looks for the device.
    static bool PrintMemberCard(const TRequestXml& request);

    // Card fields come from the request or the device and are escaped.
    // replacedIn: as DoorResponseXml has it.
    static std::string ResponseToXml(const MemberKind::TResponse& response,
                                     std::vector<std::string>* replacedIn = nullptr);
    // A failed write is swallowed (WriteFailure). A device text that XML
    // cannot carry as it is gets a log entry.
    static void SendResponse(TConnection& connection, const MemberKind::TResponse& response);

private:
    static void HandleWrite(TConnection& connection, const TRequestXml& request);
    static void HandleRead(TConnection& connection, const TRequestXml& request);
    static void HandlePrint(TConnection& connection, const TRequestXml& request);
};
