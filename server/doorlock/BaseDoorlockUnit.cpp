/*
 * Turns room codes and times into what a card can hold, and tells beforehand why a card cannot be
 * made. The codes are parsed strictly into numbers but also kept as text, because the card number
 * is built from the start time and the joined texts. The default card operations wrap the yes/no
 * calls of an adapter into results with a reason; an adapter that knows more overrides them.
 */
#include "BaseDoorlockUnit.h"

#include <cstdio>
#include <limits>

#include "LockgateErrorUnit.h"

namespace {

std::string NotAnInteger(const std::string& text)
{
    return "'" + text + "' is not a valid integer value";
}

// Skips leading spaces only, takes one optional sign and then demands digits to the end, so an
// empty text, a lone sign and "12 " are all refused.
template <typename Int> Int ParseDecimal(const std::string& text)
{
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos)
        throw ELockgateError(NotAnInteger(text));
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+')
        ++i;
    if (i == text.size())
        throw ELockgateError(NotAnInteger(text));
    // Accumulate towards the negative side, which holds one value more.
    constexpr Int kMin = std::numeric_limits<Int>::min();
    Int value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            throw ELockgateError(NotAnInteger(text));
        const Int digit = static_cast<Int>(c - '0');
        // Tests before multiplying, since signed overflow is undefined. For 32 bits and a value of
        // -214748364, digit 8 gives the bound -214748364 and passes, reaching the minimum exactly;
        // digit 9 gives -214748363 and is refused.
        if (value < (kMin + digit) / 10)
            throw ELockgateError(NotAnInteger(text));
        value = static_cast<Int>(value * 10 - digit);
    }
    // The minimum has no positive counterpart: "-2147483648" is valid, but "2147483648" ends at
    // the same value and must be refused before the negation.
    if (!negative && value == kMin)
        throw ELockgateError(NotAnInteger(text));
    return negative ? value : static_cast<Int>(-value);
}

std::string OutOfByte(const char* what, const std::string& text, int32_t value)
{
    return std::string(what) + " '" + text + "' (" + std::to_string(value) +
           ") does not fit the card, which keeps it in one byte (0 to 255)";
}

// The card keeps a year as 2000 plus seven bits.
std::string YearRefusal(const char* what, const TDateTimeParts& parts)
{
    if (parts.Year >= 2000 && parts.Year <= 2127)
        return {};
    char text[96];
    std::snprintf(text, sizeof text, "%s %04d-%02d-%02d %02d:%02d", what, parts.Year, parts.Month, parts.Day,
                  parts.Hour, parts.Minute);
    return std::string(text) + " is outside the years the card can hold (2000 to 2127)";
}

} // namespace

TCardRoom TCardRoom::Parse(const std::string& building, const std::string& floor, const std::string& room)
{
    TCardRoom parsed{building, floor, room};
    parsed.BuildingNo = ParseCardCode(building);
    parsed.FloorNo = ParseCardCode(floor);
    parsed.RoomNo = ParseCardCode(room);
    return parsed;
}

// Passes each time twice to fill both pairs of WriteCardData. ReadSerial is not looked at here, so
// a successful result carries no card serial.
TDeviceResult TBaseDoorlock::WriteGuestCard(const TGuestCard& card, int64_t& cardNo)
{
    const TCardRoom& room = card.Room;
    if (WriteCardData(card.RegisterId, room.BuildingCode, room.FloorCode, room.RoomCode, card.GuestName,
                      card.StartTime, card.StartTime, card.EndTime, card.EndTime, card.IsCopy, cardNo))
        return TDeviceResult::Done();
    return {TDeviceResult::TKind::Failed, "the encoder did not write the card", -1, {}};
}

TDeviceResult TBaseDoorlock::ReadGuestCard(TCardContents& contents, int64_t& cardNo)
{
    // Cleared first so that nothing from an earlier read survives; StayKnown stays false, as
    // ReadCardData yields just the number.
    contents = TCardContents{};
    if (ReadCardData(cardNo))
        return TDeviceResult::Done();
    return {TDeviceResult::TKind::Failed, "the encoder did not read the card", -1, {}};
}

