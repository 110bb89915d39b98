#pragma once
// The police device contract and its guest record. The device holds the
// check-in record of the guest being reported; the server only reads it.
#include <mutex>
#include <optional>
#include <string>

// One guest's check-in record. All fields are texts in the device's formats;
// GenderID holds an integer written as text.
class TPoliceGuest {
public:
    std::string RoomNo;
    std::string EnterTime;
    // Carried for the device: the report always writes its own identity card
    // type, and derives the salutation from GenderID.
    std::string IdCardTypeID;
    std::string IdCardNo;
    std::string Name;
    std::string Nationality;
    std::string GenderID;
    std::string SalutationID;
    std::string CountryCode;
    std::string ProvinceCode;
    std::string Address;
    std::string Birthday;
};

class TBasePolice {
public:
    virtual ~TBasePolice() = default;
    virtual void ShowOptions() {}
    // A copy of the current guest, or nothing when there is none. A copy, so
    // that a report being built is not changed under it when the device moves
    // on to the next guest.
    virtual std::optional<TPoliceGuest> CurrentGuest() { return std::nullopt; }
};

// Requests on several connections and the test command may ask the device at
// once; every call on PoliceDevice is made under this lock.
std::mutex& PoliceDeviceLock();
