#pragma once
// The door-lock XML as the hotel system writes it, and the replies and log
// texts the server is expected to produce for it.
#include <cstdint>
#include <optional>
#include <string>

#include "TestStay.h"

namespace e2e {

struct IssueRequest {
    std::string registerId = "R1";
    std::string building = "1";
    std::string floor = "2";
    std::string room = "3";
    std::string guestName = "Li Lei";
    // TheStay() unless a test asks for another.
    std::string checkInDate = TheStay().checkIn.Date();
    std::string checkInTime = TheStay().checkIn.Time();
    std::string checkOutDate = TheStay().checkOut.Date();
    std::string checkOutTime = TheStay().checkOut.Time();
    std::string isCopy = "0";
    std::optional<std::string> keepConnection; // the optional twelfth child

    void SetStay(const Stay& stay);
    // Values are put in as given: the caller escapes what XML needs escaped.
    std::string Xml() const;
};

std::string ReadRequest();
std::string EraseRequest();

// "<DoorResponse><RequestID></RequestID><ResultCode>…" with nothing escaped.
std::string DoorResponse(const std::string& code, const std::string& message, int64_t cardNo);

// The first log entry of every request: "收到消息: " CR LF and the request.
std::string ReceivedEntry(const std::string& request);

} // namespace e2e
