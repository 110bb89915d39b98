#include "HandMessageHandlerUnit.h"

#include <mutex>

#include "BaseHandUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"

using HandKind::TResponse;

THandMessageHandler::THandMessageHandler(TInfoMemo& memo, const TKindContext& context)
    : TMessageHandler(memo), device_(context.Hand), log_(context.Log)
{
}

bool THandMessageHandler::CallDevice(bool (TBaseHand::*operation)(std::string&), std::string& HandNo) const
{
    HandNo.clear();
    if (device_ == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(HandDeviceLock());
    return (device_->*operation)(HandNo);
}

bool THandMessageHandler::IssueHand(std::string& HandNo) const
{
    return CallDevice(&TBaseHand::WriteCardData, HandNo);
}

bool THandMessageHandler::ReadHand(std::string& HandNo) const
{
    return CallDevice(&TBaseHand::ReadCardData, HandNo);
}

bool THandMessageHandler::EraseHand(std::string& HandNo) const
{
    return CallDevice(&TBaseHand::EraseCardData, HandNo);
}

std::string THandMessageHandler::ResponseToXml(const TResponse& response,
                                               std::vector<std::string>* replacedIn)
{
    return DoorResponseXml(response, {{"HandNo", response.HandNo}}, replacedIn);
}

void THandMessageHandler::SendResponse(TConnection& connection, const TResponse& response) const
{
    std::vector<std::string> replaced;
    const std::string text = ResponseToXml(response, &replaced);
    if (!replaced.empty())
        LogTo(log_, ReplacedCharactersText(replaced), TLogLevel::Warning);
    SendReply(connection, text, WriteFailure, log_);
}

void THandMessageHandler::Dispatch(TConnection& connection, const std::string& type,
                                   TResponse& response) const
{
    std::string handNo;
    if (type == "IssueHand") {
        const bool ok = IssueHand(handNo);
        response.Set(ok, "写手牌卡成功", "发手牌卡失败");
        response.HandNo = handNo;
        LogTo(log_, ok ? "写手牌卡成功" : "发手牌失败");
    } else if (type == "ReadHand") {
        const bool ok = ReadHand(handNo);
        response.Set(ok, "读手牌卡成功", "读手牌卡失败");
        response.HandNo = ok ? handNo : std::string();
        LogTo(log_, ok ? "读手牌成功，卡号为：" + handNo : std::string("读手牌失败"));
    } else if (type == "EraseHand") {
        const bool ok = EraseHand(handNo);
        response.Set(ok, "注销手牌成功 ", "注销手牌失败 ");
        response.HandNo = ok ? handNo : std::string();
        LogTo(log_, ok ? "注销手牌成功" : "注销手牌失败");
    } else {
        return;
    }
    SendResponse(connection, response);
}

void THandMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    LogReceived(log_, text);
    TResponse response;
    const std::string type = TRequestXml(text).Type();
    LogTo(log_, "执行操作->");
    Dispatch(connection, type, response);
    LogTo(log_, "返回数据:" + ResponseToXml(response));
    LogTo(log_, "完成一次操作");
}
