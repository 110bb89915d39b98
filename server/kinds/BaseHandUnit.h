#pragma once
// The hand-tag device contract. The server knows a hand-tag device only
// through these seven operations, in this order; the base class refuses all.
// HandNo arrives empty and the device sets it to the number of the tag it
// issued, read or cancelled, in whatever form the device uses.
#include <mutex>
#include <string>

class TBaseHand {
public:
    virtual ~TBaseHand() = default;
    virtual void ShowOptions() {}
    // The answers of OpenPort, Beep and ClosePort are the device's own; no caller uses them.
    virtual bool OpenPort() { return false; }
    virtual bool Beep() { return false; }
    virtual bool ClosePort() { return false; }
    virtual bool WriteCardData(std::string& /*HandNo*/) { return false; }
    virtual bool ReadCardData(std::string& /*HandNo*/) { return false; }
    virtual bool EraseCardData(std::string& /*HandNo*/) { return false; }
};

// Requests on several connections and the test dialog may reach the device at
// once; every card operation on HandDevice is made under this lock.
std::mutex& HandDeviceLock();
