#pragma once
// Settings of the console in the browser and of /metrics and /healthz:
// section [Console] of Option.ini.
#include <cstdint>
#include <string>

#include "SettingKeyUnit.h"

class TConsoleOption {
public:
    explicit TConsoleOption(std::string fileName);
    void LoadFromFile();

    std::string FileName;
    int32_t Port = 0; // 0: the console is off
    std::string Certificate;
    std::string PrivateKey;
    // Plain HTTP, on 127.0.0.1 only (behind a proxy on this computer, or for a test).
    bool AllowPlainHttp = false;
    // The browsers' addresses or networks that get the pages.
    std::string AllowedClients = "127.0.0.1";
    // The monitoring's addresses or networks that get /metrics and /healthz.
    std::string MetricsAllowedClients = "127.0.0.1";
    // How many card operations the pages keep in memory.
    int32_t Recent = 1000;
    // A session ends after this long without a request.
    int32_t SessionMinutes = 30;
    int32_t MaxConnections = 64;
    int32_t MaxConnectionsPerClient = 16;
    int32_t HandshakeSeconds = 10;
    int32_t RequestSeconds = 10;
};

const TSettingTable<TConsoleOption>& ConsoleKeys();

// Why the settings cannot serve, or empty: a Port or number outside its
// key's range, HTTPS without its certificate or key.
std::string ConsoleSettingsProblem(const TConsoleOption& options);
