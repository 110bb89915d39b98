/*
 * Answers a request with the guest PoliceDevice holds: the request text is logged but its content
 * decides nothing, and the guest becomes XML that is logged and sent. AskCurrentGuest returns the
 * guest by value and holds the device lock only meanwhile, so conversion and sending run without
 * it. PoliceTestText uses the same steps without a connection.
 */
#include "PoliceMessageHandlerUnit.h"

#include <cstdint>
#include <mutex>

#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"

namespace {

// Uses PoliceDevice unchecked; both callers test it for null first.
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
    // A GenderID of "1" gives salutation 2, and 2147483647 gives 2147483648, which int32_t could
    // not hold.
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

void TPoliceMessageHandler::SendResponse(TConnection& connection, const std::optional<TPoliceGuest>& guest)
{
    // Built once, so log and reply carry the same text; a bad GenderID throws before either.
    const std::string text = ResponseToXml(guest);
    LogLine("返回结果: \r\n" + text);
    SendReply(connection, text, WriteFailure);
}

void TPoliceMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    LogReceived(text);
    if (PoliceDevice == nullptr) {
        throw ELockgateError("公安接口设备未安装");
    }
    SendResponse(connection, AskCurrentGuest());
}

std::optional<std::string> PoliceTestText()
{
    // Here a missing device is an empty answer, where HandleMessage throws.
    if (PoliceDevice == nullptr) {
        return std::nullopt;
    }
    const std::optional<TPoliceGuest> guest = AskCurrentGuest();
    if (!guest) {
        return std::nullopt;
    }
    return TPoliceMessageHandler::GuestToXml(*guest);
}
