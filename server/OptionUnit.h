#pragma once
// Card-encoder settings, section [DoorlockOption] of Option.ini.
#include <cstdint>
#include <string>

#include "SettingKeyUnit.h"

class TOption {
public:
    explicit TOption(std::string fileName);
    void LoadFromFile();
    // Throws ELockgateError("Unable to write to <path>") when a key cannot be written.
    void SaveToFile() const;

    std::string FileName;
    // Keys, defaults and types: OptionKeys(); a new instance holds the defaults.
    std::string PortName{};
    std::string PinCode{};
    int32_t Sector{};
};

// The keys of [DoorlockOption] that TOption holds, in the order in which
// they are read and written.
const TSettingTable<TOption>& OptionKeys();
