#pragma once
// Settings of the FIAS front end: section [FiasFrontEnd] of Option.ini. The
// front end is off while Port is missing or 0.
#include <cstdint>
#include <string>
#include <vector>

#include "SettingKeyUnit.h"

class TFiasFrontEndOption {
public:
    // Every key at its default.
    explicit TFiasFrontEndOption(std::string fileName = {});
    // Reads the keys; an AliveSeconds below its least takes the least, with
    // a warning in LoadWarnings.
    void LoadFromFile();

    bool ServerMode() const;
    bool On() const { return Port != 0; }

    std::string FileName;
    std::string Mode; // "client" (connect to the hotel system's interface) or "server"
    std::string Host; // client: the interface's host; server: the hotel system's, allowed by default
    int32_t Port = 0;
    bool Lrc = false;
    bool Acknowledge = false;
    std::string CodePage; // iconv name of the hotel system's code page
    int32_t AliveSeconds = 300;
    int32_t KeyTimeoutSeconds = 10; // the answer budget until the hotel system gives its own
    std::string AuthKeyFile;
    bool Tls = false;
    std::string Certificate;
    std::string PrivateKey;
    std::string CaFile;
    std::string AllowedClients;    // server mode; empty: Host when set, else this computer only
    bool DeclareCardSerial = true; // $2 on KA
    bool DeclareKeyOptions = true; // KO on KR
    bool DeclareSuite = true;      // SI on KR
    std::vector<std::string> LoadWarnings;
};

// The keys of [FiasFrontEnd].
const TSettingTable<TFiasFrontEndOption>& FiasFrontEndKeys();

// What keeps the settings from being used, one text each naming the key and
// its fix; empty when they can be. Files are looked at (the key file's
// permissions, the TLS files' presence); home: where relative names are.
std::vector<std::string> FiasSettingsProblems(const TFiasFrontEndOption& option, const std::string& home);

// The AllowedClients in force: the key, or when it is empty Host's
// addresses, or 127.0.0.1. errors: entries that are no address or network.
std::string FiasAllowedClients(const TFiasFrontEndOption& option, std::vector<std::string>& errors);
