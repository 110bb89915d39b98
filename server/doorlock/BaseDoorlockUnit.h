#pragma once
// The door-lock adapter contract: everything the server does with a card
// encoder goes through these seven operations. The base class refuses all.
#include <cstdint>
#include <string>

#include "DateTimeUnit.h"

class TBaseDoorlock {
public:
    virtual ~TBaseDoorlock() = default;
    virtual void ShowOptions() {}
    virtual bool OpenPort() { return false; }
    virtual void Beep() {}
    virtual bool ClosePort() { return false; }
    virtual bool WriteCardData(const std::string& /*RegisterId*/, const std::string& /*BuildingCode*/,
                               const std::string& /*FloorCode*/, const std::string& /*RoomCode*/,
                               const std::string& /*GuestName*/, TDateTime /*StartTime*/,
                               TDateTime /*StartTime2*/, TDateTime /*EndTime*/, TDateTime /*EndTime2*/,
                               bool /*IsCopy*/, int64_t& /*CardNo*/)
    {
        return false;
    }
    virtual bool ReadCardData(int64_t& /*CardNo*/) { return false; }
    virtual bool EraseCardData() { return false; }
};

// Set once by start-up before the listener starts; empty until then.
extern TBaseDoorlock* DoorlockDevice;
