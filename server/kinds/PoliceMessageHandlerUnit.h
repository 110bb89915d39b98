#pragma once
// Requests of the police kind: whatever the peer sends, the answer is the
// check-in record of the guest that the kind's device currently holds.
#include <optional>
#include <string>
#include <vector>

#include "BasePoliceUnit.h"
#include "MessageHandlerUnit.h"
#include "RequestXmlUnit.h"

class TLogFile;

class TPoliceMessageHandler : public TMessageHandler {
public:
    TPoliceMessageHandler(TInfoMemo& memo, const TKindContext& context);
    // The police kind does not report a reply that could not be delivered:
    // the peer has gone and nobody waits for the answer.
    static constexpr TReplyWriteFailure WriteFailure = TReplyWriteFailure::Ignored;

    // Throws ELockgateError, before anything is sent, when no police device is
    // installed or the guest's GenderID is not an integer.
    void HandleMessage(TConnection& connection, const std::string& text) override;

    // A failed write is swallowed (WriteFailure). A device text that XML
    // cannot carry as it is gets a log entry before the reply's.
    void SendResponse(TConnection& connection, const std::optional<TPoliceGuest>& guest) const;
    // "<Guest>...</Guest>", the guest's texts escaped; the salutation is
    // GenderID plus one. Throws ELockgateError when GenderID is not an integer.
    // replacedIn: as XmlElement has it.
    static std::string GuestToXml(const TPoliceGuest& guest, std::vector<std::string>* replacedIn = nullptr);
    // "<PoliceResponse>" around the guest text, empty without a guest.
    static std::string ResponseToXml(const std::optional<TPoliceGuest>& guest,
                                     std::vector<std::string>* replacedIn = nullptr);

private:
    TBasePolice* const device_;
    TLogFile* const log_;
};

// The text the main window's police test command shows: the device's current
// guest as GuestToXml gives it, or nothing when there is no device or no
// current guest. Throws ELockgateError as GuestToXml does.
std::optional<std::string> PoliceTestText(TBasePolice* device);
