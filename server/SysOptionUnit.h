#pragma once
// System settings: listener ports, administrator password, log switch and
// the door-lock behaviour, sections [SysOption] and [DoorlockOption].
#include <cstdint>
#include <string>

class TSysOption {
public:
    explicit TSysOption(std::string fileName);
    void LoadFromFile();
    // Throws ELockgateError("Unable to write to <path>") when a key cannot be written.
    void SaveToFile() const;

    int32_t DoorlockPortNo = 8886;
    int32_t HandPortNo = 8886;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    int32_t PolicePortNo = 8885;
    int32_t MemberPortNo = 8883;
    int32_t ScanPortNo = 8881;
    std::string FileName;
    std::string Password; // Argon2id hash string, or clear text from an older file
    int32_t DelayMinutes = 0;
    int32_t DelayMinutes2 = 0;
    bool WriteLog = true;
    bool AutoReadDoorCard = false;
    std::string PmsServer = "127.0.0.1";
    int32_t PmsServerPort = 9873;
    // The listener's address (empty: every local IPv4 address), the peers it
    // serves (empty: all) and its cap of open connections.
    std::string ListenAddress;
    std::string AllowedClients;
    int32_t MaxConnections = 256;
};

// The process-wide instance; created and destroyed by start-up code only.
extern TSysOption* SysOption;
