#pragma once
// The door-lock request handler: one object per request. It parses the
// hotel system's XML request, issues a card through the card issuer, reads
// or erases one on the device, and writes the "<DoorResponse>" reply as UTF-8
// plus one NUL.
#include <atomic>
#include <cstdint>
#include <string>

#include "CardIssuerUnit.h"
#include "CardOperationUnit.h"
#include "MessageHandlerUnit.h"
#include "RequestXmlUnit.h"

class TBaseDoorlock;
class TLogFile;

// What every door-lock request is carried out with, made once by start-up.
struct TDoorlockContext {
    const TCardIssuer& Issuer;
    TBaseDoorlock* Device = nullptr; // none: every card operation fails
    // The flag an IssueCard request may set; the listener reads it.
    std::atomic<bool>* KeepConnectionFlag = nullptr;
    TLogFile* Log = nullptr;
    // The device's name in the console's journal and the metrics.
    std::string EncoderName{};
};

class TDoorlockMessageHandler : public TMessageHandler {
public:
    struct TResponse : TReplyResult {
        int64_t CardNo = 0;
    };
    // The door-lock kind logs a reply it could not write.
    static constexpr TReplyWriteFailure WriteFailure = TReplyWriteFailure::Logged;

    TDoorlockMessageHandler(TInfoMemo& memo, const TDoorlockContext& context);

    // Throws ELockgateError for a request that cannot be carried through
    // (unreadable XML, no root element, too few IssueCard children, a date or
    // code that cannot be read); nothing is written on the connection then.
    void HandleMessage(TConnection& connection, const std::string& text) override;

    // Reads the stay from the root's children and has the card issued;
    // cardNo is set when the card was written.
    TCardOutcome IssueCard(const TRequestXml& request);

    // The values are our own fixed texts and numbers; escaped all the same.
    static std::string ResponseToXml(const TResponse& response);
    // Writes the reply in one write; a failed write is logged, not raised.
    void SendResponse(TConnection& connection, const TResponse& response) const;

private:
    // ReadCardData (cardNo given) or EraseCardData on the device.
    bool OnDevice(TCardOperationKind kind, int64_t* cardNo);

    const TDoorlockContext& context_;
};

// The card an IssueCard request asks for, from the root's children by
// position. Throws ELockgateError for fewer than 11 children, a date-time
// that cannot be read or a code that is not a whole number.
TCardRequest ReadCardRequest(const TRequestXml& request);
