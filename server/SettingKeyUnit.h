#pragma once
// Every settings key is described once, in its class's table: section, name,
// type, default and, for an integer, the range it may take. Loading, saving,
// the defaults of a new instance and the report of `lockgate --check` all walk
// that table, so adding a key is one field and one line of a table:
//
//   Integer(Sys, "MaxConnections", &TSysOption::MaxConnections, 0, 0, 100000),
//
// The table's order is the order of reading and of writing.
#include <climits>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "IniFileUnit.h"

template <class TOwner> struct TTextKey {
    std::string TOwner::*Field;
    std::string Default;
    // When set, the default of a missing key comes from here (read only then).
    std::string (*DefaultFrom)() = nullptr;
    // When set, turns the field's value into the text that is written.
    std::string (*ToFile)(const std::string&) = nullptr;
    // A value never shown in a report (the administrator password).
    bool Secret = false;
};

template <class TOwner> struct TIntegerKey {
    int32_t TOwner::*Field;
    int32_t Default;
    // The values that make sense; reading does not enforce it (callers that
    // must refuse a value outside it ask InRange).
    int32_t Min = INT32_MIN;
    int32_t Max = INT32_MAX;
    bool InRange(int32_t value) const { return value >= Min && value <= Max; }
};

template <class TOwner> struct TYesNoKey {
    bool TOwner::*Field;
    bool Default;
};

template <class TOwner> struct TSettingKey {
    const char* Section;
    const char* Name;
    std::variant<TTextKey<TOwner>, TIntegerKey<TOwner>, TYesNoKey<TOwner>> Type;
    // False for a key that is edited in the file only: saving leaves it alone.
    bool Saved = true;
};

template <class TOwner> using TSettingTable = std::vector<TSettingKey<TOwner>>;

template <class TOwner>
TSettingKey<TOwner> Text(const char* section, const char* name, std::string TOwner::*field, std::string def)
{
    return {section, name, TTextKey<TOwner>{field, std::move(def)}, true};
}

template <class TOwner>
TSettingKey<TOwner> Integer(const char* section, const char* name, int32_t TOwner::*field, int32_t def,
                            int32_t min = INT32_MIN, int32_t max = INT32_MAX)
{
    return {section, name, TIntegerKey<TOwner>{field, def, min, max}, true};
}

template <class TOwner>
TSettingKey<TOwner> YesNo(const char* section, const char* name, bool TOwner::*field, bool def)
{
    return {section, name, TYesNoKey<TOwner>{field, def}, true};
}

template <class TOwner> TSettingKey<TOwner> LoadOnly(TSettingKey<TOwner> key)
{
    key.Saved = false;
    return key;
}

// The key of the table with this name (case-insensitive), or nullptr.
template <class TOwner>
const TSettingKey<TOwner>* FindSettingKey(const TSettingTable<TOwner>& table, const std::string& section,
                                          const std::string& name);

// Every field of the table takes its default; no file access.
template <class TOwner> void ApplySettingDefaults(TOwner& owner, const TSettingTable<TOwner>& table);
// Reads every key in table order; a missing or unreadable value gives the default.
template <class TOwner>
void LoadSettings(TOwner& owner, const TSettingTable<TOwner>& table, const TIniFile& ini);
// Writes every saved key in table order; throws on the first key that cannot be written.
template <class TOwner>
void SaveSettings(const TOwner& owner, const TSettingTable<TOwner>& table, const TIniFile& ini);

// One line of the settings report: the value in force and the table's default,
// both as they would stand in the file.
struct TSettingReport {
    std::string Section;
    std::string Name;
    std::string Type; // "text", "integer" or "yes/no"
    std::string Value;
    std::string Default;
    bool FromFile = false; // the key is present in the file
    bool InRange = true;   // integers: the value lies in the key's range
    std::string Range;     // integers with a range: "min..max"; empty otherwise
};

template <class TOwner>
std::vector<TSettingReport> ReportSettings(const TOwner& owner, const TSettingTable<TOwner>& table,
                                           const TIniFile& ini);

// Implementation ------------------------------------------------------------

namespace SettingKeyDetail {
std::string IntegerText(int32_t value);
} // namespace SettingKeyDetail

