#include "HandMessageHandlerUnit.h"

#include <mutex>

#include "BaseHandUnit.h"
#include "KindRequestUnit.h"
#include "LockgateErrorUnit.h"

using HandKind::TResponse;

namespace {

using THandOperation = bool (TBaseHand::*)(std::string&);

bool CallDevice(THandOperation operation, std::string& HandNo)
{
    HandNo.clear();
    if (HandDevice == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(HandDeviceLock());
    return (HandDevice->*operation)(HandNo);
}

void Fill(TResponse& response, bool ok, const char* successMessage, const char* failureMessage)
{
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? successMessage : failureMessage;
}

} // namespace

bool THandMessageHandler::IssueHand(std::string& HandNo)
{
    return CallDevice(&TBaseHand::WriteCardData, HandNo);
}

bool THandMessageHandler::ReadHand(std::string& HandNo)
{
    return CallDevice(&TBaseHand::ReadCardData, HandNo);
}

bool THandMessageHandler::EraseHand(std::string& HandNo)
{
    return CallDevice(&TBaseHand::EraseCardData, HandNo);
}

std::string THandMessageHandler::ResponseToXml(const TResponse& response)
{
    return "<DoorResponse><RequestID>" + XmlEscape(response.RequestID) + "</RequestID>" + "<ResultCode>" +
           response.ResultCode + "</ResultCode>" + "<ResultMessage>" + response.ResultMessage +
           "</ResultMessage>" + "<HandNo>" + XmlEscape(response.HandNo) + "</HandNo>" + "</DoorResponse>";
}

void THandMessageHandler::SendResponse(TConnection& connection, const TResponse& response)
{
    try {
        WriteReply(connection, ResponseToXml(response));
    } catch (const std::exception& error) {
        LogKindLine(error.what());
    }
}

void THandMessageHandler::Dispatch(TConnection& connection, const std::string& type, TResponse& response)
{
    std::string handNo;
    if (type == "IssueHand") {
        const bool ok = IssueHand(handNo);
        Fill(response, ok, "写手牌卡成功", "发手牌卡失败");
        response.HandNo = handNo;
        LogKindLine(ok ? "写手牌卡成功" : "发手牌失败");
    } else if (type == "ReadHand") {
        const bool ok = ReadHand(handNo);
        Fill(response, ok, "读手牌卡成功", "读手牌卡失败");
        response.HandNo = ok ? handNo : std::string();
        LogKindLine(ok ? "读手牌成功，卡号为：" + handNo : std::string("读手牌失败"));
    } else if (type == "EraseHand") {
        const bool ok = EraseHand(handNo);
        Fill(response, ok, "注销手牌成功 ", "注销手牌失败 ");
        response.HandNo = ok ? handNo : std::string();
        LogKindLine(ok ? "注销手牌成功" : "注销手牌失败");
    } else {
        return;
    }
    SendResponse(connection, response);
}

void THandMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    LogKindLine("收到消息: \r\n" + text);
    pugi::xml_document doc;
    TResponse response;
    const pugi::xml_node root = LoadRequestRoot(doc, text);
    const std::string type = RequestType(root);
    LogKindLine("执行操作->");
    Dispatch(connection, type, response);
    LogKindLine("返回数据:" + ResponseToXml(response));
    LogKindLine("完成一次操作");
}
