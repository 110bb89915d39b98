/*
 * Turns the JSON body of a key order into a TRoomKeyRequest, or throws ERoomKeyBadRequest at the
 * first thing wrong with it. The text is checked for UTF-8 and JSON before the fields are read,
 * and small readers for strings, enumerations, arrays and date-times then check one field each.
 * Those readers share Member, which treats a JSON null as a field left out. Date-times pass
 * through ReadZonedParts, both to find local times that the clocks skip or repeat and to turn them
 * into local time.
 */
#include "RoomKeyRequestUnit.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "LockgateErrorUnit.h"
#include "Utf8Unit.h"

using nlohmann::json;

namespace {

// Being listed here only lets a key type through the parser. OneShot, RoomMove and ModifyStay are
// still turned down by RefusedKeyType, with an answer that tells the clerk what to order instead.
const std::initializer_list<const char*> KeyTypes = {
    "New", "Duplicate", "Lost", "OneShot", "RoomMove", "ReEncode", "Remove", "ModifyStay", "Read"};
const std::initializer_list<const char*> RoomKeyTypes = {"HardKey", "MobileKey", "PinCode", "KeyPayload"};
const std::initializer_list<const char*> KeyUserTypes = {"Guest"};
const std::initializer_list<const char*> RequestTypes = {"R1", "R2", "R3", "R4"};

// Counts code points by leaving out continuation bytes, those of the form 10xxxxxx. "é" is the
// bytes C3 A9: C3 counts, A9 does not, so the length is 1. The text must be valid UTF-8 for the
// count to mean anything.
std::size_t Characters(const std::string& utf8)
{
    std::size_t count = 0;
    for (unsigned char c : utf8)
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// C0, DEL and C1: nothing a room, an encoder or a reservation is called by,
// and nothing the log may carry raw.
bool HasControlCharacter(const std::string& utf8)
{
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // C1 is written in UTF-8 as C2 80 to C2 9F. A byte after C2 is at least 80 in valid UTF-8,
        // so the upper bound is enough: C2 85 is refused, while C2 A0, the no-break space, passes.
        if (c < 0x20 || c == 0x7F ||
            (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F))
            return true;
    }
    return false;
}

// Gives a pointer into the document, so it holds only as long as the document lives unchanged.
// Null means the field is absent or JSON null; for a required field both throw, so a caller that
// passes required never gets null back.
const json* Member(const json& object, const char* name, bool required, const std::string& path)
{
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        if (required)
            throw ERoomKeyBadRequest(path + name, std::string("The field ") + name + " is required");
        return nullptr;
    }
    return &*it;
}

// An empty optional means the field was left out, which is different from an empty string. With
// required set the result is present or the call has thrown, and a minLength of 1 also refuses "".
// The type is tested before get, which would otherwise throw the library's own exception without
// the field's path.
std::optional<std::string> String(const json& object, const char* name, bool required, std::size_t minLength,
                                  std::size_t maxLength, const std::string& path = "")
{
    const json* value = Member(object, name, required, path);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw ERoomKeyBadRequest(path + name, std::string("The field ") + path + name + " must be a string");
    const std::string text = value->get<std::string>();
    if (HasControlCharacter(text))
        throw ERoomKeyBadRequest(path + name, std::string("The field ") + path + name +
                                                  " holds a control character, which no value of it has");
    const std::size_t length = Characters(text);
    if (length < minLength || length > maxLength)
        throw ERoomKeyBadRequest(path + name, std::string("The field ") + path + name + " must have " +
                                                  std::to_string(minLength) + " to " +
                                                  std::to_string(maxLength) + " characters");
    return text;
}

std::optional<std::string> Enum(const json& object, const char* name, bool required,
                                std::initializer_list<const char*> values)
{
    // Going through String first bounds the length and refuses control characters, so the value
    // can be quoted in the message below. The comparison is exact: "new" is not "New".
    const std::optional<std::string> text = String(object, name, required, 0, 2000);
    if (!text)
        return text;
    std::string allowed;
    for (const char* value : values) {
        if (*text == value)
            return text;
        allowed += (allowed.empty() ? "" : ", ") + std::string(value);
    }
    throw ERoomKeyBadRequest(name, std::string("The field ") + name + " must be one of " + allowed +
                                       ", not '" + *text + "'");
}

