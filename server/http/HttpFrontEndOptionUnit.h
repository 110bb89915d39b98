#pragma once
// Settings of the room-key front end over HTTPS: section [HttpFrontEnd] and
// one [Encoder.<encoderId>] section per encoder it may cut cards on.
#include <cstdint>
#include <string>
#include <vector>

#include "SettingKeyUnit.h"
#include "VexaV3DoorlockUnit.h"

struct TEncoderOption {
    std::string Id; // the encoderId the hotel system names, as the section spells it
    TEncoderSettings Settings;
};

class THttpFrontEndOption {
public:
    explicit THttpFrontEndOption(std::string fileName) : FileName(std::move(fileName)) {}
    void LoadFromFile();

    std::string FileName;
    int32_t Port = 0; // 0: the front end is off
    std::string Certificate;
    std::string PrivateKey;
    bool AllowPlainHttp = false;
    std::string AppKey;
    std::string TokenFile;
    // The {hotelId} codes served, separated by commas; any other is 404.
    std::string HotelId;
    // The peers served; empty: those of [SysOption] AllowedClients.
    std::string AllowedClients;
    int32_t MaxConnections = 256;
    int32_t MaxConnectionsPerClient = 16;
    int32_t HandshakeSeconds = 10;
    int32_t RequestSeconds = 10;
    std::vector<TEncoderOption> Encoders;

    // HotelId's codes, trimmed, empty ones left out.
    std::vector<std::string> HotelIds() const;
};

// The keys of [HttpFrontEnd]; the encoder sections are read apart, since
// their names are the hotel's encoder ids.
const TSettingTable<THttpFrontEndOption>& HttpFrontEndKeys();

// A setting's file name: as it is when absolute, else inside home.
std::string PathInHome(const std::string& home, const std::string& name);
