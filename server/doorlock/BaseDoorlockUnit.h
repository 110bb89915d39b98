#pragma once
// The door-lock adapter contract: everything the server does with a card
// encoder goes through these seven operations. The base class refuses all.
//
// Beside the seven, the contract carries what the card issuer and the front
// ends need of an encoder: the room and the card as values, and the card
// operations with their outcome told apart (the encoder busy, the card not
// written, and why), so that no caller has to guess from a yes/no.
#include <cstdint>
#include <optional>
#include <string>

#include "DateTimeUnit.h"

// The room a card is for: the three codes as the hotel system gave them
// (leading zeros kept: the room key and the card number are made of them)
// and their values as the card holds them.
struct TCardRoom {
    std::string BuildingCode, FloorCode, RoomCode;
    int32_t BuildingNo = 0, FloorNo = 0, RoomNo = 0;

    // Throws ELockgateError ("'A1' is not a valid integer value") for a code
    // that is not a decimal whole number (blanks before it and a sign allowed).
    static TCardRoom Parse(const std::string& building, const std::string& floor, const std::string& room);
    // The record store's room key: the three codes joined as texts.
    std::string Key() const { return BuildingCode + FloorCode + RoomCode; }
};

// A guest card to be written, valid from StartTime to EndTime.
struct TGuestCard {
    std::string RegisterId, GuestName; // the adapter may ignore both
    TCardRoom Room;
    TDateTime StartTime, EndTime;
    bool IsCopy = false;
    // Also read the card's serial number, in the same turn at the encoder.
    bool ReadSerial = false;
};

// How one card operation of the encoder ended.
struct TDeviceResult {
    enum class TKind {
        Done,
        Busy,  // the encoder stayed busy with other cards for the encoder wait; nothing done
        Failed // the encoder did not do it: no card, a card refused, no answer, no driver
    };
    TKind Kind = TKind::Failed;
    std::string Text;    // why not, as the log says it
    int32_t Status = -1; // the driver's status code of the failure; -1 when there is none
    // What the clerk can do about it, in a clerk's words (lay a card on the
    // encoder, check its cable); empty when there is nothing to say.
    std::string Advice;
    // The card's serial number, when it was asked for and the encoder told it.
    std::optional<uint32_t> CardSerial{};

    bool Ok() const { return Kind == TKind::Done; }
    static TDeviceResult Done() { return {TKind::Done, {}, -1, {}}; }
};

// What a read found on a card: its stay and room as the card holds them.
struct TCardContents {
    int32_t CardType = 0;
    std::optional<TDateTime> StartTime, EndTime; // empty when the card's parts are no date
    int32_t BuildingNo = 0, FloorNo = 0, RoomNo = 0;
    bool StayKnown = false; // false: the device told only the card number
};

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

    // The write with its outcome told apart; cardNo is set when it is Done.
    // The card's limits (GuestCardRefusal) are the caller's to check first.
    // The default goes through WriteCardData.
    virtual TDeviceResult WriteGuestCard(const TGuestCard& card, int64_t& cardNo);
    // The read with its outcome told apart and, where the device tells it,
    // the card's stay. The default goes through ReadCardData.
    virtual TDeviceResult ReadGuestCard(TCardContents& contents, int64_t& cardNo);
};

// Why a guest card for this room and these times cannot be made, or empty:
// a code outside the one byte the card keeps it in, a start or end outside
// the years the card can hold (2000 to 2127), a card number that would not
// fit 64 bits.
std::string GuestCardRefusal(const TCardRoom& room, TDateTime StartTime, TDateTime EndTime);
// The same for codes as texts; raises ELockgateError for a code that is not
// a whole number.
std::string GuestCardRefusal(const std::string& BuildingCode, const std::string& FloorCode,
                             const std::string& RoomCode, TDateTime StartTime, TDateTime EndTime);

// The card number: the five start parts formatted "%.2d%.2d%.2d%.2d%.2d",
// then roomPart, read as a signed 64-bit decimal. Throws ELockgateError when
// that is not a number that fits.
int64_t ComposeCardNo(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      const std::string& roomPart);
// A decimal whole number with optional leading blanks and sign; anything
// else, trailing blanks included, or a value out of range raises
// ELockgateError ("'<text>' is not a valid integer value").
int32_t ParseCardCode(const std::string& text);

// What the clerk can do about a failure of the encoder driver with this
// status code; empty for one that has nothing to advise.
std::string EncoderAdvice(int32_t status);

// What the card holds of a date-time: its minute (seconds dropped after
// rounding to the millisecond, as the card's parts are split).
TDateTime CardMinute(TDateTime t);