std::optional<TDateTime> DateTime(const json& object, const char* name, bool required)
{
    const std::optional<std::string> text = String(object, name, required, 0, 64);
    if (!text)
        return std::nullopt;
    // Asked before the text is converted, because the conversion would quietly settle on one
    // reading of an ambiguous local time. Text that is no date-time at all also comes back as Once
    // and is refused by the check after the switch.
    switch (LocalTimeKind(*text)) {
    case TLocalTime::Skipped:
        throw ERoomKeyBadRequest(name,
                                 std::string("The field ") + name + " is " + *text +
                                     ", a local time without an offset that does not exist here: the clocks "
                                     "skip it when summer time begins. Give the time with its offset.");
    case TLocalTime::Twice:
        throw ERoomKeyBadRequest(name,
                                 std::string("The field ") + name + " is " + *text +
                                     ", a local time without an offset that comes twice here: the clocks go "
                                     "back over it when summer time ends. Give the time with its offset.");
    case TLocalTime::Once:
        break;
    }
    const std::optional<TDateTime> value = ReadContractDateTime(*text);
    if (!value)
        throw ERoomKeyBadRequest(name, std::string("The field ") + name + " must be a date-time such as " +
                                           "2026-12-18T14:00:00+01:00, not '" + *text + "'");
    return value;
}

// Checks the container and its size; the type of each item is left to the caller. Null means the
// field is absent, and an empty array is accepted.
const json* Array(const json& object, const char* name, std::size_t maxItems)
{
    const json* value = Member(object, name, false, "");
    if (value && (!value->is_array() || value->size() > maxItems))
        throw ERoomKeyBadRequest(name, std::string("The field ") + name + " must be an array of at most " +
                                           std::to_string(maxItems) + " items");
    return value;
}

const json* Object(const json& object, const char* name, const std::string& path = "")
{
    const json* value = Member(object, name, false, path);
    if (value && !value->is_object())
        throw ERoomKeyBadRequest(path + name, std::string("The field ") + path + name + " must be an object");
    return value;
}

std::vector<TReservationId> ReservationIds(const json& body)
{
    std::vector<TReservationId> ids;
    const json* list = Array(body, "reservationIdList", 4000);
    if (!list)
        return ids;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // The prefix makes an error name the item: a bad id in the first one is reported as
        // reservationIdList[0].id.
        const std::string path = "reservationIdList[" + std::to_string(i) + "].";
        const json& item = (*list)[i];
        if (!item.is_object())
            throw ERoomKeyBadRequest(path, "Each item of reservationIdList must be an object");
        // A missing id or type is kept as an empty string, so the list keeps its length and order.
        // RegisterIdOf relies on this and passes over empty ids.
        ids.push_back({String(item, "id", false, 0, 80, path).value_or(""),
                       String(item, "type", false, 0, 40, path).value_or("")});
    }
    return ids;
}

std::vector<std::string> AdditionalRooms(const json& body)
{
    std::vector<std::string> rooms;
    const json* list = Array(body, "additionalRooms", 999);
    for (std::size_t i = 0; list && i < list->size(); ++i) {
        const json& item = (*list)[i];
        // The type test must come first: get<std::string> throws on a number or an object, and
        // that exception is not an ERoomKeyBadRequest.
        if (!item.is_string() || Characters(item.get<std::string>()) > 20)
            throw ERoomKeyBadRequest("additionalRooms", "Each item of additionalRooms must be a string of at "
                                                        "most 20 characters");
        rooms.push_back(item.get<std::string>());
    }
    return rooms;
}

