#include "DoorlockMessageHandlerUnit.h"

#include <cctype>
#include <optional>

#include "BaseDoorlockUnit.h"
#include "CardOperationUnit.h"
#include "DateTimeUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "RequestXmlUnit.h"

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

// The stay with the room's codes as texts: they are read as numbers last,
// once the request's KeepConnection flag has been taken.
TCardRequest ReadStay(const TRequestXml& request)
{
    if (request.ChildCount() < 11)
        throw ELockgateError("An IssueCard request needs 11 child elements; this one has " +
                             std::to_string(request.ChildCount()));
    TCardRequest card;
    card.RegisterId = request.ChildText(1);
    card.Room.BuildingCode = request.ChildText(2);
    card.Room.FloorCode = request.ChildText(3);
    card.Room.RoomCode = request.ChildText(4);
    card.GuestName = request.ChildText(5);
    card.CheckInTime = ReadDateTime(request, 6);
    card.CheckOutTime = ReadDateTime(request, 8);
    card.IsCopy = StrToBoolValue(request.ChildText(10));
    return card;
}

void ParseCodes(TCardRequest& card)
{
    card.Room = TCardRoom::Parse(card.Room.BuildingCode, card.Room.FloorCode, card.Room.RoomCode);
}

} // namespace

TCardRequest ReadCardRequest(const TRequestXml& request)
{
    TCardRequest card = ReadStay(request);
    ParseCodes(card);
    return card;
}

TDoorlockMessageHandler::TDoorlockMessageHandler(TInfoMemo& memo, const TDoorlockContext& context)
    : TMessageHandler(memo), context_(context)
{
}

TCardOutcome TDoorlockMessageHandler::IssueCard(const TRequestXml& request)
{
    TCardRequest card = ReadStay(request);
    if (const std::optional<std::string> keep = request.OptionalChildText(11);
        keep && context_.KeepConnectionFlag)
        context_.KeepConnectionFlag->store(StrToBoolValue(*keep));
    ParseCodes(card);
    const TCardIssuer& issuer = context_.Issuer;
    TCardOperationScope operation(issuer.Journal(), issuer.Clock(), "xml", context_.EncoderName,
                                  card.Room.Key(),
                                  card.IsCopy ? TCardOperationKind::Copy : TCardOperationKind::New);
    TCardOutcome outcome = issuer.Issue(context_.Device, card);
    operation.Finish(outcome);
    return outcome;
}

// A read or an erase on the device, told to the journal.
bool TDoorlockMessageHandler::OnDevice(TCardOperationKind kind, int64_t* cardNo)
{
    const TCardIssuer& issuer = context_.Issuer;
    TCardOperationScope operation(issuer.Journal(), issuer.Clock(), "xml", context_.EncoderName, {}, kind);
    if (!context_.Device) {
        operation.Finish(TCardOutcomeKind::EncoderFailed, "no encoder is set up");
        return false;
    }
    const bool done = cardNo ? context_.Device->ReadCardData(*cardNo) : context_.Device->EraseCardData();
    if (done)
        operation.Finish(TCardOutcomeKind::Written, {}, cardNo ? *cardNo : 0);
    else
        operation.Finish(
            TCardOutcomeKind::EncoderFailed,
            cardNo ? "the card on the encoder could not be read (the log has the encoder's words)"
                   : "the card on the encoder could not be erased (the log has the encoder's words)");
    return done;
}

void TDoorlockMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    TLogFile* log = context_.Log;
    LogReceived(log, text);
    TResponse response;
    const TRequestXml request(text);
    const std::string type = request.Type();
    LogTo(log, "执行操作->");
    if (type == "IssueCard") {
        const TCardOutcome outcome = IssueCard(request);
        response.Set(AnswerFor(outcome.Kind).XmlSucceeds, "发卡成功", "发卡失败");
        response.CardNo = outcome.CardWritten() ? outcome.CardNo : 0;
        context_.Issuer.LogOutcome(request.ChildText(4), outcome);
        SendResponse(connection, response);
    } else if (type == "ReadCard") {
        int64_t cardNo = 0;
        const bool read = OnDevice(TCardOperationKind::Read, &cardNo);
        response.Set(read, "读卡成功", "读卡失败");
        response.CardNo = read ? cardNo : 0;
        LogOutcomeTo(log, read ? "读卡成功，卡号为：" + std::to_string(cardNo) : std::string("读卡失败"),
                     !read);
        SendResponse(connection, response);
    } else if (type == "EraseCard") {
        const bool erased = OnDevice(TCardOperationKind::Erase, nullptr);
        response.Set(erased, "注销卡成功 ", "注销卡失败 ");
        if (erased)
            LogTo(log, "成功！");
        LogOutcomeTo(log, erased ? "注销卡成功" : "注销卡失败", !erased);
        SendResponse(connection, response);
    }
    LogTo(log, "返回数据:" + ResponseToXml(response));
    LogTo(log, "完成一次操作");
}

std::string TDoorlockMessageHandler::ResponseToXml(const TResponse& response)
{
    return DoorResponseXml(response, {{"CardNo", std::to_string(response.CardNo)}});
}

void TDoorlockMessageHandler::SendResponse(TConnection& connection, const TResponse& response) const
{
    SendReply(connection, ResponseToXml(response), WriteFailure, context_.Log);
}
