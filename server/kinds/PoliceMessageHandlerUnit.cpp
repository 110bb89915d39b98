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

std::string TPoliceMessageHandler::GuestToXml(const TPoliceGuest& guest, std::vector<std::string>* replacedIn)
{
    // Widened, so that the largest GenderID still gets the next number.
    const int64_t salutation = int64_t{StrToInt(guest.GenderID)} + 1;
    const std::pair<const char*, std::string> fields[] = {{"RoomNo", guest.RoomNo},
                                                          {"EnterTime", guest.EnterTime},
                                                          {"IdCardTypeID", "11"},
                                                          {"IdCardNo", guest.IdCardNo},
                                                          {"Name", guest.Name},
                                                          {"Nationality", guest.Nationality},
                                                          {"GenderID", guest.GenderID},
                                                          {"SalutationID", std::to_string(salutation)},
                                                          {"CountryCode", guest.CountryCode},
                                                          {"ProvinceCode", guest.ProvinceCode},
                                                          {"Address", guest.Address},
                                                          {"Birthday", guest.Birthday}};
    std::string text = "<Guest>";
    for (const auto& [name, value] : fields)
        text += XmlElement(name, value, replacedIn);
    return text + "</Guest>";
}

std::string TPoliceMessageHandler::ResponseToXml(const std::optional<TPoliceGuest>& guest,
                                                 std::vector<std::string>* replacedIn)
{
    return "<PoliceResponse>" + (guest ? GuestToXml(*guest, replacedIn) : std::string()) +
           "</PoliceResponse>";
}

void TPoliceMessageHandler::SendResponse(TConnection& connection,
                                         const std::optional<TPoliceGuest>& guest) const
{
    std::vector<std::string> replaced;
    const std::string text = ResponseToXml(guest, &replaced);
    if (!replaced.empty())
        LogTo(log_, ReplacedCharactersText(replaced), TLogLevel::Warning);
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