// What this system does not use is still held to the contract's types, so
// that a malformed body is refused as a whole.
void CheckUnusedFields(const json& body)
{
    // The results are dropped on purpose; these calls are made for what they throw.
    String(body, "oldRoomId", false, 0, 2000);
    String(body, "cardSerialNumber", false, 0, 80);
    Enum(body, "requestType", false, RequestTypes);
    for (const char* flag : {"guestShareFlag", "OldGuestShareFlag"})
        if (const json* value = Member(body, flag, false, ""); value && !value->is_boolean())
            throw ERoomKeyBadRequest(flag, std::string("The field ") + flag + " must be true or false");
    // A number written as 1.0 is a floating-point value to the parser and is refused, as is any
    // integer but 1.
    if (const json* value = Member(body, "noOfKeys", false, "");
        value && (!value->is_number_integer() || value->get<long long>() != 1))
        throw ERoomKeyBadRequest("noOfKeys", "The field noOfKeys must be the integer 1");
    if (const json* track = Object(body, "keyTrack")) {
        String(*track, "keyTrack1", false, 0, 80, "keyTrack.");
        String(*track, "keyTrack2", false, 0, 2000, "keyTrack.");
        String(*track, "keyTrack3", false, 0, 2000, "keyTrack.");
    }
    if (const json* options = Array(body, "keyOptions", 1000))
        for (const json& item : *options) {
            if (!item.is_object())
                throw ERoomKeyBadRequest("keyOptions", "Each item of keyOptions must be an object");
            String(item, "keyOptionsCode", false, 0, 40, "keyOptions.");
            String(item, "keyOptionDescription", false, 0, 40, "keyOptions.");
        }
    Object(body, "printData");
    Array(body, "oldAdditionalRooms", 999);
}

} // namespace

// Goes from the cheapest test to the dearest: encoding, raw control characters, then a parse that
// only accepts or rejects. A second parse, which throws, runs just for a rejected body, to learn
// where it went wrong. Positions are counted from 1, so a bad first byte is reported as byte 1.
std::string RoomKeyBodyProblem(const std::string& body)
{
    if (const std::size_t bad = FirstNonUtf8Byte(body); bad != std::string::npos)
        return "The body is not UTF-8: byte " + std::to_string(bad + 1) + " of " +
               std::to_string(body.size()) + " is not part of a UTF-8 character";
    // JSON has no raw control character but its blanks; the parser would
    // stop at a NUL and take what follows it for the end of the text.
    const std::size_t control =
        std::find_if(body.begin(), body.end(),
                     [](char c) {
                         return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
                     }) -
        body.begin();
    if (control < body.size())
        return "The body is not JSON: it goes wrong at byte " + std::to_string(control + 1) + " of " +
               std::to_string(body.size());
    if (json::accept(body))
        return {};
    try {
        const json document = json::parse(body);
    } catch (const json::parse_error& e) {
        // The parser also counts from 1 and gives the end of the input as one past the last byte.
        // For the 5-byte body {"a": it reports byte 6, and 6 > 5 tells a cut-off body from a wrong
        // character.
        if (e.byte > body.size())
            return "The body is not JSON: it ends before its JSON does (after " +
                   std::to_string(body.size()) + " bytes)";
        return "The body is not JSON: it goes wrong at byte " + std::to_string(e.byte) + " of " +
               std::to_string(body.size());
    } catch (const json::exception&) {
        // A number such as 1e999 is well-formed JSON but overflows a double; the parser reports
        // that as an out-of-range error, which carries no byte position.
        return "The body holds a number too large to be read";
    }
    return {};
}

// Walks the bytes with two states, inside a string or not, and whether the previous byte was a
// backslash. It trusts the body to be JSON: with an unbalanced quote the states would be swapped
// and blanks and escapes would land in the wrong places.
std::string JsonWithoutRawControls(const std::string& body)
{
    static const char hex[] = "0123456789abcdef";
    const auto escape = [](std::string& out, unsigned char c) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    };
    std::string out;
    out.reserve(body.size());
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (!inString) {
            inString = c == '"';
            out += c == '\r' || c == '\n' || c == '\t' ? ' ' : static_cast<char>(c);
            continue;
        }
        if (escaped) {
            escaped = false;
            out += static_cast<char>(c);
            continue;
        }
        escaped = c == '\\';
        inString = c != '"';
        const unsigned char next = i + 1 < body.size() ? static_cast<unsigned char>(body[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F)
            escape(out, c);
        else if (c == 0xC2 && next >= 0x80 && next <= 0x9F && ++i)
            escape(out, next); // U+0080 to U+009F
        else
            out += static_cast<char>(c);
    }
    return out;
}

