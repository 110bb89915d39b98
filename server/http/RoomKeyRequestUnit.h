#pragma once
// The body of postRoomKeysOutbound as the hotel system sends it, read from
// JSON and checked against the contract's types, and the contract's
// date-times turned into the server's local date-times and back. A local
// date-time without an offset that does not exist here, or exists twice, is
// refused: which instant the hotel system meant cannot be known.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DateTimeUnit.h"

// A body the contract does not allow: answered 400 with the field's path.
class ERoomKeyBadRequest : public std::runtime_error {
public:
    ERoomKeyBadRequest(std::string path, const std::string& detail)
        : std::runtime_error(detail), Path(std::move(path))
    {
    }
    const std::string Path;
};

struct TReservationId {
    std::string Id, Type;
};

struct TRoomKeyRequest {
    std::string KeyType, EncoderId, EncoderTerminal, RoomKeyType, KeyUserType;
    TDateTime KeyRequestTime;
    std::optional<std::string> RoomId;
    std::optional<TDateTime> KeyValidityStart, KeyValidityEnd;
    std::vector<TReservationId> ReservationIdList;
    std::vector<std::string> AdditionalRooms;
    std::optional<std::string> UserId;
    // A New key for a guest who shares the room: the keys made before keep working.
    bool GuestShareFlag = false;
};

// Parses and checks the body. Throws ERoomKeyBadRequest for text that is not
// JSON, a body that is not an object, a required field that is missing, a
// field of the wrong type or outside the contract's values. Fields the
// contract has and this system does not use are checked for their type
// only; fields it does not have are ignored.
TRoomKeyRequest ParseRoomKeyRequest(const std::string& body);

// Why a body cannot be read at all, as our own text that quotes none of its
// bytes: not UTF-8, or not JSON (with the byte where it goes wrong). Empty
// when it is UTF-8 JSON.
std::string RoomKeyBodyProblem(const std::string& body);

// The same JSON without a raw control character in its text: line ends and
// tabs between tokens become blanks, DEL and C1 inside strings their \u
// escapes. The body means what it meant, and the log can quote it whole.
// body: UTF-8 JSON (RoomKeyBodyProblem empty).
std::string JsonWithoutRawControls(const std::string& body);

// How a local date-time without an offset falls in this computer's time
// zone: once, in the gap the clocks skip when summer time begins, or in the
// hour they go back over when it ends. A text with an offset, or none that
// reads as a date-time, is Once.
enum class TLocalTime { Once, Skipped, Twice };
TLocalTime LocalTimeKind(const std::string& text);

// An RFC 3339 date-time ("2026-12-18T14:00:00+01:00", "…Z", with or without
// a fraction) as local time of this computer; one without an offset is taken
// as local time already. Empty when the text is none.
std::optional<TDateTime> ReadContractDateTime(const std::string& text);
// A local date-time as RFC 3339 with this computer's offset at that moment,
// to the second.
std::string ContractDateTime(TDateTime local);
