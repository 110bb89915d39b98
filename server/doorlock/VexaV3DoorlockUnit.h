#pragma once
// The adapter for the Vexa card encoder: the seven door-lock operations on
// top of the vexacard library, whose functions it binds by name when it is
// made. The door-lock interface's adapter keeps its driver handle at process
// level; an adapter of an encoder of its own (one per [Encoder.<id>]) keeps
// one of its own, with a lock of its own.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "vexacard.h"

class TLogFile;

// The settings of one encoder: the information code, the serial port and
// the sector selector, as DriverCreate takes them.
struct TEncoderSettings {
    std::string PinCode;
    std::string PortName = "COM1";
    int32_t Sector = 0;
};

// What an adapter is given when it is made.
struct TAdapterContext {
    TEncoderSettings Encoder;
    // How long a card operation waits for the encoder while others use it.
    std::chrono::milliseconds EncoderWait{10000};
    TLogFile* Log = nullptr; // none: nothing is logged
    // The library names tried in order; empty: the installed ones.
    std::vector<std::string> LibraryNames;
    // The handle and the operation lock belong to this object, so that it
    // never waits for another encoder.
    bool OwnHandle = false;
};

class TVexaV3Doorlock : public TBaseDoorlock {
public:
    // Binds the first of the library names that loads. When none loads, or
    // one of the functions is missing, the reason is logged, OpenPort answers
    // no and every card operation fails with that reason as its text.
    explicit TVexaV3Doorlock(TAdapterContext context);
    // The names tried when the context names none.
    static std::vector<std::string> InstalledLibraryNames();
    ~TVexaV3Doorlock() override;
    TVexaV3Doorlock(const TVexaV3Doorlock&) = delete;
    TVexaV3Doorlock& operator=(const TVexaV3Doorlock&) = delete;

    // The settings the next OpenPort makes its handle from (the options
    // dialog hands its new values here).
    void SetEncoderSettings(const TEncoderSettings& settings);
    TEncoderSettings EncoderSettings() const;
    // How long the next card operations wait for the encoder.
    void SetEncoderWait(std::chrono::milliseconds wait);

    // Shows the dialog set with SetDoorlockOptionsDialog; nothing without one.
    void ShowOptions() override;
    // Makes a driver handle from the encoder settings; a handle made earlier
    // is released first.
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    // Codes that are not decimal whole numbers raise ELockgateError before
    // the encoder is used; values the card cannot hold (GuestCardRefusal)
    // fail before it too. Every card operation fails when it has waited
    // the encoder wait for the encoder.
    bool WriteCardData(const std::string& RegisterId, const std::string& BuildingCode,
                       const std::string& FloorCode, const std::string& RoomCode,
                       const std::string& GuestName, TDateTime StartTime, TDateTime StartTime2,
                       TDateTime EndTime, TDateTime EndTime2, bool IsCopy, int64_t& CardNo) override;
    bool ReadCardData(int64_t& CardNo) override;
    bool EraseCardData() override;

    TDeviceResult WriteGuestCard(const TGuestCard& card, int64_t& cardNo) override;
    TDeviceResult ReadGuestCard(TCardContents& contents, int64_t& cardNo) override;
    // The read with the library's record of the card.
    TDeviceResult ReadCardRecord(GuestCardRecord& record, int64_t& cardNo);

    // Whether all seven library functions were bound.
    bool DriverLoaded() const;
    // For a stop: this adapter's card operations that wait for the encoder
    // fail at once, and so does every later one; the one in progress goes
    // on to its end.
    void StopWaiting();

private:
    struct Driver;
    std::unique_ptr<Driver> driver_;
};

// The window code hands the adapter its settings dialog here, so that the
// core stays free of window code; an empty function removes it.
void SetDoorlockOptionsDialog(std::function<void()> showDialog);
