/*
 * Carries out one key order and gives the JSON that answers it. Handle parses the body, and
 * Dispatch starts an answer from the request's own fields and passes it to RemoveKey, ReadKey or
 * IssueKey. The last two run their device work as a job in the encoder pool and may stop waiting
 * before that job ends, so a job shares its results through shared pointers. What goes wrong with
 * a card becomes a response code and a text; a malformed body or a shutdown leaves as an
 * exception.
 */
#include "RoomKeyServiceUnit.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "BaseDoorlockUnit.h"
#include "CardIssuerUnit.h"
#include "CardOperationUnit.h"
#include "EncoderPoolUnit.h"
#include "LogFileUnit.h"
#include "RoomKeyRequestUnit.h"
#include "RoomMapUnit.h"
#include "Utf8Unit.h"

using nlohmann::json;

namespace {

// Requests are logged as the XML front end logs them, but a body that is
// far larger than any real request is cut.
constexpr std::size_t LoggedBodyLength = 16384;
// The contract's limit of responseText, in characters.
constexpr std::size_t ResponseTextLength = 2000;

// A body of exactly 16384 bytes is logged whole; a longer one keeps its first 16384 bytes and is
// followed by its full size.
std::string LoggedBody(const std::string& body)
{
    if (body.size() <= LoggedBodyLength)
        return body;
    return body.substr(0, LoggedBodyLength) + " ... (" + std::to_string(body.size()) + " bytes in all)";
}

// Filled before anything is looked up or done, so a refusal also repeats what was asked. A missing
// room becomes an empty string, while a missing user or reservation list is left out of the
// answer.
json BaseAnswer(const TRoomKeyRequest& request)
{
    json answer = {{"encoderId", request.EncoderId},
                   {"encoderTerminal", request.EncoderTerminal},
                   {"roomId", request.RoomId.value_or("")},
                   {"roomKeyType", request.RoomKeyType},
                   {"keyUserType", request.KeyUserType}};
    if (!request.ReservationIdList.empty()) {
        answer["reservationIdList"] = json::array();
        for (const TReservationId& id : request.ReservationIdList)
            answer["reservationIdList"].push_back({{"id", id.Id}, {"type", id.Type}});
    }
    if (request.UserId)
        answer["userId"] = *request.UserId;
    // Until a card says otherwise, the times are the ones asked for.
    const TDateTime start = request.KeyValidityStart.value_or(request.KeyRequestTime);
    answer["keyValidityStart"] = ContractDateTime(start);
    // Without an end the start is repeated, and without a start the request time stands in. A Read
    // order with neither therefore begins with both set to keyRequestTime, until the card's own
    // times replace them.
    answer["keyValidityEnd"] = ContractDateTime(request.KeyValidityEnd.value_or(start));
    answer["keyCreationTime"] = ContractDateTime(Now());
    return answer;
}

// Changes the answer it is given and returns that same object, so code set twice keeps the later
// one. The text is cut to the contract's limit here, which lets callers build messages from
// reasons of unknown length.
json& Answer(json& answer, const char* code, const std::string& text)
{
    answer["responseCode"] = code;
    answer["responseText"] = FirstCharacters(text, ResponseTextLength);
    return answer;
}

// Takes the first reservation that has an id; the parser stores a missing id as an empty string.
// With none the result is empty, and the card request is made all the same.
std::string RegisterIdOf(const TRoomKeyRequest& request)
{
    for (const TReservationId& id : request.ReservationIdList)
        if (!id.Id.empty())
            return id.Id;
    return {};
}

// Lives for one call of Handle and holds references, so a pool job must not capture it: the job
// can outlast the call. EncoderId is empty until Dispatch has looked the encoder up.
struct TContext {
    const TRoomMap& Rooms;
    TEncoderPool& Encoders;
    const TCardIssuer& Issuer;
    std::chrono::milliseconds TurnWait;
    TRoomKeyService::Clock::time_point Deadline;
    std::string EncoderId; // as configured

