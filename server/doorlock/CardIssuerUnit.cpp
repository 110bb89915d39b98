#include "CardIssuerUnit.h"

#include <algorithm>
#include <array>
#include <optional>

#include "DoorlockRecordManagerUnit.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"

namespace {

class TSystemClock : public TClock {
public:
    TDateTime Now() const override { return ::Now(); }
};

using TKind = TCardOutcomeKind;
using TTransaction = TDoorlockRecordManager::RoomTransaction;

// One row per outcome; the front ends answer from here and nowhere else.
constexpr std::array<TCardOutcomeAnswer, 7> kAnswers{{
    {TKind::Written, "written", true, "OK", "OK"},
    {TKind::Refused, "refused", false, "UR", "UR"},
    {TKind::EncoderBusy, "encoder busy", false, "BY", "BY"},
    {TKind::RoomBusy, "room busy", false, "BY", "BY"},
    {TKind::EncoderFailed, "encoder failed", false, "RY", "RY"},
    {TKind::StoreUnreadable, "store unreadable", false, "RY", "RY"},
    {TKind::WrittenNotRecorded, "written, room not recorded", false, "RY", "RY"},
}};

std::string Minute(TDateTime t)
{
    return DateTimeToStr(CardMinute(t)).substr(0, 16);
}

// Why no card can serve this stay, or empty: one that would end at or
// before its own start, or whose end has passed (the card would open no
// door, yet the hotel system would be told it was made).
std::string DeadStay(TDateTime start, TDateTime end, TDateTime now)
{
    if (CardMinute(end).Value <= CardMinute(start).Value)
        return "the card would end at " + Minute(end) + ", which is not after its start " + Minute(start) +
               "; no card can serve the stay";
    if (CardMinute(end).Value <= now.Value)
        return "the stay ended at " + Minute(end) + " (it is " + DateTimeToStr(now) +
               " now); a card for it would open no door";
    return {};
}

} // namespace

const TClock& SystemClock()
{
    static const TSystemClock clock;
    return clock;
}

TCardRules TCardRules::From(const TSysOption& options)
{
    TCardRules rules;
    rules.DelayMinutes = options.DelayMinutes;
    rules.DelayMinutes2 = options.DelayMinutes2;
    rules.UseNativeDoorlockDb = options.UseNativeDoorlockDb;
    rules.SaveDoorlockRecord = options.SaveDoorlockRecord;
    rules.EncoderWait = std::chrono::seconds(options.EncoderWaitSeconds);
    return rules;
}

const TCardOutcomeAnswer& AnswerFor(TCardOutcomeKind kind)
{
    for (const TCardOutcomeAnswer& answer : kAnswers)
        if (answer.Kind == kind)
            return answer;
    return kAnswers[1];
}

// The state of one issue as it goes through its steps.
struct TCardIssuer::TIssue {
    const TCardIssuer& Issuer;
    const TCardRules Rules; // as they stand when the issue begins
    const TCardRequest& Request;
    TDateTime Now;
    TDateTime CheckIn, CheckOut; // with the delays applied
    std::optional<TTransaction> Transaction;
    bool NewRoom = false; // a copy for a room without a time: the room gets the card's start
    TCardOutcome Outcome;

    std::string RoomKey() const { return Request.Room.Key(); }
    std::string RoomTableUnreadable() const
    {
        return "the room table could not be read, so the start time of room " + RoomKey() +
               "'s current card is not known; a copy with another start would not match the guest's other "
               "cards";
    }
    TDateTime DelayedNow() const { return AddMinutes(Now, -int64_t{Rules.DelayMinutes}); }

    // The room (or, for the records alone, a transaction) first. False with
    // the outcome set when the room cannot be had.
    bool HoldRoom();
    // The card's start; false with the outcome set when it cannot be known.
    bool DecideStart();
    std::string Refusal() const;
    TDeviceResult WriteCard(TBaseDoorlock* device);
    void Record(bool written);
};

std::chrono::milliseconds WaitBefore(std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds margin)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now() - margin);
    return std::max(left, std::chrono::milliseconds(0));
}

