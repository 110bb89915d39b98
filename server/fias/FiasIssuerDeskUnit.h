#pragma once
// The FIAS front end's desk on the card issuer: KR, KD and KZ carried out by
// the same card rules, room table, issue records and log texts as every
// other front end, on the encoders of the [Encoder.<id>] sections, each with
// a device of its own that is opened when the desk is made and closed when
// it closes.
//
//   KR KTN  a new card for the room (its earlier cards stop working)
//   KR KTD  a copy: the room's current start, so the cards already made
//           keep working
//   KR KTO  refused: a one-shot made as a guest card would end the
//           occupant's cards
//   KD      the room's keys marked removed: the locks are off-line, so the
//           cards already made stay valid until their end, and no copy is
//           made for the room until its next new card
//   KZ      the card on the encoder read back
//
// A card starts when it is made (the issuer's rule, with the delays) and
// ends on GD at DT; GA is the request's check-in in the issue record. The
// issuer's outcome gives AS through its one table of answers; CT says what
// happened in the clerk's words, short enough for the hotel system's 40.
//
// Threads: the front end calls MakeKey and ReadKey for one encoder one at a
// time, so each device is used by one thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CardOperationUnit.h"
#include "FiasKeyDeskUnit.h"
#include "HttpFrontEndOptionUnit.h"
#include "RoomMapUnit.h"

class TBaseDoorlock;
class TCardIssuer;

class TFiasIssuerDesk : public TFiasKeyDesk {
public:
    using TDeviceFactory = std::function<std::unique_ptr<TBaseDoorlock>(const TEncoderOption&)>;

    // Makes a device for each encoder and opens its port (a port that does
    // not open fails each card on it with the device's own reason).
    // readSerial: a card made answers its serial number ($2).
    TFiasIssuerDesk(const TCardIssuer& issuer, TRoomMap rooms, const std::vector<TEncoderOption>& encoders,
                    const TDeviceFactory& devices, bool readSerial);
    // Close.
    ~TFiasIssuerDesk() override;
    TFiasIssuerDesk(const TFiasIssuerDesk&) = delete;
    TFiasIssuerDesk& operator=(const TFiasIssuerDesk&) = delete;

    // Closes every port; for after the front end has stopped asking.
    void Close();

    std::vector<std::string> EncoderIds() const override;
    TFiasKeyAnswer MakeKey(const TFiasKeyRequest& request) override;
    TFiasKeyAnswer DeleteKeys(const TFiasKeyRequest& request) override;
    TFiasKeyAnswer ReadKey(const TFiasKeyRequest& request) override;

private:
    struct TEncoder {
        std::string Id;
        std::unique_ptr<TBaseDoorlock> Device;
        bool Open = false;
    };
    TBaseDoorlock* Device(const std::string& id) const;
    // The journal's record of one request's operation.
    TCardOperationScope Operation(const std::string& encoder, const std::string& room,
                                  TCardOperationKind kind) const;
    void Note(const std::string& text) const;

    const TCardIssuer& issuer_;
    const TRoomMap rooms_;
    const bool readSerial_;
    std::vector<TEncoder> encoders_;
};

// The devices lockgate makes: the Vexa adapter of each [Encoder.<id>]
// section, with a driver handle of its own, the issuer's encoder wait and log.
TFiasIssuerDesk::TDeviceFactory VexaEncoderDevices(const TCardIssuer& issuer);
