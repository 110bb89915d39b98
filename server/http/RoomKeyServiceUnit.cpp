#include "RoomKeyServiceUnit.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "DoorlockMessageHandlerUnit.h"
#include "EncoderPoolUnit.h"
#include "LogFileUnit.h"
#include "RoomKeyRequestUnit.h"
#include "RoomMapUnit.h"
#include "SysOptionUnit.h"
#include "Utf8Unit.h"
#include "VexaV3DoorlockUnit.h"

using nlohmann::json;

namespace {

// Requests are logged as the XML front end logs them, but a body that is
// far larger than any real request is cut.
constexpr std::size_t LoggedBodyLength = 16384;

void Log(const std::string& text)
{
    if (LogFile)
        LogFile->WriteLine(text);
}

std::string LoggedBody(const std::string& body)
{
    if (body.size() <= LoggedBodyLength)
        return body;
    return body.substr(0, LoggedBodyLength) + " ... (" + std::to_string(body.size()) + " bytes in all)";
}

// What a card holds: the minute, seconds dropped after rounding to the
// millisecond, as the adapter splits a date-time.
TDateTime CardMinute(TDateTime t)
{
    TDateTimeParts parts = DecodeDateTime(t);
    parts.Second = 0;
    parts.Millisecond = 0;
    return EncodeDateTime(parts);
}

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
    answer["keyValidityEnd"] = ContractDateTime(request.KeyValidityEnd.value_or(start));
    answer["keyCreationTime"] = ContractDateTime(Now());
    return answer;
}

json& Answer(json& answer, const char* code, const std::string& text)
{
    answer["responseCode"] = code;
    // The contract allows 2000 characters; a text that quotes the request may be longer.
    answer["responseText"] = FirstCharacters(text, 2000);
    return answer;
}

std::string RegisterIdOf(const TRoomKeyRequest& request)
{
    for (const TReservationId& id : request.ReservationIdList)
        if (!id.Id.empty())
            return id.Id;
    return {};
}

// The answer when the encoder's job did not run to its end.
bool Unfinished(TEncoderPool::TOutcome outcome, const std::string& error, const std::string& encoderId,
                json& answer)
{
    using TOutcome = TEncoderPool::TOutcome;
    switch (outcome) {
    case TOutcome::Done:
        return false;
    case TOutcome::Busy:
        Log("Encoder " + encoderId +
            " stayed busy with other cards for the encoder wait (EncoderWaitSeconds); " +
            "the request is answered BY instead of waiting on");
        Answer(answer, "BY", "Encoder " + encoderId + " is busy with another card. Try again in a moment.");
        return true;
    case TOutcome::Late:
        Answer(answer, "RY",
               "Encoder " + encoderId + " did not finish in time. Read the card before trying again.");
        return true;
    case TOutcome::Failed:
        Answer(answer, "UR", "The card could not be made: " + error);
        return true;
    case TOutcome::Stopped:
        break;
    }
    throw ERoomKeyUnavailable("The door-lock system is shutting down");
}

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

} // namespace

