#pragma once
// One FIAS link on one connection, from its start to its end: the start-up
// (the server side sends LS at once; the client listens for the hotel
// system's LS and sends its own when none comes), the door-lock system's
// description (LD, one LR per record type, LA) in answer to every LS, the
// alive check when the link has been idle, LE both ways, and the key
// records handed to the workers and answered each exactly once, in order
// for one workstation and encoder.
//
// Every byte of the connection is read and written on the thread that runs
// the link; the workers hand their answers back through a mailbox, so a card
// that ends after its link has gone costs nothing but a line in the log.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FiasAuthUnit.h"
#include "FiasChannelUnit.h"

class TFiasStream;
class TFiasWorkers;
class TLogFile;

// The times of the protocol (the acknowledgement's are the channel's);
// tests make them short.
struct TFiasTimings {
    using ms = std::chrono::milliseconds;
    ms StartWait{3000};       // client: for the hotel system's LS before sending one
    ms LeaveWait{2000};       // for the peer's LE
    ms AliveInterval{300000}; // idle this long: an LS asks whether the link lives
    ms SilenceLimit{30000};   // after an LS of ours, or with bytes that cannot go out: the link is gone
    ms ConnectTimeout{5000};
    ms HandshakeTimeout{10000}; // TLS
    ms ReconnectFirst{1000};    // the waits between connection attempts, doubled up to ReconnectMost
    ms ReconnectMost{60000};
};

struct TFiasLinkSettings {
    bool ServerRole = false; // lockgate accepted the connection
    TFiasChannel::TSettings Channel;
    std::string Version = "1.0"; // V# of LD, at most 10 characters
    bool DeclareCardSerial = true;
    bool DeclareKeyOptions = true;
    bool DeclareSuite = true;
    std::optional<TFiasAuthKey> AuthKey;         // CG in LD when set
    std::chrono::milliseconds KeyTimeout{10000}; // the answer budget until LC gives one
    TFiasTimings Timings;
};

// The door-lock system's description: LD, the LRs, LA. stamp: the 12 digits
// CG encrypts (with an AuthKey).
std::vector<TFiasRecord> FiasDescription(const TFiasLinkSettings& settings, TDateTime now,
                                         const std::string& stamp);

class TFiasLink {
public:
    enum class TEnd {
        Stopped,    // Stop was asked
        PeerLeft,   // the hotel system sent LE
        PeerClosed, // the connection ended
        Silent,     // no answer to an LS of ours, or no byte could be written
        Failed      // the connection failed; Why() says how
    };

    TFiasLink(TFiasStream& stream, const TFiasLinkSettings& settings, TFiasWorkers& workers, TLogFile* log);
    ~TFiasLink();
    TFiasLink(const TFiasLink&) = delete;
    TFiasLink& operator=(const TFiasLink&) = delete;

    TEnd Run();
    // From any thread: Run ends soon; with leave, after an LE of ours and
    // the peer's (or the leave wait).
    void Stop(bool leave);
    const std::string& Why() const { return why_; }

private:
    struct TState;
    std::unique_ptr<TState> state_;
    std::string why_;
};

// "stopped", "LE from the hotel system", ...
std::string FiasLinkEndText(TFiasLink::TEnd end);