template <class TOwner>
const TSettingKey<TOwner>* FindSettingKey(const TSettingTable<TOwner>& table, const std::string& section,
                                          const std::string& name)
{
    for (const TSettingKey<TOwner>& key : table)
        if (IniNamesMatch(key.Section, section) && IniNamesMatch(key.Name, name))
            return &key;
    return nullptr;
}

template <class TOwner> void ApplySettingDefaults(TOwner& owner, const TSettingTable<TOwner>& table)
{
    for (const TSettingKey<TOwner>& key : table)
        std::visit([&owner](const auto& type) { owner.*type.Field = type.Default; }, key.Type);
}

template <class TOwner>
void LoadSettings(TOwner& owner, const TSettingTable<TOwner>& table, const TIniFile& ini)
{
    for (const TSettingKey<TOwner>& key : table) {
        if (const auto* text = std::get_if<TTextKey<TOwner>>(&key.Type)) {
            if (text->DefaultFrom && !ini.KeyExists(key.Section, key.Name))
                owner.*text->Field = text->DefaultFrom();
            else
                owner.*text->Field = ini.ReadString(key.Section, key.Name, text->Default);
        } else if (const auto* integer = std::get_if<TIntegerKey<TOwner>>(&key.Type)) {
            owner.*integer->Field = ini.ReadInteger(key.Section, key.Name, integer->Default);
        } else if (const auto* yesNo = std::get_if<TYesNoKey<TOwner>>(&key.Type)) {
            owner.*yesNo->Field = ini.ReadBool(key.Section, key.Name, yesNo->Default);
        }
    }
}

template <class TOwner>
void SaveSettings(const TOwner& owner, const TSettingTable<TOwner>& table, const TIniFile& ini)
{
    for (const TSettingKey<TOwner>& key : table) {
        if (!key.Saved)
            continue;
        if (const auto* text = std::get_if<TTextKey<TOwner>>(&key.Type)) {
            const std::string& value = owner.*text->Field;
            ini.WriteString(key.Section, key.Name, text->ToFile ? text->ToFile(value) : value);
        } else if (const auto* integer = std::get_if<TIntegerKey<TOwner>>(&key.Type)) {
            ini.WriteInteger(key.Section, key.Name, owner.*integer->Field);
        } else if (const auto* yesNo = std::get_if<TYesNoKey<TOwner>>(&key.Type)) {
            ini.WriteBool(key.Section, key.Name, owner.*yesNo->Field);
        }
    }
}

template <class TOwner>
std::vector<TSettingReport> ReportSettings(const TOwner& owner, const TSettingTable<TOwner>& table,
                                           const TIniFile& ini)
{
    using SettingKeyDetail::IntegerText;
    std::vector<TSettingReport> lines;
    for (const TSettingKey<TOwner>& key : table) {
        TSettingReport line;
        line.Section = key.Section;
        line.Name = key.Name;
        line.FromFile = ini.KeyExists(key.Section, key.Name);
        if (const auto* text = std::get_if<TTextKey<TOwner>>(&key.Type)) {
            line.Type = "text";
            line.Value = text->Secret ? "(not shown)" : owner.*text->Field;
            line.Default = text->Secret ? "(not shown)" : text->Default;
        } else if (const auto* integer = std::get_if<TIntegerKey<TOwner>>(&key.Type)) {
            line.Type = "integer";
            line.Value = IntegerText(owner.*integer->Field);
            line.Default = IntegerText(integer->Default);
            line.InRange = integer->InRange(owner.*integer->Field);
            // A key whose file value was replaced by its default on loading
            // is reported with the value the file holds.
            if (line.FromFile) {
                const int32_t inFile = ini.ReadInteger(key.Section, key.Name, owner.*integer->Field);
                if (!integer->InRange(inFile)) {
                    line.Value = IntegerText(inFile);
                    line.InRange = false;
                }
            }
            if (integer->Min != INT32_MIN || integer->Max != INT32_MAX)
                line.Range = IntegerText(integer->Min) + ".." + IntegerText(integer->Max);
        } else if (const auto* yesNo = std::get_if<TYesNoKey<TOwner>>(&key.Type)) {
            line.Type = "yes/no";
            line.Value = owner.*yesNo->Field ? "1" : "0";
            line.Default = yesNo->Default ? "1" : "0";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}