int32_t ParseCardCode(const std::string& text)
{
    return ParseDecimal<int32_t>(text);
}

int64_t ComposeCardNo(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      const std::string& roomPart)
{
    char datePart[64];
    // The precision is a minimum width, so a four-digit year stays whole: 2024-03-05 14:07 gives
    // 202403051407, and with the room key 010203 the number is 202403051407010203. Leading zeros
    // in the key therefore count as digits.
    std::snprintf(datePart, sizeof datePart, "%.2d%.2d%.2d%.2d%.2d", year, month, day, hour, minute);
    return ParseDecimal<int64_t>(datePart + roomPart);
}

std::string GuestCardRefusal(const TCardRoom& room, TDateTime StartTime, TDateTime EndTime)
{
    const struct {
        const char* what;
        const std::string& text;
        int32_t value;
    } codes[] = {{"Building code", room.BuildingCode, room.BuildingNo},
                 {"Floor code", room.FloorCode, room.FloorNo},
                 {"Room code", room.RoomCode, room.RoomNo}};
    // The parsed values are compared, not the texts: "007" passes as 7, while "256" and "-1" are
    // refused.
    for (const auto& code : codes)
        if (code.value < 0 || code.value > 255)
            return OutOfByte(code.what, code.text, code.value);
    const TDateTimeParts start = DecodeDateTime(StartTime);
    const TDateTimeParts end = DecodeDateTime(EndTime);
    for (const std::string& why : {YearRefusal("The start", start), YearRefusal("The end", end)})
        if (!why.empty())
            return why;
    try {
        // Called just to see whether it throws; the number is dropped. The year check has to come
        // first: it guarantees twelve date digits, and with seven more even the year 2127 stays
        // below the 64-bit maximum, while an eighth makes twenty digits and fails. A code such as
        // "+1" parses by itself but is caught here, because its sign lands in the middle of the
        // number.
        ComposeCardNo(start.Year, start.Month, start.Day, start.Hour, start.Minute, room.Key());
    } catch (const ELockgateError&) {
        return "The card number of building '" + room.BuildingCode + "', floor '" + room.FloorCode +
               "', room '" + room.RoomCode +
               "' is not a number of at most 19 digits: the three codes, as given, may have at most " +
               "seven digits together and no blank or sign";
    }
    return {};
}

std::string GuestCardRefusal(const std::string& BuildingCode, const std::string& FloorCode,
                             const std::string& RoomCode, TDateTime StartTime, TDateTime EndTime)
{
    return GuestCardRefusal(TCardRoom::Parse(BuildingCode, FloorCode, RoomCode), StartTime, EndTime);
}

std::string EncoderAdvice(int32_t status)
{
    // The driver's status codes (vexacard.h), in the order they are numbered.
    switch (status) {
    case 1:
        return "the encoder is not set up: check PinCode, PortName and Sector in the settings, or press "
               "打开串口 "
               "in the test dialog if it was closed there";
    case 2:
        return "the encoder's serial port cannot be opened: check that its cable is plugged in and PortName "
               "names its port";
    case 3:
    case 4:
        return "the encoder does not answer: check its cable and its power";
    case 5:
        return "there is no card on the encoder, or it cannot be read: lay a guest card flat on the encoder "
               "and try again";
    case 6:
        return "the card on the encoder is not one of this hotel's (another agent id): use one of the "
               "hotel's cards, or check PinCode";
    // Also reached by -1, the status of a failure without a driver code, so the default
    // operations' failures get no advice.
    default:
        return {};
    }
}

TDateTime CardMinute(TDateTime t)
{
    TDateTimeParts parts = DecodeDateTime(t);
    // Cuts down to the minute and does not round up: 14:07:59 becomes 14:07:00.
    parts.Second = 0;
    parts.Millisecond = 0;
    return EncodeDateTime(parts);
}
