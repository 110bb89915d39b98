#pragma once
// The room-key front end: the hotel system's postRoomKeysOutbound
// (POST /fof/v1/hotels/{hotelId}/roomKeysOutbound) over HTTPS, beside the
// XML front end, on the same record store, log and card rules, with cards cut
// on the encoders of the [Encoder.<encoderId>] sections. Built on Debian's
// cpp-httplib with OpenSSL, and nlohmann-json.
//
// Every request needs the configured x-app-key and, when a TokenFile is set,
// its bearer token; both are compared in constant time and never logged.
// Errors of the HTTP layer are answered with a problem-details body.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class TCardIssuer;

class THttpFrontEnd {
public:
    // home: the folder of Option.ini, RoomMap.csv, the certificate, the key
    // and the token file; issuer: the card rules, store and log of the
    // cards it makes (it must outlive the front end).
    THttpFrontEnd(std::string home, const TCardIssuer& issuer);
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
    const std::string& Why() const { return why_; }
    // "lockgate: room keys over HTTPS on port N" (HTTP when plain).
    std::string StartMessage() const;

private:
    struct TRunning;
    std::string home_;
    const TCardIssuer& issuer_;
    std::string why_;
    std::unique_ptr<TRunning> running_;
};

// Start for the programs: the start message on out once it serves, or on err
// the reason it does not start. Nothing when it is off.
void StartRoomKeyFrontEnd(THttpFrontEnd& frontEnd, std::ostream& out, std::ostream& err);
