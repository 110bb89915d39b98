/*
 * Binds the three keys of the card-encoder section to TOption's fields through one table, so that
 * the defaults, a load and a save go by the same list and a new key is added in one place.
 */
#include "OptionUnit.h"

#include "IniFileUnit.h"

namespace {
const char Door[] = "DoorlockOption";

TSettingTable<TOption> MakeTable()
{
    using T = TOption;
    return {
        Text(Door, "PortName", &T::PortName, "COM1"),
        Text(Door, "PinCode", &T::PinCode, ""),
        Integer(Door, "Sector", &T::Sector, 0),
    };
}
} // namespace

const TSettingTable<TOption>& OptionKeys()
{
    static const TSettingTable<TOption> table = MakeTable();
    return table;
}

TOption::TOption(std::string fileName) : FileName(std::move(fileName))
{
    ApplySettingDefaults(*this, OptionKeys());
}

void TOption::LoadFromFile()
{
    LoadSettings(*this, OptionKeys(), TIniFile(FileName));
}

void TOption::SaveToFile() const
{
    SaveSettings(*this, OptionKeys(), TIniFile(FileName));
}
