#include "OptionUnit.h"

#include "IniFileUnit.h"

TOption* Option = nullptr;

namespace {
const char Section[] = "DoorlockOption";
}

TOption::TOption(std::string fileName) : FileName(std::move(fileName)) {}

void TOption::LoadFromFile()
{
    TIniFile ini(FileName);
    PortName = ini.ReadString(Section, "PortName", "COM1");
    PinCode = ini.ReadString(Section, "PinCode", "");
    Sector = ini.ReadInteger(Section, "Sector", 0);
}

void TOption::SaveToFile() const
{
    TIniFile ini(FileName);
    ini.WriteString(Section, "PortName", PortName);
    ini.WriteString(Section, "PinCode", PinCode);
    ini.WriteInteger(Section, "Sector", Sector);
}
