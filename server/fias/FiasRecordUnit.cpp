/*
 * Turns the text of one record into a type and a list of fields and back, and converts the dates
 * and times carried in field values. Incoming text is checked as a whole and refused with a
 * reason, while Add alters an outgoing value so that it cannot break the framing. The work is done
 * byte by byte on UTF-8, where every byte of a multi-byte character is 0x80 or above, so a search
 * for "|" or a control character never hits the middle of one. Nothing is kept between calls.
 */
#include "FiasRecordUnit.h"

#include <cstdio>

#include "Utf8Unit.h"

namespace {

// Takes unsigned char because plain char may be signed: a UTF-8 byte such as 0xC3 would then be
// negative and pass for a control character.
bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// A character of an id: printable ASCII other than the separator and the blank.
bool IsIdCharacter(unsigned char c)
{
    return c > 0x20 && c < 0x7F && c != '|';
}

std::string Hex(unsigned char c)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", c);
    return text;
}

// Reads exactly count digits from position at: "260313" with at 2 and count 2 gives 3. Text that
// ends too early gives nullopt, as do signs and blanks.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t count)
{
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// An exception from EncodeDateTime becomes nullopt, so the parsers answer a date it refuses just
// as they answer malformed text.
std::optional<TDateTime> Encoded(const TDateTimeParts& parts)
{
    try {
        return EncodeDateTime(parts);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string TwoDigits(int value)
{
    char text[4];
    // The remainder drops the century, 2026 giving "26", and keeps the text within the buffer.
    std::snprintf(text, sizeof text, "%02d", value % 100);
    return text;
}

bool ParseField(std::string_view piece, std::size_t number, TFiasRecord& record, std::string& why)
{
    // "RN415" becomes id "RN" with value "415". Two characters alone are a field with an empty
    // value, but an empty piece, as between "||", fails the whole record.
    if (piece.size() < 2 || !IsIdCharacter(static_cast<unsigned char>(piece[0])) ||
        !IsIdCharacter(static_cast<unsigned char>(piece[1]))) {
        why = "field " + std::to_string(number) + " (\"" + std::string(piece.substr(0, 8)) +
              "\") does not start with a two-character field id";
        return false;
    }
    record.Fields.push_back({std::string(piece.substr(0, 2)), std::string(piece.substr(2))});
    return true;
}

} // namespace

// The pointer leads into Fields, so it holds only until a field is added or the record goes away;
// Get returns a copy instead.
const std::string* TFiasRecord::Find(std::string_view id) const
{
    for (const TFiasField& field : Fields)
        if (field.Id == id)
            return &field.Value;
    return nullptr;
}

std::string TFiasRecord::Get(std::string_view id) const
{
    const std::string* value = Find(id);
    return value ? *value : std::string();
}

// Only the value is cleaned. The id must already be two characters, because ParseFiasRecord splits
// each field after the second one.
TFiasRecord& TFiasRecord::Add(std::string id, std::string_view value)
{
    std::string clean(value);
    for (char& c : clean)
        if (c == '|' || IsControl(static_cast<unsigned char>(c)))
            c = '?';
    Fields.push_back({std::move(id), std::move(clean)});
    return *this;
}

std::optional<TFiasRecord> ParseFiasRecord(std::string_view text, std::string& why)
{
    // Runs before the fields are split, so the piece that ParseField quotes in its reason holds no
    // control character. The position is counted from 1.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsControl(static_cast<unsigned char>(text[i]))) {
            why = "a control character " + Hex(static_cast<unsigned char>(text[i])) + " at byte " +
                  std::to_string(i + 1);
            return std::nullopt;
        }
    }
    if (Utf8Length(text) > FiasMaxRecordCharacters) {
        why = "longer than " + std::to_string(FiasMaxRecordCharacters) + " characters";
        return std::nullopt;
    }
    // Both "LS" and "LS|" pass and give a record without fields; "LSX" fails on its third
    // character.
    if (text.size() < 2 || !IsIdCharacter(static_cast<unsigned char>(text[0])) ||
        !IsIdCharacter(static_cast<unsigned char>(text[1])) || (text.size() > 2 && text[2] != '|')) {
        why = "it does not start with a two-character record id and \"|\"";
        return std::nullopt;
    }
    TFiasRecord record{std::string(text.substr(0, 2))};
    // Starts just behind the first "|". In "KR|KC2|RN415" the first piece is bytes 3 to 5 and at
    // moves to 7; no further "|" is found, so the text's end at 12 closes the last piece. A
    // closing "|" leaves at equal to the size, so no empty piece follows it.
    std::size_t at = 3;
    for (std::size_t number = 1; at < text.size(); ++number) {
        std::size_t bar = text.find('|', at);
        if (bar == std::string_view::npos)
            bar = text.size();
        if (!ParseField(text.substr(at, bar - at), number, record, why))
            return std::nullopt;
        at = bar + 1;
    }
    return record;
}