    void Log(const std::string& text, TLogLevel level = TLogLevel::Info) const
    {
        LogTo(Issuer.Log(), text, level);
    }
};

// Told to the journal when the operation never reached its encoder's turn.
void Unstarted(const TCardIssuer& issuer, const std::string& encoder, const std::string& room,
               TCardOperationKind kind, TEncoderPool::TOutcome outcome)
{
    // After Done the job has told the journal itself through its own scope, and a second entry
    // would count one card twice.
    if (outcome != TEncoderPool::TOutcome::Busy)
        return;
    TCardOperationScope operation(issuer.Journal(), issuer.Clock(), "https", encoder, room, kind);
    operation.Finish(TCardOutcomeKind::EncoderBusy,
                     "encoder " + encoder + " stayed busy with other cards for the encoder wait");
}

TCardOperationKind KindOf(const TCardRequest& card)
{
    return card.IsCopy ? TCardOperationKind::Copy : TCardOperationKind::New;
}

// The answer when the encoder's job did not run to its end.
bool Unfinished(const TContext& c, TEncoderPool::TOutcome outcome, const std::string& error, json& answer)
{
    using TOutcome = TEncoderPool::TOutcome;
    // False means the job ran and its results may be read. True means the answer has been filled
    // in and is to be returned as it is. BY is for an order that never got its turn; RY is for one
    // whose card may have been touched, which is why its text asks for the card to be read first.
    switch (outcome) {
    case TOutcome::Done:
        return false;
    case TOutcome::Busy:
        c.Log("Encoder " + c.EncoderId +
              " stayed busy with other cards for the encoder wait (EncoderWaitSeconds); " +
              "the request is answered BY instead of waiting on");
        Answer(answer, "BY", "Encoder " + c.EncoderId + " is busy with another card. Try again in a moment.");
        return true;
    case TOutcome::Late:
        c.Log("Encoder " + c.EncoderId + " did not finish the card within the answer budget; answered RY",
              TLogLevel::Error);
        Answer(answer, "RY",
               "Encoder " + c.EncoderId + " did not finish in time. Read the card before trying again.");
        return true;
    case TOutcome::Failed:
        c.Log("The card operation on encoder " + c.EncoderId + " failed: " + error, TLogLevel::Error);
        Answer(answer, "RY",
               "The card operation on encoder " + c.EncoderId + " failed: " + error +
                   ". Read the card before trying again.");
        return true;
    case TOutcome::Stopped:
        break;
    }
    // Reached for Stopped alone, which has no response code here: the caller gets an exception
    // instead of an answer.
    throw ERoomKeyUnavailable("The door-lock system is shutting down");
}

// Null means the key type is not refused at this point. These types are valid in the contract, so
// they pass the parser and get an explanation here in place of a bad-request error.
const char* RefusedKeyType(const std::string& keyType)
{
    if (keyType == "OneShot")
        return "One-shot keys are not made by this door-lock system: its cards belong to a room's stay. "
               "Make a New key for the stay instead.";
    if (keyType == "RoomMove")
        return "RoomMove is for online door-lock systems; these locks are offline and read the stay from the "
               "card. Make a New key for the new room.";
    if (keyType == "ModifyStay")
        return "ModifyStay is for online door-lock systems; these locks are offline and read the stay from "
               "the card. Make a New key with the new departure.";
    return nullptr;
}

// Why a card cannot be cut for the request as the contract states it, or empty.
std::string IssueRefusal(const TContext& c, const TRoomKeyRequest& request)
{
    // The order matters: the room must be present before it is looked up, and the end before it is
    // compared. An empty result is what allows IssueKey and CardRequestOf to dereference the room
    // and the end without testing them again.
    if (request.RoomKeyType != "HardKey")
        return "Only key cards (HardKey) are made by this door-lock system, not " + request.RoomKeyType + ".";
    if (!request.RoomId || request.RoomId->empty())
        return "The request names no room (roomId).";
    if (!c.Rooms.Find(*request.RoomId))
        return "Room " + *request.RoomId + " is not in the door-lock system's room map (RoomMap.csv).";
    if (!request.AdditionalRooms.empty())
        return "A card of this door-lock system opens one room; additional rooms cannot be put on it.";
    if (!request.KeyValidityEnd)
        return "The request gives no end of the stay (keyValidityEnd).";
    // An end equal to the start is refused too, since such a stay would have no length. Without
    // keyValidityStart the request time is the start, the same choice CardRequestOf makes.
    if (request.KeyValidityEnd->Value <= request.KeyValidityStart.value_or(request.KeyRequestTime).Value)
        return "The end of the stay (keyValidityEnd) is not after its start.";
    return {};
}

TCardRoom CardRoomOf(const TMappedRoom& room)
{
    return TCardRoom::Parse(room.BuildingCode, room.FloorCode, room.RoomCode);
}

// The kind of card asked for. A sharer's New key is a copy of the room's
// current card: a card of its own would start later and lock the first
// guest's keys out.
TCardOperationKind AskedKind(const TRoomKeyRequest& request)
{
    // Only a New key looks at guestShareFlag; Duplicate and ReEncode are copies whatever it says.
    const bool copy = request.KeyType == "Duplicate" || request.KeyType == "ReEncode" ||
                      (request.KeyType == "New" && request.GuestShareFlag);
    return copy ? TCardOperationKind::Copy : TCardOperationKind::New;
}

// The stay as a card request: the reservation as RegisterId, no guest name.
TCardRequest CardRequestOf(const TRoomKeyRequest& request, const TMappedRoom& room)
{
    // Needs a request that IssueRefusal has passed, because keyValidityEnd is dereferenced
    // unchecked below.
    TCardRequest card;
    card.RegisterId = RegisterIdOf(request);
    card.Room = CardRoomOf(room);
    card.CheckInTime = request.KeyValidityStart.value_or(request.KeyRequestTime);
    card.CheckOutTime = *request.KeyValidityEnd;
    card.IsCopy = AskedKind(request) == TCardOperationKind::Copy;
    card.ReadSerial = true;
    return card;
}

// The clerk's words for an outcome in which no card was written as asked.
std::string FailureText(const TContext& c, const TCardOutcome& outcome, const std::string& roomId)
{
    switch (outcome.Kind) {
    case TCardOutcomeKind::Refused:
        return "No card was written: " + outcome.Reason + ".";
    case TCardOutcomeKind::EncoderBusy:
        return "Encoder " + c.EncoderId + " is busy with another card. Try again in a moment.";
    case TCardOutcomeKind::RoomBusy:
        return "Room " + roomId + " is busy with another card in progress. Try again in a moment.";
    case TCardOutcomeKind::StoreUnreadable:
        return "No card was written: the door-lock system's record store does not answer, so the card could "
               "not be kept in step with the room's other cards. Try again when it is back; the log has the "
               "reason.";
    case TCardOutcomeKind::WrittenNotRecorded:
        return "Card " + std::to_string(outcome.CardNo) +
               " was written, but the room table could not be updated, so its copies would not match. Make "
               "a New key; the log has the reason.";
    case TCardOutcomeKind::EncoderFailed:
    // Both leave the switch for the general text below, which gives the device's advice or, when
    // that is empty, a standard hint.
    case TCardOutcomeKind::Written:
        break;
    }
    return "The card could not be written on encoder " + c.EncoderId + ": " +
           (outcome.Advice.empty() ? "check that a card lies on the encoder and try again" : outcome.Advice) +
           ". The log has the encoder's own words.";
}

json IssueKey(const TContext& c, const TRoomKeyRequest& request, json answer)
{
    if (const std::string why = IssueRefusal(c, request); !why.empty()) {
        // A refused order is journaled as well, with the kind of card it asked for. The room may
        // be the very thing that is missing, so an empty one is written then.
        TCardOperationScope refused(c.Issuer.Journal(), c.Issuer.Clock(), "https", c.EncoderId,
                                    request.RoomId.value_or(""), AskedKind(request));
        refused.Finish(TCardOutcomeKind::Refused, why);
        return Answer(answer, "UR", why);
    }
    const std::string roomId = *request.RoomId;
    // The lookup is repeated without a test because IssueRefusal has already found this room.
    const TCardRequest card = CardRequestOf(request, *c.Rooms.Find(roomId));
    // Owned by the job: after Late it ends while the caller has gone.
    auto outcome = std::make_shared<TCardOutcome>();
    auto written = std::make_shared<TDateTime>();
    std::string error;
    const TCardIssuer& issuer = c.Issuer;
    const std::string encoder = c.EncoderId;
    const auto deadline = c.Deadline;
    // The job captures copies and shared pointers, and the issuer alone by reference. The issuer
    // must therefore outlive a job that is still running after its caller got Late.
    const auto state = c.Encoders.Run(
        c.EncoderId,
        [&issuer, card, outcome, written, roomId, encoder, deadline](TBaseDoorlock& device) {
            TCardOperationScope operation(issuer.Journal(), issuer.Clock(), "https", encoder, roomId,
                                          KindOf(card));
            // The room's lock is waited for only as long as the answer can wait.
            TCardRequest due = card;
            // Worked out once the encoder's turn has come, so the time spent waiting for that turn
            // is already used up. It is set on a copy because the captured card is const inside
            // the lambda.
            due.RoomWait = WaitBefore(deadline);
            *outcome = issuer.Issue(&device, due);
            operation.Finish(*outcome);
            *written = issuer.Now();
            issuer.LogOutcome(roomId, *outcome);
        },
        c.TurnWait, c.Deadline, error);
    Unstarted(issuer, encoder, roomId, KindOf(card), state);
    // Must stand before the first look at *outcome and *written. After Late the job may still be
    // writing them on another thread, and reading them here would be a data race.
    if (Unfinished(c, state, error, answer))
        return answer;
    const char* code = AnswerFor(outcome->Kind).RoomKeyCode;
    // Without a card the times stay those asked for. From here on a card exists, so the answer
    // carries its own times and serial, even when the record of it failed and the text reports
    // that.
    if (!outcome->CardWritten())
        return Answer(answer, code, FailureText(c, *outcome, roomId));
    answer["keyValidityStart"] = ContractDateTime(CardMinute(outcome->Start));
    answer["keyValidityEnd"] = ContractDateTime(CardMinute(outcome->End));
    answer["keyCreationTime"] = ContractDateTime(*written);
    answer["noOfKeys"] = 1;
    if (outcome->CardSerial) {
        // Eight hex digits and the closing NUL fill the nine bytes. Leading zeros are kept: 0x1A2B
        // is sent as "00001A2B".
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", *outcome->CardSerial);
        answer["keyTrack"] = json::array({{{"keyTrack2", serial}}});
    }
    // The card was written but something after it was not. The code and text say so, while the
    // card's data set above stay in the answer.
    if (outcome->Kind != TCardOutcomeKind::Written)
        return Answer(answer, code, FailureText(c, *outcome, roomId));
    return Answer(answer, code,
                  "Card " + std::to_string(outcome->CardNo) + " for room " + roomId + " written on encoder " +
                      c.EncoderId + ".");
}

// One bundle for all that a read brings back, so that a single shared pointer keeps it alive for
// both the job and the caller.
struct TRead {
    TDeviceResult Result;
    int64_t CardNo = 0;
    TCardContents Contents;
};

json ReadKey(const TContext& c, json answer)
{
    auto read = std::make_shared<TRead>();
    std::string error;
    const TCardIssuer& issuer = c.Issuer;
    const std::string encoder = c.EncoderId;
    // The job shares read with this function for the same reason as in IssueKey: it may end after
    // the caller has left with Late.
    const auto state = c.Encoders.Run(
        c.EncoderId,
        [read, &issuer, encoder](TBaseDoorlock& device) {
            TCardOperationScope operation(issuer.Journal(), issuer.Clock(), "https", encoder, {},
                                          TCardOperationKind::Read);
            read->Result = device.ReadGuestCard(read->Contents, read->CardNo);
            const bool ok = read->Result.Ok();
            // The journal has no kind of its own for a good read, so Written stands for success. A
            // failed read is entered with card number 0, whatever the device left in CardNo.
            operation.Finish(ok ? TCardOutcomeKind::Written
                             : read->Result.Kind == TDeviceResult::TKind::Busy
                                 ? TCardOutcomeKind::EncoderBusy
                                 : TCardOutcomeKind::EncoderFailed,
                             read->Result.Text, ok ? read->CardNo : 0);
            LogOutcomeTo(issuer.Log(),
                         ok ? "读卡成功，卡号为：" + std::to_string(read->CardNo) : std::string("读卡失败"),
                         !ok);
        },
        c.TurnWait, c.Deadline, error);
    Unstarted(issuer, encoder, {}, TCardOperationKind::Read, state);
    // read->Result belongs to the job until this has returned false.
    if (Unfinished(c, state, error, answer))
        return answer;
    // A different Busy from the pool's: the job had its turn, and the device itself reported being
    // in use. The clerk gets the same answer for both.
    if (read->Result.Kind == TDeviceResult::TKind::Busy)
        return Answer(answer, "BY",
                      "Encoder " + c.EncoderId + " is busy with another card. Try again in a moment.");
    if (!read->Result.Ok())
        return Answer(answer, "RY",
                      "The card on encoder " + c.EncoderId + " could not be read: " +
                          (read->Result.Advice.empty() ? "check that a card lies on the encoder and try again"
                                                       : read->Result.Advice) +
                          ". The log has the encoder's own words.");
    const TCardContents& card = read->Contents;
    // The card was read without error but has no guest stay to report, hence UR and not RY. The
    // test also guards the two dereferences that follow.
    if (!card.StayKnown || card.CardType != 1 || !card.StartTime || !card.EndTime)
        return Answer(answer, "UR", "The card on encoder " + c.EncoderId + " holds no guest stay.");
    answer["keyValidityStart"] = ContractDateTime(*card.StartTime);
    answer["keyValidityEnd"] = ContractDateTime(*card.EndTime);
    const auto room = c.Rooms.FindByNumbers(card.BuildingNo, card.FloorNo, card.RoomNo);
    const std::string codes = "building " + std::to_string(card.BuildingNo) + ", floor " +
                              std::to_string(card.FloorNo) + ", room " + std::to_string(card.RoomNo);
    // Replaces the roomId of the request with the one the card belongs to. A card whose numbers
    // are not in the map gives an empty roomId and still answers OK, with its building, floor and
    // room numbers in the text.
    answer["roomId"] = room ? room->RoomId : std::string();
    return Answer(answer, "OK",
                  "Card " + std::to_string(read->CardNo) +
                      (room ? " for room " + room->RoomId + " (" + codes + ")"
                            : " for " + codes + ", which is not in the room map"));
}

// The locks are offline: the cards already made stay valid until their end.
// What a removal changes is that no copy is made for the room until its next
// New key.
json RemoveKey(const TContext& c, const TRoomKeyRequest& request, json answer)
{
    // Runs on the calling thread and uses no encoder, since no card is touched; only the issuer's
    // record for the room changes. The journal entry has an empty encoder for that reason.
    if (!request.RoomId || request.RoomId->empty())
        return Answer(answer, "UR", "The request names no room (roomId).");
    const auto room = c.Rooms.Find(*request.RoomId);
    if (!room)
        return Answer(answer, "UR",
                      "Room " + *request.RoomId +
                          " is not in the door-lock system's room map (RoomMap.csv).");
    TCardOperationScope operation(c.Issuer.Journal(), c.Issuer.Clock(), "https", {}, *request.RoomId,
                                  TCardOperationKind::Erase);
    const TCardOutcome outcome = c.Issuer.RemoveKeys(CardRoomOf(*room));
    operation.Finish(outcome);
    // The order has no effect unless it was recorded, so any other outcome is reported as a
    // failure that can be tried again.
    if (outcome.Kind != TCardOutcomeKind::Written)
        return Answer(answer, AnswerFor(outcome.Kind).RoomKeyCode,
                      "The removal could not be recorded: " + outcome.Reason + ". Try again.");
    c.Log("Remove for room " + *request.RoomId +
          " recorded: the locks are offline, the room's cards stay valid until their end; no copy is made "
          "for the room until its next New key");
    return Answer(answer, "OK",
                  "Offline locks cannot be reached: the room's cards stay valid until their end, or until a "
                  "New key for the room is used on the door. No copy of them will be made; order a New key.");
}

json Dispatch(TContext& c, const TRoomKeyRequest& request)
{
    // Made before the encoder lookup, so encoderId in the answer is what the request sent, while
    // the texts and the journal use the configured name.
    json answer = BaseAnswer(request);
    if (const char* why = RefusedKeyType(request.KeyType))
        return Answer(answer, "UR", why);
    // Comes before the encoder lookup because a removal needs none: it works even when the request
    // names an encoder the pool does not know.
    if (request.KeyType == "Remove")
        return RemoveKey(c, request, answer);
    // An empty result means the pool has no such encoder. Everything that runs a job relies on
    // this name, so both ReadKey and IssueKey come after it.
    c.EncoderId = c.Encoders.Find(request.EncoderId);
    if (c.EncoderId.empty())
        return Answer(answer, "UR",
                      "Encoder " + request.EncoderId + " is not known to the door-lock system.");
    if (request.KeyType == "Read")
        return ReadKey(c, answer);
    return IssueKey(c, request, answer);
}

} // namespace