// When several fields are wrong, the order of the reads below decides which one is reported.
// Nothing is handed back unless the whole body passes, the fields without a use included.
TRoomKeyRequest ParseRoomKeyRequest(const std::string& body)
{
    if (const std::string problem = RoomKeyBodyProblem(body); !problem.empty())
        throw ERoomKeyBadRequest("", problem);
    json document;
    try {
        document = json::parse(body);
    } catch (const json::exception&) {
        throw ERoomKeyBadRequest("", RoomKeyBodyProblem(body));
    }
    if (!document.is_object())
        throw ERoomKeyBadRequest("", "The body must be a JSON object");
    TRoomKeyRequest request;
    // The optionals of required fields are dereferenced without a test, because their readers
    // throw instead of returning an empty one. Changing required to false here needs a test as
    // well.
    request.KeyType = *Enum(document, "keyType", true, KeyTypes);
    request.EncoderId = *String(document, "encoderId", true, 1, 2000);
    request.EncoderTerminal = *String(document, "encoderTerminal", true, 1, 2000);
    request.RoomKeyType = *Enum(document, "roomKeyType", true, RoomKeyTypes);
    request.KeyUserType = *Enum(document, "keyUserType", true, KeyUserTypes);
    request.KeyRequestTime = *DateTime(document, "keyRequestTime", true);
    request.RoomId = String(document, "roomId", false, 0, 2000);
    request.KeyValidityStart = DateTime(document, "keyValidityStart", false);
    request.KeyValidityEnd = DateTime(document, "keyValidityEnd", false);
    request.ReservationIdList = ReservationIds(document);
    request.AdditionalRooms = AdditionalRooms(document);
    request.UserId = String(document, "userId", false, 0, 2000);
    CheckUnusedFields(document);
    // A boolean by now: CheckUnusedFields refused anything else.
    if (const json* share = Member(document, "guestShareFlag", false, ""))
        request.GuestShareFlag = share->get<bool>();
    return request;
}