std::string FormatFiasRecord(const TFiasRecord& record)
{
    std::string text = record.Type + "|";
    for (const TFiasField& field : record.Fields)
        text += field.Id + field.Value + "|";
    return text;
}

std::string ShowFiasText(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The doubled backslash keeps the two cases apart: a real line feed shows as \x0A, while
        // the four typed characters \x0A show as \\x0A. Bytes from 0x80 up stay as they are.
        if (IsControl(byte))
            shown += Hex(byte);
        else if (c == '\\')
            shown += "\\\\";
        else
            shown += c;
    }
    return shown;
}

std::string ValidFiasUtf8(std::string_view text)
{
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, at);
        if (length == 0) {
            valid += '?';
            // One byte forward only, so a valid sequence starting right after the bad byte is
            // still found.
            ++at;
        } else {
            valid.append(text.substr(at, length));
            at += length;
        }
    }
    return valid;
}

std::size_t Utf8Length(std::string_view text)
{
    std::size_t count = 0;
    // Continuation bytes have 10 as their top bits and are skipped: "Zürich" is 7 bytes but counts
    // 6.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

std::optional<TDateTime> ParseFiasDate(std::string_view text)
{
    if (text.size() != 6)
        return std::nullopt;
    const auto year = Digits(text, 0, 2), month = Digits(text, 2, 2), day = Digits(text, 4, 2);
    if (!year || !month || !day)
        return std::nullopt;
    return Encoded({2000 + *year, *month, *day, 0, 0, 0, 0});
}

std::optional<int> ParseFiasClock(std::string_view text)
{
    if (text.size() != 5 || text[2] != ':')
        return std::nullopt;
    const auto hour = Digits(text, 0, 2), minute = Digits(text, 3, 2);
    if (!hour || !minute || *hour > 23 || *minute > 59)
        return std::nullopt;
    // "11:00" gives 660; the result lies between 0 and 1439, and "24:00" is refused above.
    return *hour * 60 + *minute;
}

std::optional<TDateTime> ParseFiasStamp(std::string_view date, std::string_view time)
{
    const auto day = ParseFiasDate(date);
    if (!day || time.size() != 6)
        return std::nullopt;
    const auto hour = Digits(time, 0, 2), minute = Digits(time, 2, 2), second = Digits(time, 4, 2);
    if (!hour || !minute || !second)
        return std::nullopt;
    // The clock is put into the decoded parts of the day and encoded again; the ranges of hour,
    // minute and second are left to EncodeDateTime.
    TDateTimeParts parts = DecodeDateTime(*day);
    parts.Hour = *hour;
    parts.Minute = *minute;
    parts.Second = *second;
    return Encoded(parts);
}

// Reads back through ParseFiasDate only for 2000 to 2099: a date in 1999 is written with "99" and
// would return as 2099.
std::string FiasDate(TDateTime t)
{
    const TDateTimeParts p = DecodeDateTime(t);
    return TwoDigits(p.Year) + TwoDigits(p.Month) + TwoDigits(p.Day);
}

std::string FiasTime(TDateTime t)
{
    const TDateTimeParts p = DecodeDateTime(t);
    return TwoDigits(p.Hour) + TwoDigits(p.Minute) + TwoDigits(p.Second);
}

std::string FiasClock(TDateTime t)
{
    const TDateTimeParts p = DecodeDateTime(t);
    return TwoDigits(p.Hour) + ":" + TwoDigits(p.Minute);
}
