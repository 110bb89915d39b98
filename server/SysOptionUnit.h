#pragma once
// System settings: listener ports, administrator password, log switch and
// the door-lock behaviour, sections [SysOption] and [DoorlockOption].
#include <cstdint>
#include <string>
#include <vector>

#include "SettingKeyUnit.h"

class TSysOption {
public:
    explicit TSysOption(std::string fileName);
    void LoadFromFile();
    // Throws ELockgateError("Unable to write to <path>") when a key cannot be written.
    void SaveToFile() const;

    // Keys, defaults and types: SysOptionKeys(); a new instance holds the defaults.
    int32_t DoorlockPortNo{};
    int32_t HandPortNo{};
    bool UseNativeDoorlockDb{};
    bool SaveDoorlockRecord{};
    int32_t PolicePortNo{};
    int32_t MemberPortNo{};
    int32_t ScanPortNo{};
    std::string FileName;
    std::string Password; // Argon2id hash string, or clear text from an older file
    int32_t DelayMinutes{};
    int32_t DelayMinutes2{};
    bool WriteLog{};
    bool AutoReadDoorCard{};
    std::string PmsServer;
    int32_t PmsServerPort{};
    // The listener's address (empty: every local IPv4 address), the peers it
    // serves (empty: all), its caps of open connections in all and from one
    // peer address, and the time a request may take to arrive whole.
    std::string ListenAddress;
    std::string AllowedClients;
    int32_t MaxConnections{};
    int32_t MaxConnectionsPerClient{};
    int32_t RequestSeconds{};
    // How long a request waits for the encoder, in seconds, while other
    // cards are being made, before it is answered as a failure.
    int32_t EncoderWaitSeconds{};
    // How many days of log files are kept: the folder writer deletes the
    // day files older than that, today's counting as the first. 0 keeps
    // every file.
    int32_t LogKeepDays{};

    // What loading found wrong with the file (a value outside its key's
    // range, which was replaced by the default), one text per key; start-up
    // writes them to the log once it has one.
    std::vector<std::string> LoadWarnings;
};

// The keys of [SysOption] and [DoorlockOption] that TSysOption holds, in the
// order in which they are read and written.
const TSettingTable<TSysOption>& SysOptionKeys();
