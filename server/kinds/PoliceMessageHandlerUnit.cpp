#include "PoliceMessageHandlerUnit.h"

#include <cstdint>
#include <mutex>

#include "KindRequestUnit.h"
#include "LockgateErrorUnit.h"

namespace {

std::string Element(const char* name, const std::string& value)
{
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

std::optional<TPoliceGuest> AskCurrentGuest()
{
    std::lock_guard<std::mutex> guard(PoliceDeviceLock());
    return PoliceDevice->CurrentGuest();
}

} // namespace

std::string TPoliceMessageHandler::GuestToXml(const TPoliceGuest& guest)
{
    // Widened, so that the largest GenderID still gets the next number.
    const int64_t salutation = int64_t{StrToInt(guest.GenderID)} + 1;
    return "<Guest>" + Element("RoomNo", XmlEscape(guest.RoomNo)) +
           Element("EnterTime", XmlEscape(guest.EnterTime)) + "<IdCardTypeID>11</IdCardTypeID>" +
           Element("IdCardNo", XmlEscape(guest.IdCardNo)) + Element("Name", XmlEscape(guest.Name)) +
           Element("Nationality", XmlEscape(guest.Nationality)) +
           Element("GenderID", XmlEscape(guest.GenderID)) +
           Element("SalutationID", std::to_string(salutation)) +
           Element("CountryCode", XmlEscape(guest.CountryCode)) +
           Element("ProvinceCode", XmlEscape(guest.ProvinceCode)) +
           Element("Address", XmlEscape(guest.Address)) + Element("Birthday", XmlEscape(guest.Birthday)) +
           "</Guest>";
}

std::string TPoliceMessageHandler::ResponseToXml(const std::optional<TPoliceGuest>& guest)
{
    return "<PoliceResponse>" + (guest ? GuestToXml(*guest) : std::string()) + "</PoliceResponse>";
}

void TPoliceMessageHandler::SendResponse(TConnection& connection, const std::optional<TPoliceGuest>& guest)
{
    const std::string text = ResponseToXml(guest);
    LogKindLine("返回结果: \r\n" + text);
    try {
        WriteReply(connection, text);
    } catch (const std::exception&) {
        // The police kind does not report a reply that could not be delivered.
    }
}

void TPoliceMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    LogKindLine("收到消息: \r\n" + text);
    if (PoliceDevice == nullptr) {
        throw ELockgateError("公安接口设备未安装");
    }
    SendResponse(connection, AskCurrentGuest());
}

std::optional<std::string> PoliceTestText()
{
    if (PoliceDevice == nullptr) {
        return std::nullopt;
    }
    const std::optional<TPoliceGuest> guest = AskCurrentGuest();
    if (!guest) {
        return std::nullopt;
    }
    return TPoliceMessageHandler::GuestToXml(*guest);
}
