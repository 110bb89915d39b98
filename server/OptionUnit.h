#pragma once
// Card-encoder settings, section [DoorlockOption] of Option.ini.
#include <cstdint>
#include <string>

class TOption {
public:
    explicit TOption(std::string fileName);
    void LoadFromFile();
    // Throws ELockgateError("Unable to write to <path>") when a key cannot be written.
    void SaveToFile() const;

    std::string FileName;
    std::string PortName = "COM1";
    std::string PinCode;
    int32_t Sector = 0;
};

// The process-wide instance; created and destroyed by start-up code only.
extern TOption* Option;
