#pragma once
// The card issuer: the card rules of every front end, written once. A front
// end turns its request (XML, JSON, FIAS records) into a TCardRequest, the
// issuer decides the card's start and end, checks what no card can serve,
// keeps the room in the record store for the whole issue, writes the card on
// the device the front end names and keeps the room table and the issue
// records; the front end turns the outcome into its own answer by the one
// table of answers below, so that none of them decides an outcome alone.
//
// The issuer is given everything it uses when it is made: the door-lock
// rules of the settings, the record store, the log and a clock.
//
// The order of one issue: the room first (its transaction, and on a shared
// store its lock, waited for at most the encoder wait), then the card on the
// encoder, then the room's time and the issue record, then the commit. No
// card is written while the room is not held.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "BaseDoorlockUnit.h"
#include "DateTimeUnit.h"

class TCardJournalSink;
class TDoorlockRecordManager;
class TLogFile;
class TSysOption;

// The local wall clock the card rules read; tests give one of their own.
class TClock {
public:
    virtual ~TClock() = default;
    virtual TDateTime Now() const = 0;
};
// This computer's local time.
const TClock& SystemClock();

// The door-lock rules of the settings ([DoorlockOption], [SysOption]).
struct TCardRules {
    int32_t DelayMinutes = 0;  // the start moves back by it
    int32_t DelayMinutes2 = 0; // the end moves forward by it
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    // How long an issue waits for its room (and the encoder for its turn).
    std::chrono::milliseconds EncoderWait{10000};

    static TCardRules From(const TSysOption& options);
};

// A guest card asked for by a front end.
struct TCardRequest {
    std::string RegisterId, GuestName;
    TCardRoom Room;
    // As the hotel system asked for them; the issuer applies the delays.
    TDateTime CheckInTime, CheckOutTime;
    bool IsCopy = false;
    // The front end answers the card's serial number (read in the same turn).
    bool ReadSerial = false;
    // The longest wait for the room's lock, when the front end's answer is
    // due before the encoder wait would end; unset: the encoder wait.
    std::optional<std::chrono::milliseconds> RoomWait;
};

// What is left before deadline once margin is kept for the card itself, never
// less than zero: a front end's RoomWait.
std::chrono::milliseconds WaitBefore(std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds margin = std::chrono::seconds(1));

enum class TCardOutcomeKind {
    Written,            // the card is written, and recorded as the settings ask
    Refused,            // nothing written: no card can serve the request (Reason)
    EncoderBusy,        // nothing written: the encoder stayed busy for the encoder wait
    RoomBusy,           // nothing written: the room's lock was not had within the wait
    EncoderFailed,      // the encoder did not write the card (no card, refused, no answer)
    StoreUnreadable,    // nothing written: the record store could not be read or reached
    WrittenNotRecorded, // the card is written (CardNo), but the room's time was not stored
};

struct TCardOutcome {
    TCardOutcomeKind Kind = TCardOutcomeKind::Refused;
    std::string Reason; // why not, in the log's words; empty when Written
    std::string Advice; // the encoder's failure in the clerk's words: what to do
    int64_t CardNo = 0; // set when the card was written
    // The card's start and end as decided (and, once written, as written).
    TDateTime Start, End;
    // The written card's serial number, when the request asked for it and the encoder told it.
    std::optional<uint32_t> CardSerial;

    bool CardWritten() const
    {
        return Kind == TCardOutcomeKind::Written || Kind == TCardOutcomeKind::WrittenNotRecorded;
    }
};

// What each front end answers for an outcome.
struct TCardOutcomeAnswer {
    TCardOutcomeKind Kind;
    const char* Name;        // in logs
    bool XmlSucceeds;        // the XML front end's ResultCode: 200 when set, else 500
    const char* RoomKeyCode; // the room-key front end's responseCode
    const char* FiasStatus;  // the FIAS key answer's AS
};
const TCardOutcomeAnswer& AnswerFor(TCardOutcomeKind kind);

class TCardIssuer {
public:
    // store: null when there is none (every store step then fails as the
    // store's own failures do); log: null logs nothing; journal: where every
    // front end reports its card operations (null: nowhere).
    TCardIssuer(TCardRules rules, TDoorlockRecordManager* store, TLogFile* log,
                const TClock& clock = SystemClock(), TCardJournalSink* journal = nullptr);

    // Issues the card on device (null: there is no encoder, the card fails).
    // Raises what the device raises.
    TCardOutcome Issue(TBaseDoorlock* device, const TCardRequest& request) const;
    // The room's keys were removed: copies are refused until its next new
    // card. Written when the mark is recorded; RoomBusy or StoreUnreadable
    // when it is not.
    TCardOutcome RemoveKeys(const TCardRoom& room) const;

    // "房间(" + room + ")发卡成功" or ")发卡失败", a failure as an error.
    void LogOutcome(const std::string& room, const TCardOutcome& outcome) const;

    // The rules as they stand; an issue takes them once, when it begins.
    TCardRules Rules() const;
    // New rules (the settings read again) for the issues that begin from now on.
    void SetRules(const TCardRules& rules);
    TDateTime Now() const { return clock_.Now(); }
    TLogFile* Log() const { return log_; }
    TCardJournalSink* Journal() const { return journal_; }
    const TClock& Clock() const { return clock_; }

private:
    struct TIssue;
    TCardOutcome Refuse(TCardOutcomeKind kind, const std::string& why, TCardOutcome outcome) const;

    mutable std::mutex rulesMutex_;
    TCardRules rules_;
    TDoorlockRecordManager* const store_;
    TLogFile* const log_;
    const TClock& clock_;
    TCardJournalSink* const journal_;
};
