#include "PoliceMessageHandlerUnit.h"

#include <cstdint>
#include <mutex>

#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"

namespace {

std::optional<TPoliceGuest> AskCurrentGuest(TBasePolice& device)
{
    std::lock_guard<std::mutex> guard(PoliceDeviceLock());
    return device.CurrentGuest();
}

} // namespace

TPoliceMessageHandler::TPoliceMessageHandler(TInfoMemo& memo, const TKindContext& context)
    : TMessageHandler(memo), device_(context.Police), log_(context.Log)
{
}

std::string TPoliceMessageHandler::GuestToXml(const TPoliceGuest& guest)
{
    // Widened, so that the largest GenderID still gets the next number.
    const int64_t salutation = int64_t{StrToInt(guest.GenderID)} + 1;
    return "<Guest>" + XmlElement("RoomNo", guest.RoomNo) + XmlElement("EnterTime", guest.EnterTime) +
           "<IdCardTypeID>11</IdCardTypeID>" + XmlElement("IdCardNo", guest.IdCardNo) +
           XmlElement("Name", guest.Name) + XmlElement("Nationality", guest.Nationality) +
           XmlElement("GenderID", guest.GenderID) + XmlElement("SalutationID", std::to_string(salutation)) +
           XmlElement("CountryCode", guest.CountryCode) + XmlElement("ProvinceCode", guest.ProvinceCode) +
           XmlElement("Address", guest.Address) + XmlElement("Birthday", guest.Birthday) + "</Guest>";
}

std::string TPoliceMessageHandler::ResponseToXml(const std::optional<TPoliceGuest>& guest)
{
    return "<PoliceResponse>" + (guest ? GuestToXml(*guest) : std::string()) + "</PoliceResponse>";
}

void TPoliceMessageHandler::SendResponse(TConnection& connection,
                                         const std::optional<TPoliceGuest>& guest) const
{
    const std::string text = ResponseToXml(guest);
    LogTo(log_, "返回结果: \r\n" + text);
    SendReply(connection, text, WriteFailure, log_);
}

void TPoliceMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    LogReceived(log_, text);
    if (device_ == nullptr) {
        throw ELockgateError("公安接口设备未安装");
    }
    SendResponse(connection, AskCurrentGuest(*device_));
}

std::optional<std::string> PoliceTestText(TBasePolice* device)
{
    if (device == nullptr) {
        return std::nullopt;
    }
    const std::optional<TPoliceGuest> guest = AskCurrentGuest(*device);
    if (!guest) {
        return std::nullopt;
    }
    return TPoliceMessageHandler::GuestToXml(*guest);
}
