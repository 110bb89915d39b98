#pragma once
// The FIAS front end: the record protocol over one long-lived TCP link (in
// TLS when set up) by which on-premise hotel systems order key cards. In
// client mode lockgate connects to the hotel system's interface and
// reconnects, waiting longer each time, whenever the link drops; in server
// mode it accepts one connection of the hotel system at a time, a new one
// replacing the old. Key requests go to the desk on a worker per encoder.
//
// Everything it uses is given to it: the settings as values, the log writer
// and the desk by reference; it reads no process-wide instance.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "FiasFrontEndOptionUnit.h"
#include "FiasLinkUnit.h"

class TFiasKeyDesk;
class TLogFile;

struct TFiasFrontEndSettings {
    TFiasFrontEndOption Section; // [FiasFrontEnd] as read
    std::string Home;           // relative file names are in it
    std::string ListenAddress;  // server mode: the address to listen on (empty: every address)
    TFiasLinkSettings Link;     // made from Section by FiasFrontEndSettings; its times may be changed after
    // Called once with StartMessage(), on a thread of the front end's, when
    // the link first connects (client mode) or the port listens (server mode).
    std::function<void(const std::string&)> Started;
};

// The settings that option asks for. version: V# of the description.
TFiasFrontEndSettings FiasFrontEndSettings(const TFiasFrontEndOption& option, const std::string& home,
                                           const std::string& listenAddress, const std::string& version);

class TFiasFrontEnd {
public:
    TFiasFrontEnd(TFiasFrontEndSettings settings, TLogFile* log, TFiasKeyDesk& desk);
    // Stop.
    ~TFiasFrontEnd();
    TFiasFrontEnd(const TFiasFrontEnd&) = delete;
    TFiasFrontEnd& operator=(const TFiasFrontEnd&) = delete;

    enum class TStart { Off, Started, Failed };
    // Off: no Port is set. Failed: the reason is in Why() and in the log;
    // nothing is left running.
    TStart Start();
    // Ends the link with LE, lets the cards in progress finish (their answers
    // go out while the link lasts) and waits for every thread.
    void Stop();

    const std::string& Why() const { return why_; }
    // "lockgate: FIAS key link to HOST:PORT" or "lockgate: FIAS key link on port N".
    std::string StartMessage() const;

private:
    struct TRunning;
    TFiasFrontEndSettings settings_;
    TLogFile* log_;
    TFiasKeyDesk& desk_;
    std::string why_;
    std::unique_ptr<TRunning> running_;
};

// Start for the programs: on err the reason it does not start; nothing when
// it is off. The start-up line comes through settings' Started.
void StartFiasFrontEnd(TFiasFrontEnd& frontEnd, std::ostream& err);
