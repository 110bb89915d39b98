#pragma once
// The room-key front end: the hotel system's postRoomKeysOutbound
// (POST /fof/v1/hotels/{hotelId}/roomKeysOutbound) over HTTPS, beside the
// XML front end, on the same record store, log and card rules, with cards cut
// on the encoders of the [Encoder.<encoderId>] sections. Served by
// THttpsServer (Boost.Beast's parser, asio, OpenSSL), with nlohmann-json.
//
// Every request needs the configured x-app-key and, when a TokenFile is set,
// its bearer token; both are compared in constant time and never logged.
// Until a request has passed them, the log gets the peer and the refusal
// only, at most once a second; after, what it quotes from the request is
// escaped. Errors of the HTTP layer are answered with a problem-details body.
// The card work runs on threads of the front end's own, never on the
// network's.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class TCardIssuer;
class TSysOption;

// What the front end takes from the rest of the server.
struct THttpFrontEndContext {
    // The card rules, record store and log of the cards it makes, and the
    // longest wait for an encoder; it must outlive the front end.
    const TCardIssuer* Issuer = nullptr;
    std::string ListenAddress;  // the address to bind; empty: every local IPv4 address
    std::string AllowedClients; // the peers served when [HttpFrontEnd] names none; empty: all
};
// The context from the server's [SysOption] settings and card issuer.
THttpFrontEndContext HttpFrontEndContextOf(const TSysOption& options, const TCardIssuer& issuer);

class THttpFrontEnd {
public:
    // home: the folder of Option.ini, RoomMap.csv, the certificate, the key
    // and the token file.
    THttpFrontEnd(std::string home, THttpFrontEndContext context);
    // Stops the front end when it runs.
    ~THttpFrontEnd();
    THttpFrontEnd(const THttpFrontEnd&) = delete;
    THttpFrontEnd& operator=(const THttpFrontEnd&) = delete;

    enum class TStart { Off, Started, Failed };
    // Reads the settings and starts serving. Off: no Port is set. Failed: the
    // reason is in Why() and in the log; nothing is left running.
    TStart Start();
    // Drops requests still waiting for an encoder (503), lets the cards in
    // progress finish and answer, closes the encoders' ports.
    void Stop();

    uint16_t Port() const;
    // While it serves (between Start and Stop, on any thread that does not
    // race them): its open connections and those refused in the last hour.
    bool Serving() const { return running_ != nullptr; }
    std::size_t OpenConnections() const;
    long RefusedLastHour() const;
    const std::string& Why() const { return why_; }
    // "lockgate: room keys over HTTPS on port N" (HTTP when plain).
    std::string StartMessage() const;

private:
    struct TRunning;
    std::string home_;
    THttpFrontEndContext context_;
    std::string why_;
    std::unique_ptr<TRunning> running_;
};

// Start for the programs: the start message on out once it serves, or on err
// the reason it does not start. Nothing when it is off.
void StartRoomKeyFrontEnd(THttpFrontEnd& frontEnd, std::ostream& out, std::ostream& err);
