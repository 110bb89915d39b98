#pragma once
// The adapter for the Vexa card encoder: the seven door-lock operations on
// top of the vexacard library, whose functions it binds by name when it is
// made. The driver handle belongs to the process, not to the adapter object.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "vexacard.h"

// The settings of one encoder: the information code, the serial port and
// the sector selector, as DriverCreate takes them.
struct TEncoderSettings {
    std::string PinCode;
    std::string PortName = "COM1";
    int32_t Sector = 0;
};

class TVexaV3Doorlock : public TBaseDoorlock {
public:
    // Binds the installed library ("libvexacard.so.1", else "libvexacard.so").
    TVexaV3Doorlock();
    // Binds the first of these library names that loads. When none loads, or
    // one of the functions is missing, the reason is logged, OpenPort answers
    // no and every card operation fails with that reason as its text.
    explicit TVexaV3Doorlock(const std::vector<std::string>& libraryNames);
    // An adapter of its own encoder: OpenPort makes a handle from these
    // settings instead of Option's, and the handle and the operation lock
    // belong to this object, so that it never waits for another encoder.
    TVexaV3Doorlock(const TEncoderSettings& ownEncoder, const std::vector<std::string>& libraryNames);
    // The names the default constructor tries.
    static std::vector<std::string> InstalledLibraryNames();
    ~TVexaV3Doorlock() override;
    TVexaV3Doorlock(const TVexaV3Doorlock&) = delete;
    TVexaV3Doorlock& operator=(const TVexaV3Doorlock&) = delete;

    // Shows the dialog set with SetDoorlockOptionsDialog; nothing without one.
    void ShowOptions() override;
    // Makes a driver handle from the encoder settings of Option; a handle
    // made earlier is released first.
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    // Codes that are not decimal whole numbers raise ELockgateError before
    // the encoder is used; values the card cannot hold (GuestCardRefusal)
    // fail before it too. Every card operation fails when it has waited
    // EncoderWait() for the encoder.
    bool WriteCardData(const std::string& RegisterId, const std::string& BuildingCode,
                       const std::string& FloorCode, const std::string& RoomCode,
                       const std::string& GuestName, TDateTime StartTime, TDateTime StartTime2,
                       TDateTime EndTime, TDateTime EndTime2, bool IsCopy, int64_t& CardNo) override;
    bool ReadCardData(int64_t& CardNo) override;
    // ReadCardData that also hands back the stay read from the card.
    bool ReadCardRecord(GuestCardRecord& record, int64_t& CardNo);
    bool EraseCardData() override;

    // Whether all seven library functions were bound.
    bool DriverLoaded() const;

private:
    struct Driver;
    std::unique_ptr<Driver> driver_;
};

// Why a guest card with these codes and times cannot be made, or empty: a
// code outside the one byte the card keeps it in, a start or end outside the
// years the card can hold (2000 to 2127), a card number that would not fit
// 64 bits. Raises ELockgateError for a code that is not a whole number.
std::string GuestCardRefusal(const std::string& BuildingCode, const std::string& FloorCode,
                             const std::string& RoomCode, TDateTime StartTime, TDateTime EndTime);

// How long a card operation waits for the encoder while others use it:
// [DoorlockOption] EncoderWaitSeconds (10 s without settings).
std::chrono::milliseconds EncoderWait();

// The window code hands the adapter its settings dialog here, so that the
// core stays free of window code; an empty function removes it.
void SetDoorlockOptionsDialog(std::function<void()> showDialog);
