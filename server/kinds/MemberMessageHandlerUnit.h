#pragma once
// Requests of the member-card kind: write, read or print a member card on
// the kind's device. The data of each request are the texts of the root element's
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

class TBaseMember;
class TLogFile;

class TMemberMessageHandler : public TMessageHandler {
public:
    TMemberMessageHandler(TInfoMemo& memo, const TKindContext& context);
    // The member-card kind does not report a reply that could not be
    // delivered: the peer has gone and nobody waits for the answer.
    static constexpr TReplyWriteFailure WriteFailure = TReplyWriteFailure::Ignored;

    void HandleMessage(TConnection& connection, const std::string& text) override;

    // Reads positions 0 to 4 and the optional channel at 5 before it looks for
    // the device, so a short request fails even without one.
    bool WriteMemberCard(const TRequestXml& request) const;
    bool ReadMemberCard(bool ReadFlag, int32_t Channel, MemberKind::TMemberCardData& card) const;
    // Reads positions 0 to 2 before it looks for the device.
    bool PrintMemberCard(const TRequestXml& request) const;

    // Card fields come from the request or the device and are escaped.
    // replacedIn: as DoorResponseXml has it.
    static std::string ResponseToXml(const MemberKind::TResponse& response,
                                     std::vector<std::string>* replacedIn = nullptr);
    // A failed write is swallowed (WriteFailure). A device text that XML
    // cannot carry as it is gets a log entry.
    void SendResponse(TConnection& connection, const MemberKind::TResponse& response) const;

private:
    void HandleWrite(TConnection& connection, const TRequestXml& request) const;
    void HandleRead(TConnection& connection, const TRequestXml& request) const;
    void HandlePrint(TConnection& connection, const TRequestXml& request) const;

    TBaseMember* const device_;
    TLogFile* const log_;
};
