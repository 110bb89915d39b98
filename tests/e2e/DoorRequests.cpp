/*
 * Assembles request and reply texts by plain concatenation, without an XML library, so that tests
 * control every character sent and can compare replies byte for byte.
 */
#include "DoorRequests.h"

namespace e2e {
namespace {

// An empty value still gives an opening and a closing tag, not the short form.
std::string Element(const std::string& name, const std::string& value)
{
    return "<" + name + ">" + value + "</" + name + ">";
}

} // namespace

void IssueRequest::SetStay(const Stay& stay)
{
    checkInDate = stay.checkIn.Date();
    checkInTime = stay.checkIn.Time();
    checkOutDate = stay.checkOut.Date();
    checkOutTime = stay.checkOut.Time();
}

// The children come out in a fixed order whatever order the fields were set in.
std::string IssueRequest::Xml() const
{
    std::string xml = "<DoorRequest type=\"IssueCard\">" + Element("Head", "PMS") +
                      Element("RegisterId", registerId) + Element("BuildingCode", building) +
                      Element("FloorCode", floor) + Element("RoomCode", room) +
                      Element("GuestName", guestName) + Element("CheckInDate", checkInDate) +
                      Element("CheckInTime", checkInTime) + Element("CheckOutDate", checkOutDate) +
                      Element("CheckOutTime", checkOutTime) + Element("IsCopy", isCopy);
    // Unset leaves the element out, while an empty string sends it empty, so a test can tell the
    // two cases apart.
    if (keepConnection)
        xml += Element("KeepConnection", *keepConnection);
    return xml + "</DoorRequest>";
}

std::string ReadRequest()
{
    return "<DoorRequest type=\"ReadCard\"/>";
}

std::string EraseRequest()
{
    return "<DoorRequest type=\"EraseCard\"/>";
}

std::string DoorResponse(const std::string& code, const std::string& message, int64_t cardNo)
{
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + std::to_string(cardNo) + "</CardNo></DoorResponse>";
}

// RequestLog looks for this same text, so both must change together.
std::string ReceivedEntry(const std::string& request)
{
    return "收到消息: \r\n" + request;
}

} // namespace e2e
