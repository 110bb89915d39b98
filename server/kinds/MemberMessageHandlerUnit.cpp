#include "MemberMessageHandlerUnit.h"

#include <mutex>
#include <optional>

#include "BaseMemberUnit.h"
#include "LogFileUnit.h"

using MemberKind::TMemberCardData;
using MemberKind::TResponse;

namespace {

// The channel of the hotel's own member card, and of a position that is
// missing or not a number.
constexpr int32_t HotelChannel = -1;

// "11" gives 11, while "abc" or an absent element gives -1 instead of an error.
int32_t ChannelAt(const TRequestXml& request, std::size_t position)
{
    const std::optional<std::string> text = request.OptionalChildText(position);
    return text ? StrToIntDef(*text, HotelChannel) : HotelChannel;
}

} // namespace

TMemberMessageHandler::TMemberMessageHandler(TInfoMemo& memo, const TKindContext& context)
    : TMessageHandler(memo), device_(context.Member), log_(context.Log)
{
}

bool TMemberMessageHandler::WriteMemberCard(const TRequestXml& request) const
{
    request.ChildText(0);
    const std::string cardNo = request.ChildText(1);
    const std::string text1 = request.ChildText(2);
    const std::string text2 = request.ChildText(3);
    const std::string text3 = request.ChildText(4);
    const int32_t channel = ChannelAt(request, 5);
    if (device_ == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(MemberDeviceLock());
    return device_->WriteCardData(cardNo, text1, text2, text3, channel);
}

bool TMemberMessageHandler::ReadMemberCard(bool ReadFlag, int32_t Channel, TMemberCardData& card) const
{
    card = TMemberCardData{};
    if (device_ == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(MemberDeviceLock());
    return device_->ReadCardData(ReadFlag, card.CardNo, card.Password, card.ExpireDate, card.GuestName,
                                 card.Score, Channel);
}

bool TMemberMessageHandler::PrintMemberCard(const TRequestXml& request) const
{
    request.ChildText(0);
    const std::string cardNo = request.ChildText(1);
    const std::string text = request.ChildText(2);
    if (device_ == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(MemberDeviceLock());
    return device_->PrintCard(cardNo, text);
}

std::string TMemberMessageHandler::ResponseToXml(const TResponse& response,
                                                 std::vector<std::string>* replacedIn)
{
    return DoorResponseXml(response,
                           {{"CardNo", response.CardNo},
                            {"ExpireDate", response.ExpireDate},
                            {"GuestName", response.GuestName},
                            {"Score", response.Score},
                            {"Password", response.Password}},
                           replacedIn);
}

void TMemberMessageHandler::SendResponse(TConnection& connection, const TResponse& response) const
{
    std::vector<std::string> replaced;
    const std::string text = ResponseToXml(response, &replaced);
    if (!replaced.empty())
        LogTo(log_, ReplacedCharactersText(replaced), TLogLevel::Warning);
    SendReply(connection, text, WriteFailure, log_);
}

void TMemberMessageHandler::HandleWrite(TConnection& connection, const TRequestXml& request) const
{
    const std::string cardNo = request.ChildText(1);
    const bool ok = WriteMemberCard(request);
    TResponse response;
    response.Set(ok, "写卡成功", "写卡失败");
    response.CardNo = cardNo;
    LogTo(log_, (ok ? "写卡成功,卡号为:" : "写卡失败,卡号为:") + cardNo);
    SendResponse(connection, response);
}

void TMemberMessageHandler::HandleRead(TConnection& connection, const TRequestXml& request) const
{
    const bool readFlag = StrToInt(request.ChildText(1)) == 1;
    const int32_t channel = ChannelAt(request, 2);
    TMemberCardData card;
    const bool ok = ReadMemberCard(readFlag, channel, card);
    TResponse response;
    response.Set(ok, "读卡成功", "读卡失败");
    if (ok) {
        response.CardNo = card.CardNo;
        response.ExpireDate = card.ExpireDate;
        response.GuestName = card.GuestName;
        response.Score = card.Score;
        response.Password = card.Password;
    }
    LogTo(log_, ok ? "读卡成功，卡号为：" + card.CardNo : std::string("读卡失败"));
    SendResponse(connection, response);
}

void TMemberMessageHandler::HandlePrint(TConnection& connection, const TRequestXml& request) const
{
    const bool ok = PrintMemberCard(request);
    TResponse response;
    response.Set(ok, "打印卡成功", "打印卡失败");
    LogTo(log_, ok ? "打印卡成功" : "打印卡失败");
    SendResponse(connection, response);
}

void TMemberMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    LogReceived(log_, text);
    const TRequestXml request(text);
    const std::string type = request.Type();
    if (type == "WriteMemberCard") {
        HandleWrite(connection, request);
    } else if (type == "ReadMemberCard") {
        HandleRead(connection, request);
    } else if (type == "PrintMemberCard") {
        HandlePrint(connection, request);
    }
}
