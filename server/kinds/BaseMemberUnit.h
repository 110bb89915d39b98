#pragma once
// The member-card device contract: eight operations in this order; the base
// class refuses all. The device tells the hotel's own member card from the
// alliance card by Channel (-1 for the hotel's card). Texts are UTF-8.
#include <cstdint>
#include <mutex>
#include <string>

class TBaseMember {
public:
    virtual ~TBaseMember() = default;
    virtual void ShowOptions() {}
    // The answers of OpenPort, ClosePort and Beep are the device's own; no caller uses them.
    virtual bool OpenPort() { return false; }
    virtual bool ClosePort() { return false; }
    // Holds its place in the order for devices that need it; nothing in the server calls it.
    virtual bool Reserved() { return false; }
    virtual bool Beep() { return false; }
    // Text1 to Text3 are handed on from the request unchanged; their meaning is the device's.
    virtual bool WriteCardData(const std::string& /*CardNo*/, const std::string& /*Text1*/,
                               const std::string& /*Text2*/, const std::string& /*Text3*/,
                               int32_t /*Channel*/)
    {
        return false;
    }
    // The five outputs arrive empty and are set by the device.
    virtual bool ReadCardData(bool /*ReadFlag*/, std::string& /*CardNo*/, std::string& /*Password*/,
                              std::string& /*ExpireDate*/, std::string& /*GuestName*/, std::string& /*Score*/,
                              int32_t /*Channel*/)
    {
        return false;
    }
    virtual bool PrintCard(const std::string& /*CardNo*/, const std::string& /*Text*/) { return false; }
};

// Every card operation on MemberDevice, from a request or the test dialog, is
// made under this lock.
std::mutex& MemberDeviceLock();