namespace {

// Reads `count` digits at text[at]; false when they are not all there.
bool Digits(const std::string& text, std::size_t& at, std::size_t count, int& value)
{
    // On success `at` stands just past the digits. After a failure `at` and value may be left part
    // way, so a caller has to give up on the text.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i, ++at) {
        const char c = text[at];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Steps over one character when it is among choices. On false `at` has not moved, which lets
// ReadOffset try for a colon and carry on without it.
bool Expect(const std::string& text, std::size_t& at, const char* choices)
{
    if (at >= text.size() || std::string(choices).find(text[at]) == std::string::npos)
        return false;
    ++at;
    return true;
}

// Tm holds the year and month as written, 2026 and 12, not in the form the C library wants;
// callers subtract 1900 and 1 before timegm. An empty OffsetSeconds means no offset was given,
// which differs from 0 for "Z".
struct TZonedParts {
    std::tm Tm{};
    std::optional<int> OffsetSeconds; // east of UTC
};

// Accepts nothing, Z, or a signed offset with or without its colon, and then nothing more.
// "+05:30" and "+0530" both give 5 * 3600 + 30 * 60 = 19800, and "-05:00" gives -18000.
bool ReadOffset(const std::string& text, std::size_t& at, TZonedParts& parts)
{
    if (at == text.size())
        return true;
    if (Expect(text, at, "Zz")) {
        parts.OffsetSeconds = 0;
        return at == text.size();
    }
    // The sign is noted before Expect moves past it.
    const bool west = at < text.size() && text[at] == '-';
    int hours = 0, minutes = 0;
    if (!Expect(text, at, "+-") || !Digits(text, at, 2, hours))
        return false;
    Expect(text, at, ":");
    if (!Digits(text, at, 2, minutes) || hours > 23 || minutes > 59)
        return false;
    parts.OffsetSeconds = (west ? -1 : 1) * (hours * 3600 + minutes * 60);
    return at == text.size();
}

// Checks the shape alone: month 13 or 31 February passes here, and ReadContractDateTime finds it
// out. Seconds may be left out and are then 0.
bool ReadZonedParts(const std::string& text, TZonedParts& parts)
{
    std::size_t at = 0;
    std::tm& tm = parts.Tm;
    if (!Digits(text, at, 4, tm.tm_year) || !Expect(text, at, "-") || !Digits(text, at, 2, tm.tm_mon) ||
        !Expect(text, at, "-") || !Digits(text, at, 2, tm.tm_mday) || !Expect(text, at, "Tt ") ||
        !Digits(text, at, 2, tm.tm_hour) || !Expect(text, at, ":") || !Digits(text, at, 2, tm.tm_min))
        return false;
    if (at < text.size() && text[at] == ':') {
        ++at;
        if (!Digits(text, at, 2, tm.tm_sec))
            return false;
        // A fraction needs at least one digit and is then dropped, not rounded: 14:00:59.9 reads
        // as 14:00:59.
        if (at < text.size() && text[at] == '.') {
            ++at;
            const std::size_t first = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
            if (at == first)
                return false;
        }
    }
    return ReadOffset(text, at, parts);
}

} // namespace

TLocalTime LocalTimeKind(const std::string& text)
{
    TZonedParts parts;
    // Tests whether there is an offset, not its value, so "Z" with offset 0 counts as having one.
    if (!ReadZonedParts(text, parts) || parts.OffsetSeconds)
        return TLocalTime::Once;
    std::tm wall = parts.Tm;
    wall.tm_year -= 1900;
    wall.tm_mon -= 1;
    // The wall-clock time read as UTC; an instant shows it here when the
    // zone's offset then is exactly the difference. The offsets a day before
    // and after are the only ones a change of the clocks can bring.
    const std::time_t naive = timegm(&wall);
    std::optional<std::time_t> first;
    int instants = 0;
    // With clocks going from +01:00 to +02:00 at 01:00 UTC, a local 02:30 that day gives the
    // candidates 01:30 and 00:30 UTC; the offsets in force then are +02:00 and +01:00, neither
    // matches, and the time is Skipped. On the way back 00:30 UTC matches +02:00 and 01:30 UTC
    // matches +01:00, so it is Twice. On an ordinary day both probes give the same candidate,
    // which is counted once.
    for (const std::time_t probe : {naive - 86400, naive + 86400}) {
        std::tm around{}, at{};
        localtime_r(&probe, &around);
        const std::time_t candidate = naive - around.tm_gmtoff;
        localtime_r(&candidate, &at);
        if (at.tm_gmtoff == around.tm_gmtoff && candidate != first) {
            first = first.value_or(candidate);
            ++instants;
        }
    }
    return instants == 0 ? TLocalTime::Skipped : instants == 2 ? TLocalTime::Twice : TLocalTime::Once;
}

std::optional<TDateTime> ReadContractDateTime(const std::string& text)
{
    TZonedParts parts;
    if (!ReadZonedParts(text, parts))
        return std::nullopt;
    TDateTimeParts local{parts.Tm.tm_year, parts.Tm.tm_mon, parts.Tm.tm_mday,
                         parts.Tm.tm_hour, parts.Tm.tm_min, parts.Tm.tm_sec};
    try {
        // This has to come before timegm, which would carry 30 February over into March instead of
        // refusing it.
        EncodeDateTime(local); // the parts as written must form a date and time
        if (parts.OffsetSeconds) {
            std::tm utc = parts.Tm;
            utc.tm_year -= 1900;
            utc.tm_mon -= 1;
            // An offset east of UTC is taken off to reach UTC: 14:00 at +01:00 is the instant
            // 13:00 UTC, which a computer at +02:00 then shows as 15:00.
            const std::time_t instant = timegm(&utc) - *parts.OffsetSeconds;
            std::tm here{};
            localtime_r(&instant, &here);
            local = {here.tm_year + 1900, here.tm_mon + 1, here.tm_mday,
                     here.tm_hour,        here.tm_min,     here.tm_sec};
        }
        return EncodeDateTime(local);
    } catch (const ELockgateError&) {
        return std::nullopt;
    }
}

std::string ContractDateTime(TDateTime local)
{
    const TDateTimeParts p = DecodeDateTime(local);
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    // -1 leaves it to mktime to find out whether summer time is in force; 0 or 1 would claim one
    // and could move the result by an hour.
    tm.tm_isdst = -1;
    const std::time_t instant = mktime(&tm);
    std::tm here{};
    // The fields are read back from the instant instead of being printed from p, so that the time
    // and the offset in the text belong to the same moment even where mktime had to adjust the
    // time.
    localtime_r(&instant, &here);
    const long offset = here.tm_gmtoff;
    // The sign is printed apart, so the division works on the magnitude: -12600 becomes '-', 12600
    // / 3600 = 3 and 12600 / 60 % 60 = 30, giving -03:30.
    const long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", here.tm_year + 1900,
                  here.tm_mon + 1, here.tm_mday, here.tm_hour, here.tm_min, here.tm_sec,
                  offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    return text;
}
