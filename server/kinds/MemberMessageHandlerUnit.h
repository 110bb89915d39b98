#pragma once
// Requests of the member-card kind: write, read or print a member card on
// MemberDevice. The data of each request are the texts of the root element's
// children by position.
#include <cstdint>
#include <string>

#include <pugixml.hpp>

#include "MessageHandlerUnit.h"

namespace MemberKind {

// The member unit's own response; RequestID is never assigned.
struct TResponse {
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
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
    void HandleMessage(TConnection& connection, const std::string& text) override;

    // Reads positions 0 to 4 and the optional channel at 5 before it looks for
    // the device, so a short request fails even without one.
    static bool WriteMemberCard(pugi::xml_node root);
    static bool ReadMemberCard(bool ReadFlag, int32_t Channel, MemberKind::TMemberCardData& card);
    // Reads positions 0 to 2 before it looks for the device.
    static bool PrintMemberCard(pugi::xml_node root);

    // Card fields come from the request or the device and are escaped.
    static std::string ResponseToXml(const MemberKind::TResponse& response);
    // A failed write is swallowed: the peer has gone and nobody waits for the answer.
    static void SendResponse(TConnection& connection, const MemberKind::TResponse& response);

private:
    static void HandleWrite(TConnection& connection, pugi::xml_node root);
    static void HandleRead(TConnection& connection, pugi::xml_node root);
    static void HandlePrint(TConnection& connection, pugi::xml_node root);
};
