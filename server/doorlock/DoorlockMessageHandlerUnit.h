#pragma once
// The door-lock request handler: one object per request. It parses the
// hotel system's XML request, issues, reads or erases a card through
// DoorlockDevice, keeps the record store up to date as the settings ask, and
// writes the "<DoorResponse>" reply as UTF-8 plus one NUL.
#include <cstdint>
#include <string>

#include "DateTimeUnit.h"
#include "MessageHandlerUnit.h"
#include "RequestXmlUnit.h"

class TBaseDoorlock;

class TDoorlockMessageHandler : public TMessageHandler {
public:
    struct TResponse : TReplyResult {
        int64_t CardNo = 0;
    };
    // The door-lock kind logs a reply it could not write.
    static constexpr TReplyWriteFailure WriteFailure = TReplyWriteFailure::Logged;

    explicit TDoorlockMessageHandler(TInfoMemo& memo);

    // Throws ELockgateError for a request that cannot be carried through
    // (unreadable XML, no root element, too few IssueCard children, a date or
    // code that cannot be read); nothing is written on the connection then.
    void HandleMessage(TConnection& connection, const std::string& text) override;

    // Reads the stay from the root's children, decides the start time, writes
    // the card and updates the record store; sets cardNo when the card was written.
    bool IssueCard(const TRequestXml& request, int64_t& cardNo);

    // The values are our own fixed texts and numbers; escaped all the same.
    static std::string ResponseToXml(const TResponse& response);
    // Writes the reply in one write; a failed write is logged, not raised.
    static void SendResponse(TConnection& connection, const TResponse& response);
};

// A stay as the card rules take it: CheckInTime already moved back by
// DelayMinutes and CheckOutTime forward by DelayMinutes2.
struct TDoorlockStay {
    std::string RegisterId, BuildingCode, FloorCode, RoomCode, GuestName;
    TDateTime CheckInTime, CheckOutTime;
    bool IsCopy = false;
};

// Why IssueDoorlockCard made no card although it was asked to.
struct TIssueRefusal {
    std::string Why;
    // The room table could not be read for a copy: the store may answer
    // again later, whereas a stay the card cannot hold never fits.
    bool StoreUnreadable = false;
};

// The card step of IssueCard, for every front end: decides the start time
// (answered in startTime), writes the card through device (none: failure),
// keeps the room table and adds the issue record as the settings ask. Raises
// what the adapter raises, and ELockgateError for a code that is not a whole
// number. A card the card layout cannot hold, or a copy whose room table
// cannot be read, fails before anything is written, with the reason logged
// and answered in *refusal.
bool IssueDoorlockCard(TBaseDoorlock* device, const TDoorlockStay& stay, int64_t& cardNo,
                       TDateTime& startTime, TIssueRefusal* refusal = nullptr);