bool TCardIssuer::TIssue::HoldRoom()
{
    TDoorlockRecordManager* store = Issuer.store_;
    const bool capped = Request.RoomWait && *Request.RoomWait < Rules.EncoderWait;
    const std::chrono::milliseconds wait =
        capped ? std::max(*Request.RoomWait, std::chrono::milliseconds(0)) : Rules.EncoderWait;
    if (store && Rules.UseNativeDoorlockDb)
        Transaction.emplace(*store, RoomKey(), wait);
    else if (store && Rules.SaveDoorlockRecord)
        Transaction.emplace(*store);
    if (!Transaction || Transaction->State() == TTransaction::TState::Open)
        return true;
    if (Transaction->State() == TTransaction::TState::Busy) {
        Outcome.Kind = TKind::RoomBusy;
        Outcome.Reason =
            "room " + RoomKey() +
            " was held by another card in progress (at this desk or another) for the whole " +
            (capped ? "time left before the answer is due (" + std::to_string(wait.count()) + " ms)"
                    : std::string("encoder wait (EncoderWaitSeconds)")) +
            ": " + Transaction->Error();
    } else {
        Outcome.Kind = TKind::StoreUnreadable;
        Outcome.Reason = Request.IsCopy ? RoomTableUnreadable()
                                        : "the record store could not be reached to hold room " + RoomKey();
        Outcome.Reason += " (" + Transaction->Error() + ")";
    }
    return false;
}

// A copy starts when the room's current card started, so that it carries the
// same card number; every other card starts now (less the delay) or, without
// the room table, at the requested check-in time. A copy whose room table
// cannot be read has no start time: a new one would make a different card.
bool TCardIssuer::TIssue::DecideStart()
{
    if (!Rules.UseNativeDoorlockDb) {
        Outcome.Start = CheckIn;
        return true;
    }
    Outcome.Start = DelayedNow();
    if (!Request.IsCopy || !Transaction)
        return true;
    bool readFailed = false;
    const TDateTime last = Transaction->GetLastCheckInTime(&readFailed);
    const bool removed = !readFailed && Transaction->KeysRemoved(&readFailed);
    if (readFailed) {
        Outcome.Kind = TKind::StoreUnreadable;
        Outcome.Reason = RoomTableUnreadable();
        return false;
    }
    if (removed) {
        Outcome.Kind = TKind::Refused;
        Outcome.Reason =
            "the keys of room " + RoomKey() + " were removed: no active key to copy; order a new key";
        return false;
    }
    if (last.Value != 0.0)
        Outcome.Start = last;
    else
        NewRoom = true;
    return true;
}

std::string TCardIssuer::TIssue::Refusal() const
{
    if (std::string why = GuestCardRefusal(Request.Room, Outcome.Start, CheckOut); !why.empty())
        return why;
    return DeadStay(Outcome.Start, CheckOut, Now);
}

TDeviceResult TCardIssuer::TIssue::WriteCard(TBaseDoorlock* device)
{
    if (!device)
        return {TDeviceResult::TKind::Failed, "no encoder is set up", -1,
                "lockgate has no encoder for this request: check its settings"};
    const TGuestCard card{Request.RegisterId, Request.GuestName, Request.Room,      Outcome.Start,
                          CheckOut,           Request.IsCopy,    Request.ReadSerial};
    TDeviceResult written = device->WriteGuestCard(card, Outcome.CardNo);
    if (written.Ok())
        Outcome.CardSerial = written.CardSerial;
    return written;
}

// The issue record, written whether the card was or not ("0" then).
void TCardIssuer::TIssue::Record(bool written)
{
    if (!Rules.SaveDoorlockRecord || !Issuer.store_)
        return;
    const TIssueRecord record{Request.RegisterId, std::to_string(written ? Outcome.CardNo : 0),
                              RoomKey(),          1,
                              Outcome.Start,      CheckIn,
                              CheckOut,           Request.IsCopy,
                              Request.GuestName,  Issuer.clock_.Now()};
    if (Transaction)
        Transaction->InsertIssueRecord(record);
    else
        Issuer.store_->InsertIssueRecord(record.RegisterId, record.CardNo, record.RoomNo, record.CardType,
                                         record.LastCheckInTime, record.CheckInTime, record.CheckOutTime,
                                         record.IsCopy, record.GuestName, record.OpratingTime);
}

TCardIssuer::TCardIssuer(TCardRules rules, TDoorlockRecordManager* store, TLogFile* log, const TClock& clock,
                         TCardJournalSink* journal)
    : rules_(rules), store_(store), log_(log), clock_(clock), journal_(journal)
{
}

TCardRules TCardIssuer::Rules() const
{
    std::lock_guard lock(rulesMutex_);
    return rules_;
}

void TCardIssuer::SetRules(const TCardRules& rules)
{
    std::lock_guard lock(rulesMutex_);
    rules_ = rules;
}

