#include "MemberMessageHandlerUnit.h"

#include <mutex>
#include <optional>

#include "BaseMemberUnit.h"
#include "KindRequestUnit.h"

using MemberKind::TMemberCardData;
using MemberKind::TResponse;

namespace {

// The channel of the hotel's own member card, and of a position that is
// missing or not a number.
constexpr int32_t HotelChannel = -1;

int32_t ChannelAt(pugi::xml_node root, std::size_t position)
{
    const std::optional<std::string> text = OptionalChildText(root, position);
    return text ? StrToIntDef(*text, HotelChannel) : HotelChannel;
}

void Fill(TResponse& response, bool ok, const char* successMessage, const char* failureMessage)
{
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? successMessage : failureMessage;
}

} // namespace

bool TMemberMessageHandler::WriteMemberCard(pugi::xml_node root)
{
    ChildText(root, 0);
    const std::string cardNo = ChildText(root, 1);
    const std::string text1 = ChildText(root, 2);
    const std::string text2 = ChildText(root, 3);
    const std::string text3 = ChildText(root, 4);
    const int32_t channel = ChannelAt(root, 5);
    if (MemberDevice == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(MemberDeviceLock());
    return MemberDevice->WriteCardData(cardNo, text1, text2, text3, channel);
}

bool TMemberMessageHandler::ReadMemberCard(bool ReadFlag, int32_t Channel, TMemberCardData& card)
{
    card = TMemberCardData{};
    if (MemberDevice == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(MemberDeviceLock());
    return MemberDevice->ReadCardData(ReadFlag, card.CardNo, card.Password, card.ExpireDate, card.GuestName,
                                      card.Score, Channel);
}

bool TMemberMessageHandler::PrintMemberCard(pugi::xml_node root)
{
    ChildText(root, 0);
    const std::string cardNo = ChildText(root, 1);
    const std::string text = ChildText(root, 2);
    if (MemberDevice == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(MemberDeviceLock());
    return MemberDevice->PrintCard(cardNo, text);
}

std::string TMemberMessageHandler::ResponseToXml(const TResponse& response)
{
    return "<DoorResponse><RequestID>" + XmlEscape(response.RequestID) + "</RequestID>" + "<ResultCode>" +
           response.ResultCode + "</ResultCode>" + "<ResultMessage>" + response.ResultMessage +
           "</ResultMessage>" + "<CardNo>" + XmlEscape(response.CardNo) + "</CardNo>" + "<ExpireDate>" +
           XmlEscape(response.ExpireDate) + "</ExpireDate>" + "<GuestName>" + XmlEscape(response.GuestName) +
           "</GuestName>" + "<Score>" + XmlEscape(response.Score) + "</Score>" + "<Password>" +
           XmlEscape(response.Password) + "</Password>" + "</DoorResponse>";
}

void TMemberMessageHandler::SendResponse(TConnection& connection, const TResponse& response)
{
    try {
        WriteReply(connection, ResponseToXml(response));
    } catch (const std::exception&) {
        // The member kind does not report a reply that could not be delivered.
    }
}

void TMemberMessageHandler::HandleWrite(TConnection& connection, pugi::xml_node root)
{
    const std::string cardNo = ChildText(root, 1);
    const bool ok = WriteMemberCard(root);
    TResponse response;
    Fill(response, ok, "写卡成功", "写卡失败");
    response.CardNo = cardNo;
    LogKindLine((ok ? "写卡成功,卡号为:" : "写卡失败,卡号为:") + cardNo);
    SendResponse(connection, response);
}

void TMemberMessageHandler::HandleRead(TConnection& connection, pugi::xml_node root)
{
    const bool readFlag = StrToInt(ChildText(root, 1)) == 1;
    const int32_t channel = ChannelAt(root, 2);
    TMemberCardData card;
    const bool ok = ReadMemberCard(readFlag, channel, card);
    TResponse response;
    Fill(response, ok, "读卡成功", "读卡失败");
    if (ok) {
        response.CardNo = card.CardNo;
        response.ExpireDate = card.ExpireDate;
        response.GuestName = card.GuestName;
        response.Score = card.Score;
        response.Password = card.Password;
    }
    LogKindLine(ok ? "读卡成功，卡号为：" + card.CardNo : std::string("读卡失败"));
    SendResponse(connection, response);
}

void TMemberMessageHandler::HandlePrint(TConnection& connection, pugi::xml_node root)
{
    const bool ok = PrintMemberCard(root);
    TResponse response;
    Fill(response, ok, "打印卡成功", "打印卡失败");
    LogKindLine(ok ? "打印卡成功" : "打印卡失败");
    SendResponse(connection, response);
}

void TMemberMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    LogKindLine("收到消息: \r\n" + text);
    pugi::xml_document doc;
    const pugi::xml_node root = LoadRequestRoot(doc, text);
    const std::string type = RequestType(root);
    if (type == "WriteMemberCard") {
        HandleWrite(connection, root);
    } else if (type == "ReadMemberCard") {
        HandleRead(connection, root);
    } else if (type == "PrintMemberCard") {
        HandlePrint(connection, root);
    }
}