namespace {

struct TContext {
    const TRoomMap& Rooms;
    TEncoderPool& Encoders;
    std::chrono::milliseconds TurnWait;
    TRoomKeyService::Clock::time_point Deadline;
    std::string EncoderId; // as configured
};

struct TIssued {
    bool Ok = false;
    int64_t CardNo = 0;
    TDateTime Start, Written;
    TIssueRefusal Refusal; // why no card could be made for the request
};

// The stay as the XML front end's IssueCard reads it: the delays applied to
// the asked-for times, the reservation as RegisterId, no guest name.
TDoorlockStay StayOf(const TRoomKeyRequest& request, const TMappedRoom& room, TDateTime start, TDateTime end)
{
    TDoorlockStay stay;
    stay.RegisterId = RegisterIdOf(request);
    stay.BuildingCode = room.BuildingCode;
    stay.FloorCode = room.FloorCode;
    stay.RoomCode = room.RoomCode;
    stay.CheckInTime = AddMinutes(start, -int64_t{SysOption ? SysOption->DelayMinutes : 0});
    stay.CheckOutTime = AddMinutes(end, SysOption ? SysOption->DelayMinutes2 : 0);
    stay.IsCopy = request.KeyType == "Duplicate" || request.KeyType == "ReEncode";
    return stay;
}

// Why a card cannot be cut for the request, or empty.
std::string IssueRefusal(const TContext& c, const TRoomKeyRequest& request)
{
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
    if (request.KeyValidityEnd->Value <= request.KeyValidityStart.value_or(request.KeyRequestTime).Value)
        return "The end of the stay (keyValidityEnd) is not after its start.";
    return {};
}

json IssueKey(const TContext& c, const TRoomKeyRequest& request, json answer)
{
    if (const std::string why = IssueRefusal(c, request); !why.empty())
        return Answer(answer, "UR", why);
    const std::string roomId = *request.RoomId;
    const TDoorlockStay stay =
        StayOf(request, *c.Rooms.Find(roomId), request.KeyValidityStart.value_or(request.KeyRequestTime),
               *request.KeyValidityEnd);
    auto issued = std::make_shared<TIssued>();
    std::string error;
    const auto outcome = c.Encoders.Run(
        c.EncoderId,
        [stay, issued, roomId](TBaseDoorlock& device) {
            issued->Ok = IssueDoorlockCard(&device, stay, issued->CardNo, issued->Start, &issued->Refusal);
            issued->Written = Now();
            Log("房间(" + roomId + (issued->Ok ? ")发卡成功" : ")发卡失败"));
        },
        c.TurnWait, c.Deadline, error);
    if (Unfinished(outcome, error, c.EncoderId, answer))
        return answer;
    if (issued->Refusal.StoreUnreadable)
        return Answer(answer, "RY",
                      "No card was written: the door-lock system's record store cannot be read, so the start "
                      "time of the room's current card is not known. Try again when it is back; the log has the "
                      "reason.");
    if (!issued->Refusal.Why.empty())
        return Answer(answer, "UR", "No card was written: " + issued->Refusal.Why + ".");
    if (!issued->Ok && issued->CardNo == 0)
        return Answer(answer, "RY",
                      "The card could not be written on encoder " + c.EncoderId +
                          ". Check that a card lies on the encoder and try again; the log has the reason.");
    answer["keyValidityStart"] = ContractDateTime(CardMinute(issued->Start));
    answer["keyValidityEnd"] = ContractDateTime(CardMinute(stay.CheckOutTime));
    answer["keyCreationTime"] = ContractDateTime(issued->Written);
    answer["noOfKeys"] = 1;
    const std::string number = std::to_string(issued->CardNo);
    if (!issued->Ok)
        return Answer(answer, "RY",
                      "Card " + number +
                          " was written, but the room table could not be updated, so its "
                          "copies would not match. Make a New key; the log has the reason.");
    return Answer(answer, "OK",
                  "Card " + number + " for room " + roomId + " written on encoder " + c.EncoderId + ".");
}

struct TRead {
    bool Ok = false;
    int64_t CardNo = 0;
    GuestCardRecord Record{};
};

std::optional<TDateTime> CardTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute)
{
    try {
        return EncodeDateTime({year, month, day, hour, minute, 0, 0});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

json ReadKey(const TContext& c, json answer)
{
    auto read = std::make_shared<TRead>();
    std::string error;
    const auto outcome = c.Encoders.Run(
        c.EncoderId,
        [read](TBaseDoorlock& device) {
            auto* encoder = dynamic_cast<TVexaV3Doorlock*>(&device);
            read->Ok = encoder ? encoder->ReadCardRecord(read->Record, read->CardNo) : false;
            Log(read->Ok ? "读卡成功，卡号为：" + std::to_string(read->CardNo) : std::string("读卡失败"));
        },
        c.TurnWait, c.Deadline, error);
    if (Unfinished(outcome, error, c.EncoderId, answer))
        return answer;
    if (!read->Ok)
        return Answer(answer, "RY",
                      "The card on encoder " + c.EncoderId +
                          " could not be read. Check that a card lies on the encoder and try "
                          "again; the log has the reason.");
    const GuestCardRecord& r = read->Record;
    const auto start = CardTime(r.StartYear, r.StartMonth, r.StartDay, r.StartHour, r.StartMinute);
    const auto end = CardTime(r.EndYear, r.EndMonth, r.EndDay, r.EndHour, r.EndMinute);
    if (r.CardType != 1 || !start || !end)
        return Answer(answer, "UR", "The card on encoder " + c.EncoderId + " holds no guest stay.");
    answer["keyValidityStart"] = ContractDateTime(*start);
    answer["keyValidityEnd"] = ContractDateTime(*end);
    const auto room = c.Rooms.FindByNumbers(r.BuildingNo, r.FloorNo, r.RoomNo);
    const std::string codes = "building " + std::to_string(r.BuildingNo) + ", floor " +
                              std::to_string(r.FloorNo) + ", room " + std::to_string(r.RoomNo);
    answer["roomId"] = room ? room->RoomId : std::string();
    return Answer(answer, "OK",
                  "Card " + std::to_string(read->CardNo) +
                      (room ? " for room " + room->RoomId + " (" + codes + ")"
                            : " for " + codes + ", which is not in the room map"));
}

json RemoveKey(const TRoomKeyRequest& request, json answer)
{
    const std::string room = request.RoomId.value_or("");
    Log("Remove for room " + room +
        " answered OK without the encoder: the locks are offline, the room's "
        "cards stop at their end.");
    return Answer(answer, "OK",
                  "Offline locks cannot be reached: the room's cards stay valid until their end, or until a "
                  "New key for the room is used on the door.");
}

json Dispatch(TContext& c, const TRoomKeyRequest& request)
{
    json answer = BaseAnswer(request);
    if (const char* why = RefusedKeyType(request.KeyType))
        return Answer(answer, "UR", why);
    if (request.KeyType == "Remove")
        return RemoveKey(request, answer);
    c.EncoderId = c.Encoders.Find(request.EncoderId);
    if (c.EncoderId.empty())
        return Answer(answer, "UR",
                      "Encoder " + request.EncoderId + " is not known to the door-lock system.");
    if (request.KeyType == "Read")
        return ReadKey(c, answer);
    return IssueKey(c, request, answer);
}

} // namespace

TRoomKeyService::TRoomKeyService(const TRoomMap& rooms, TEncoderPool& encoders,
                                 std::chrono::milliseconds encoderWait)
    : rooms_(rooms), encoders_(encoders), turnWait_(std::min(encoderWait, LongestTurnWait))
{
}

std::string TRoomKeyService::Handle(const std::string& body, Clock::time_point received)
{
    Log("收到消息: \r\n" + LoggedBody(body));
    const TRoomKeyRequest request = ParseRoomKeyRequest(body);
    Log("执行操作->");
    TContext context{rooms_, encoders_, turnWait_, received + AnswerBudget, {}};
    const std::string answer = Dispatch(context, request).dump();
    Log("返回数据:" + answer);
    Log("完成一次操作");
    return answer;
}