TRoomKeyService::TRoomKeyService(const TRoomMap& rooms, TEncoderPool& encoders, const TCardIssuer& issuer)
    : rooms_(rooms), encoders_(encoders), issuer_(issuer)
{
}

std::string TRoomKeyService::Handle(const std::string& body, Clock::time_point received)
{
    TLogFile* log = issuer_.Log();
    // Logged before parsing, so that a body the parser refuses can still be found in the log. In
    // that case the exception leaves Handle and no answer is logged after it.
    LogTo(log, "收到消息: \r\n" + LoggedBody(body));
    const TRoomKeyRequest request = ParseRoomKeyRequest(body);
    LogTo(log, "执行操作->");
    // The configured wait can shorten the wait for an encoder but not stretch it past
    // LongestTurnWait.
    const auto turnWait = std::min(issuer_.Rules().EncoderWait, LongestTurnWait);
    // The deadline counts from when the request was received, not from now, so time it spent
    // waiting before this call comes off the budget. The last member, EncoderId, starts empty and
    // is filled by Dispatch.
    TContext context{rooms_, encoders_, issuer_, turnWait, received + AnswerBudget, {}};
    const std::string answer = Dispatch(context, request).dump();
    LogTo(log, "返回数据:" + answer);
    LogTo(log, "完成一次操作");
    return answer;
}