TCardOutcome TCardIssuer::Refuse(TCardOutcomeKind kind, const std::string& why, TCardOutcome outcome) const
{
    outcome.Kind = kind;
    outcome.Reason = why;
    outcome.CardNo = 0;
    LogTo(log_, "发卡失败：" + why, TLogLevel::Error);
    return outcome;
}

TCardOutcome TCardIssuer::Issue(TBaseDoorlock* device, const TCardRequest& request) const
{
    TIssue issue{*this, Rules(), request, clock_.Now(), {}, {}, {}, false, {}};
    issue.CheckIn = AddMinutes(request.CheckInTime, -int64_t{issue.Rules.DelayMinutes});
    issue.CheckOut = AddMinutes(request.CheckOutTime, issue.Rules.DelayMinutes2);
    issue.Outcome.End = issue.CheckOut;
    // Refused before anything is written: no card, no room, no record.
    if (!issue.HoldRoom() || !issue.DecideStart())
        return Refuse(issue.Outcome.Kind, issue.Outcome.Reason, issue.Outcome);
    if (const std::string why = issue.Refusal(); !why.empty())
        return Refuse(TKind::Refused, why, issue.Outcome);

    // A copy for a room without a time gives the room its start: the room's
    // later copies match it only once that is stored, so a start the store
    // does not take makes no card (a new card's time is stored after it is
    // written, and its failure is WrittenNotRecorded).
    if (issue.NewRoom && !issue.Transaction->InsertRoom(issue.Outcome.Start))
        return Refuse(
            TKind::StoreUnreadable,
            "the start of room " + issue.RoomKey() +
                " could not be stored, so the copies made after this one would not match it; no card "
                "was written",
            issue.Outcome);
    bool roomStored = true;
    const TDeviceResult written = issue.WriteCard(device);
    const bool updatesRoom =
        written.Ok() && issue.Rules.UseNativeDoorlockDb && !request.IsCopy && issue.Transaction;
    if (updatesRoom) {
        roomStored = issue.Transaction->UpdateLastCheckInTime(issue.Outcome.Start);
        // A failed clear is logged by the store; the room then still refuses
        // copies, and the next new card clears it.
        if (roomStored)
            issue.Transaction->ClearKeysRemoved();
    }
    issue.Record(written.Ok());
    // A room update that is not durable has not happened.
    const bool committed = !issue.Transaction || issue.Transaction->Commit();
    TCardOutcome& outcome = issue.Outcome;
    if (!written.Ok()) {
        outcome.Kind = written.Kind == TDeviceResult::TKind::Busy ? TKind::EncoderBusy : TKind::EncoderFailed;
        outcome.Reason = written.Text;
        outcome.Advice = written.Advice;
        outcome.CardNo = 0;
    } else if ((updatesRoom || issue.NewRoom) && !(roomStored && committed)) {
        outcome.Kind = TKind::WrittenNotRecorded;
        outcome.Reason = "card " + std::to_string(outcome.CardNo) +
                         " was written, but the start time of room " + issue.RoomKey() +
                         " could not be stored, so its copies would not match";
    } else {
        outcome.Kind = TKind::Written;
    }
    return outcome;
}

TCardOutcome TCardIssuer::RemoveKeys(const TCardRoom& room) const
{
    TCardOutcome outcome;
    if (!store_)
        return Refuse(TKind::StoreUnreadable, "there is no record store to keep the removal in", outcome);
    TTransaction transaction(*store_, room.Key(), Rules().EncoderWait);
    if (transaction.State() == TTransaction::TState::Busy)
        return Refuse(TKind::RoomBusy, transaction.Error(), outcome);
    if (transaction.State() != TTransaction::TState::Open || !transaction.MarkKeysRemoved(clock_.Now()) ||
        !transaction.Commit())
        return Refuse(TKind::StoreUnreadable,
                      "the removal of room " + room.Key() + "'s keys could not be stored" +
                          (transaction.Error().empty() ? std::string() : ": " + transaction.Error()),
                      outcome);
    outcome.Kind = TKind::Written;
    LogTo(log_, "房间" + room.Key() + "的钥匙已注销: copies are refused until the room's next new card");
    return outcome;
}

void TCardIssuer::LogOutcome(const std::string& room, const TCardOutcome& outcome) const
{
    const bool ok = outcome.Kind == TKind::Written;
    LogOutcomeTo(log_, "房间(" + room + (ok ? ")发卡成功" : ")发卡失败"), !ok);
}
