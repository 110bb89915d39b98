#include "DoorlockMessageHandlerUnit.h"

#include <cctype>
#include <optional>

#include "BaseDoorlockUnit.h"
#include "DateTimeUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "RequestXmlUnit.h"
#include "SysOptionUnit.h"
#include "VexaV3DoorlockUnit.h"

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number, optionally with blanks around it, a sign, a fraction and
// an exponent. nonZero tells whether any digit of its mantissa is not 0.
bool IsNumber(const std::string& text, bool& nonZero)
{
    const std::string number = TrimControls(text);
    std::size_t i = 0;
    if (i < number.size() && (number[i] == '+' || number[i] == '-'))
        ++i;
    std::size_t digits = 0;
    nonZero = false;
    bool pointSeen = false;
    for (; i < number.size() && (IsDigit(number[i]) || (number[i] == '.' && !pointSeen)); ++i) {
        if (number[i] == '.') {
            pointSeen = true;
            continue;
        }
        ++digits;
        nonZero = nonZero || number[i] != '0';
    }
    if (digits == 0)
        return false;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        if (i < number.size() && (number[i] == '+' || number[i] == '-'))
            ++i;
        const std::size_t exponentStart = i;
        while (i < number.size() && IsDigit(number[i]))
            ++i;
        if (i == exponentStart)
            return false;
    }
    return i == number.size();
}

bool EqualsIgnoringCase(const std::string& text, const char* word)
{
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i) {
        if (i == text.size() || std::tolower(static_cast<unsigned char>(text[i])) != word[i])
            return false;
    }
    return i == text.size();
}

// A request's yes/no: a number other than zero, or "True" in any letter
// case, is yes; everything else, the empty text included, is no.
bool StrToBoolValue(const std::string& text)
{
    bool nonZero = false;
    if (IsNumber(text, nonZero))
        return nonZero;
    return EqualsIgnoringCase(text, "true");
}

TDateTime ReadDateTime(const TRequestXml& request, std::size_t datePosition)
{
    return StrToDateTime(request.ChildText(datePosition) + " " + request.ChildText(datePosition + 1));
}

TDoorlockStay ReadStay(const TRequestXml& request)
{
    if (request.ChildCount() < 11)
        throw ELockgateError("An IssueCard request needs 11 child elements; this one has " +
                             std::to_string(request.ChildCount()));
    TDoorlockStay stay;
    stay.RegisterId = request.ChildText(1);
    stay.BuildingCode = request.ChildText(2);
    stay.FloorCode = request.ChildText(3);
    stay.RoomCode = request.ChildText(4);
    stay.GuestName = request.ChildText(5);
    stay.CheckInTime =
        AddMinutes(ReadDateTime(request, 6), -int64_t{SysOption ? SysOption->DelayMinutes : 0});
    stay.CheckOutTime = AddMinutes(ReadDateTime(request, 8), SysOption ? SysOption->DelayMinutes2 : 0);
    stay.IsCopy = StrToBoolValue(request.ChildText(10));
    return stay;
}

bool UseNativeDoorlockDb()
{
    return SysOption && SysOption->UseNativeDoorlockDb;
}

TDateTime DelayedNow()
{
    return AddMinutes(Now(), -int64_t{SysOption ? SysOption->DelayMinutes : 0});
}

struct TStartTime {
    TDateTime Time;
    bool NewRoom = false; // a copy for a room without a time: the room gets this one
    bool TableUnreadable = false;
};

// A copy starts when the room's current card started, so that it carries the
// same card number; every other card starts now (less the delay) or, without
// the room table, at the requested check-in time. A copy whose room table
// cannot be read has no start time: a new one would make a different card.
TStartTime StartTimeFor(const TDoorlockStay& stay, const std::string& roomKey)
{
    if (!UseNativeDoorlockDb())
        return {stay.CheckInTime};
    if (!stay.IsCopy)
        return {DelayedNow()};
    bool readFailed = false;
    const TDateTime last =
        DoorlockRecords ? DoorlockRecords->GetLastCheckInTime(roomKey, &readFailed) : TDateTime{};
    if (readFailed)
        return {TDateTime{}, false, true};
    if (last.Value != 0.0)
        return {last};
    return {DelayedNow(), true};
}

} // namespace

TDoorlockMessageHandler::TDoorlockMessageHandler(TInfoMemo& memo) : TMessageHandler(memo) {}

bool TDoorlockMessageHandler::IssueCard(const TRequestXml& request, int64_t& cardNo)
{
    const TDoorlockStay stay = ReadStay(request);
    if (const std::optional<std::string> keep = request.OptionalChildText(11))
        KeepConnection.store(StrToBoolValue(*keep));
    TDateTime startTime;
    return IssueDoorlockCard(DoorlockDevice, stay, cardNo, startTime);
}

