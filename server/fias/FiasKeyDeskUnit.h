#pragma once
// What the FIAS front end asks of the door-lock system: make a card (KR),
// delete a room's keys (KD), read the card on an encoder (KZ). The front end
// reads the records, refuses what the protocol itself rules out (an encoder
// that is not configured, a key type or date that is none, a request
// without its room) and hands the rest to the desk; the desk's answer
// becomes the one KA or KZ record that answers the request.
//
// Threads: MakeKey and ReadKey run on the worker of the request's encoder,
// so for one encoder they never overlap; a request for an encoder whose
// worker is busy is answered BY without reaching the desk. DeleteKeys uses
// no encoder and runs on a worker of its own, one request after the other,
// so it may overlap a card of the same room on an encoder.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "DateTimeUnit.h"
#include "FiasRecordUnit.h"

enum class TFiasKeyType {
    New,       // KTN: a new card; the room's earlier cards stop working
    Duplicate, // KTD: one more card beside the room's earlier ones
    OneShot    // KTO: valid for one use, not tied to a stay
};

struct TFiasKeyRequest {
    std::string Encoder;                      // KC as the desk's EncoderIds() spells it
    std::string Workstation;                  // WS
    TFiasKeyType KeyType = TFiasKeyType::New; // KT (KR only)
    std::string Room;                         // RN: the hotel system's room number
    std::vector<std::string> SuiteRooms;      // SI: further rooms of a suite, in order, none empty
    std::string Registration;                 // G#: the reservation number
    std::optional<TDateTime> Arrival;         // GA, at midnight
    std::optional<TDateTime> Departure;       // GD, at midnight
    std::optional<int> CheckOutMinutes;       // DT as minutes after midnight
    std::string GuestName;                    // GN, UTF-8
    std::string KeyOptions;                   // KO as sent; not used by the card
    std::string CardText;                     // CT: text to print on the card
    std::string User;                         // ID: the hotel system's user
    std::optional<TDateTime> SentAt;          // DA/TI: the hotel system's clock
    // When the hotel system stops waiting for the answer (its key time-out
    // from the moment the request came in).
    std::chrono::steady_clock::time_point Deadline;
    TFiasRecord Record; // the request as it came, for any other field
};

enum class TFiasAnswerStatus {
    Ok,     // OK: done
    Busy,   // BY: the encoder is busy (or could not be had in time)
    Retry,  // RY: try again (the record store does not answer)
    Refused // UR: cannot be done; no point in trying again
};

struct TFiasKeyAnswer {
    TFiasAnswerStatus Status = TFiasAnswerStatus::Refused;
    // CT: what happened, in the clerk's words; cut to 40 characters at the
    // wire. Empty: a short text for the status.
    std::string ClerkText;
    // $2 of a card made: its serial number in hexadecimal.
    std::string CardSerial;
    // A read (KZ): what the card on the encoder holds.
    std::string Room;                 // RN
    std::string Registration;         // G#
    std::optional<TDateTime> CardEnd; // GD and DT
};

class TFiasKeyDesk {
public:
    virtual ~TFiasKeyDesk() = default;
    // The encoders that KC may name (matched without regard to ASCII letter
    // case); asked once, when the front end starts.
    virtual std::vector<std::string> EncoderIds() const = 0;
    virtual TFiasKeyAnswer MakeKey(const TFiasKeyRequest& request) = 0;
    virtual TFiasKeyAnswer DeleteKeys(const TFiasKeyRequest& request) = 0;
    virtual TFiasKeyAnswer ReadKey(const TFiasKeyRequest& request) = 0;
};

// "OK", "BY", "RY" or "UR".
const char* FiasStatusCode(TFiasAnswerStatus status);
