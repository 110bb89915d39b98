#pragma once
// One FIAS record as the hotel system and the door-lock system exchange it:
// a two-character record id and "|", then fields, each a two-character field
// id directly followed by its value and "|":
//
//   KR|WS7|KC2|KTN|RN415|G#90031|GD260313|DT11:00|
//
// Fields may come in any order and are found by their id; unknown ones are
// kept. Texts here are UTF-8; the channel converts at the wire to the code
// page of the hotel system.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DateTimeUnit.h"

// The longest record, in characters, between STX and ETX.
constexpr std::size_t FiasMaxRecordCharacters = 2000;

struct TFiasField {
    std::string Id;
    std::string Value;
    bool operator==(const TFiasField&) const = default;
};

class TFiasRecord {
public:
    TFiasRecord() = default;
    explicit TFiasRecord(std::string type) : Type(std::move(type)) {}

    // The value of the first field with this id; nullptr when there is none.
    const std::string* Find(std::string_view id) const;
    // The same, empty when the field is missing or empty.
    std::string Get(std::string_view id) const;
    bool Has(std::string_view id) const { return Find(id) != nullptr; }
    // Adds a field. A "|" or a control character in the value cannot travel
    // and becomes "?".
    TFiasRecord& Add(std::string id, std::string_view value);

    bool operator==(const TFiasRecord&) const = default;

    std::string Type;
    std::vector<TFiasField> Fields;
};

// The record in text (UTF-8, without STX, ETX and LRC). A missing "|" after
// the last field is tolerated. Answers nullopt with the reason in why for
// text that is no record: a control character, a record id that is not two
// characters, a field shorter than its id, more than FiasMaxRecordCharacters.
std::optional<TFiasRecord> ParseFiasRecord(std::string_view text, std::string& why);
// The record as text, every field ended by "|".
std::string FormatFiasRecord(const TFiasRecord& record);

// Text for one log line: control characters and DEL as \xNN and the
// backslash doubled, so that nothing a peer sends can start a line of its own
// or pass for an escape.
std::string ShowFiasText(std::string_view text);

// Invalid UTF-8 sequences replaced by "?", each offending byte once.
std::string ValidFiasUtf8(std::string_view text);
// The number of characters of UTF-8 text.
std::size_t Utf8Length(std::string_view text);

// The date of YYMMDD (the years 2000 to 2099) at midnight; nullopt when the
// text is not one.
std::optional<TDateTime> ParseFiasDate(std::string_view text);
// The minutes after midnight of HH:MM (check-out time); nullopt when not one.
std::optional<int> ParseFiasClock(std::string_view text);
// DA/TI of a record (YYMMDD and HHMMSS); nullopt when either is not one.
std::optional<TDateTime> ParseFiasStamp(std::string_view date, std::string_view time);

std::string FiasDate(TDateTime t);  // YYMMDD
std::string FiasTime(TDateTime t);  // HHMMSS
std::string FiasClock(TDateTime t); // HH:MM