bool IssueDoorlockCard(TBaseDoorlock* device, const TDoorlockStay& stay, int64_t& cardNo,
                       TDateTime& startTime, TIssueRefusal* refusal)
{
    const std::string roomKey = stay.BuildingCode + stay.FloorCode + stay.RoomCode;
    const bool saveRecord = SysOption && SysOption->SaveDoorlockRecord;
    // The store steps of the issue are one transaction, committed before the
    // answer goes out. Holding the room in it keeps two requests for the same
    // room, at this desk or another on the same database, from both finding
    // it new or interleaving a card write with the other's room update.
    std::optional<TDoorlockRecordManager::RoomTransaction> transaction;
    if (DoorlockRecords && UseNativeDoorlockDb())
        transaction.emplace(*DoorlockRecords, roomKey);
    else if (DoorlockRecords && saveRecord)
        transaction.emplace(*DoorlockRecords);
    const TStartTime start = StartTimeFor(stay, roomKey);
    startTime = start.Time;
    // Refused before anything is written: no card, no room, no record.
    std::string why;
    if (start.TableUnreadable)
        why =
            "the room table could not be read, so the start time of room " + roomKey +
            "'s current card is not known; a copy with another start would not match the guest's other cards";
    else
        why =
            GuestCardRefusal(stay.BuildingCode, stay.FloorCode, stay.RoomCode, startTime, stay.CheckOutTime);
    if (!why.empty()) {
        LogLine("发卡失败：" + why, TLogLevel::Error);
        if (refusal)
            *refusal = {why, start.TableUnreadable};
        return false;
    }
    if (start.NewRoom && DoorlockRecords)
        DoorlockRecords->InsertRoom(roomKey, startTime);
    bool result = false;
    if (device)
        result = device->WriteCardData(stay.RegisterId, stay.BuildingCode, stay.FloorCode, stay.RoomCode,
                                       stay.GuestName, startTime, startTime, stay.CheckOutTime,
                                       stay.CheckOutTime, stay.IsCopy, cardNo);
    const bool updatesRoom = result && UseNativeDoorlockDb() && !stay.IsCopy;
    if (updatesRoom)
        result = DoorlockRecords && DoorlockRecords->UpdateLastCheckInTime(roomKey, startTime);
    if (saveRecord && DoorlockRecords)
        DoorlockRecords->InsertIssueRecord(stay.RegisterId, std::to_string(cardNo), roomKey, 1, startTime,
                                           stay.CheckInTime, stay.CheckOutTime, stay.IsCopy, stay.GuestName,
                                           Now());
    // A room update that is not durable has not happened.
    if (transaction && !transaction->Commit() && updatesRoom)
        result = false;
    return result;
}

void TDoorlockMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    LogReceived(text);
    TResponse response;
    const TRequestXml request(text);
    const std::string type = request.Type();
    LogLine("执行操作->");
    if (type == "IssueCard") {
        int64_t cardNo = 0;
        const bool issued = IssueCard(request, cardNo);
        response.Set(issued, "发卡成功", "发卡失败");
        response.CardNo = cardNo;
        LogOutcome("房间(" + request.ChildText(4) + (issued ? ")发卡成功" : ")发卡失败"), !issued);
        SendResponse(connection, response);
    } else if (type == "ReadCard") {
        int64_t cardNo = 0;
        const bool read = DoorlockDevice && DoorlockDevice->ReadCardData(cardNo);
        response.Set(read, "读卡成功", "读卡失败");
        response.CardNo = read ? cardNo : 0;
        LogOutcome(read ? "读卡成功，卡号为：" + std::to_string(cardNo) : std::string("读卡失败"), !read);
        SendResponse(connection, response);
    } else if (type == "EraseCard") {
        const bool erased = DoorlockDevice && DoorlockDevice->EraseCardData();
        response.Set(erased, "注销卡成功 ", "注销卡失败 ");
        if (erased)
            LogLine("成功！");
        LogOutcome(erased ? "注销卡成功" : "注销卡失败", !erased);
        SendResponse(connection, response);
    }
    LogLine("返回数据:" + ResponseToXml(response));
    LogLine("完成一次操作");
}

std::string TDoorlockMessageHandler::ResponseToXml(const TResponse& response)
{
    return DoorResponseXml(response, {{"CardNo", std::to_string(response.CardNo)}});
}

void TDoorlockMessageHandler::SendResponse(TConnection& connection, const TResponse& response)
{
    SendReply(connection, ResponseToXml(response), WriteFailure);
}
