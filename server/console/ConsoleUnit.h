#pragma once
// The console in the browser, /metrics and /healthz: [Console] of
// Option.ini, served on a port of its own by the same event-driven HTTPS
// server as the room-key front end (TLS with its certificate and key, or
// plain HTTP on 127.0.0.1 only).
//
//   /signin, /signout  the administrator password (the stored hash the
//                      windows check); a session cookie, a pause after
//                      failed attempts
//   /status, /operations, /records (and /records.csv), /graphs
//                      the pages, for a signed-in session from
//                      [Console] AllowedClients only
//   /metrics, /healthz without sign-in, for [Console] MetricsAllowedClients
//
// Pages from the journal are made on the network thread (they only copy
// from memory); the record store's searches and the password's hash run on
// threads of the console's own, so a slow store or a flood of sign-ins never
// holds up another request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "ConsolePagesUnit.h"

class TCardJournal;
class TDoorlockRecordManager;
class TLogFile;

struct TConsoleContext {
    std::string Home;          // the folder of Option.ini, the certificate and the key
    std::string ListenAddress; // empty: every local IPv4 address
    TCardJournal* Journal = nullptr;
    TDoorlockRecordManager* Store = nullptr; // null: none
    TLogFile* Log = nullptr;
    std::string Version;
    // The other front ends as they stand now (any thread).
    std::function<std::vector<TFrontEndStatus>()> FrontEnds;
    // The start-up problems still open (any thread).
    std::function<std::vector<std::string>()> Problems;
    // The administrator password as stored now (hash, or clear text from an
    // older file); by default the one in Option.ini.
    std::function<std::string()> StoredPassword;
    // How often the store is asked whether it answers.
    std::chrono::milliseconds StoreInterval{2000};
};

class TConsole {
public:
    explicit TConsole(TConsoleContext context);
    ~TConsole();
    TConsole(const TConsole&) = delete;
    TConsole& operator=(const TConsole&) = delete;

    enum class TStart { Off, Started, Failed };
    // Reads [Console] and serves. Off: no Port. Failed: the reason is in
    // Why() and in the log.
    TStart Start();
    void Stop();

    uint16_t Port() const;
    const std::string& Why() const { return why_; }
    // "lockgate: console over HTTPS on port N" (HTTP when plain).
    std::string StartMessage() const;

    struct TRunning;

private:
    TConsoleContext context_;
    std::string why_;
    std::unique_ptr<TRunning> running_;
};

// For the programs: the start message on out, or the reason on err.
void StartConsole(TConsole& console, std::ostream& out, std::ostream& err);
