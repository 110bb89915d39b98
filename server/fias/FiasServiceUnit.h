#pragma once
// The FIAS front end as lockgate runs it beside its other front ends: the
// [FiasFrontEnd] section, RoomMap.csv and the [Encoder.<id>] sections read
// from the home, the desk made on the card issuer with an adapter per
// encoder, and the link started and stopped. Everything is read once, at the
// start; a reload only says what would need a restart.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FiasFrontEndOptionUnit.h"
#include "HttpFrontEndOptionUnit.h"

class TCardIssuer;
class TFiasFrontEnd;
class TFiasIssuerDesk;

class TFiasService {
public:
    // home: the folder of Option.ini and RoomMap.csv; listenAddress: the
    // address server mode listens on (empty: every address); issuer: the card
    // rules, store and log of the cards (it must outlive the service).
    TFiasService(std::string home, std::string listenAddress, const TCardIssuer& issuer);
    // Stop.
    ~TFiasService();
    TFiasService(const TFiasService&) = delete;
    TFiasService& operator=(const TFiasService&) = delete;

    // Nothing when [FiasFrontEnd] has no Port. The start-up line goes to out
    // once the link is connected (client mode) or the port listens (server
    // mode), from a thread of the front end's; the reason it does not start
    // goes to err and the log. Both streams must outlive the service.
    void Start(std::ostream& out, std::ostream& err);
    // Ends the link after the cards in progress have been answered, then
    // closes the encoders' ports.
    void Stop();
    bool Running() const { return frontEnd_ != nullptr; }

    // After Option.ini was read again: one line for each key of
    // [FiasFrontEnd] and each [Encoder.<id>] section that changed since it
    // was last read, as needing a restart; also written to the log.
    std::vector<std::string> Reload();

private:
    struct TRead {
        TFiasFrontEndOption Section;
        std::vector<TEncoderOption> Encoders;
    };
    TRead ReadSettings() const;

    const std::string home_;
    const std::string listenAddress_;
    const TCardIssuer& issuer_;
    std::optional<TRead> lastRead_;
    std::unique_ptr<TFiasIssuerDesk> desk_;
    std::unique_ptr<TFiasFrontEnd> frontEnd_;
};
