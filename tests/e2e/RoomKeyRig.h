#pragma once
// What the room-key tests share: lockgate --headless with the XML front end
// on encoder A and the room-key front end on the encoders given, a
// certificate the test made, the hotel system's body and credentials, and
// the checks of every answer against the contract's schemas.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "E2eServer.h"
#include "HttpsClient.h"
#include "TestStay.h"

namespace e2e {

inline constexpr const char* kAppKey = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline constexpr const char* kToken = "tK9-secret-bearer-0042";
inline constexpr const char* kHotel = "HOTEL1";
inline constexpr const char* kPath = "/fof/v1/hotels/HOTEL1/roomKeysOutbound";

// A self-signed certificate for 127.0.0.1 in home (cert.pem, key.pem), made
// with the openssl tool.
void MakeCertificate(const ServerHome& home);

struct HttpConfig {
    bool tls = true;
    bool allowPlainHttp = false;
    std::string appKey = kAppKey;
    bool withToken = true;
    std::string hotelId = kHotel;
    std::string encoderA, encoderB; // links of ENC-A and ENC-B; empty: no section
    std::string allowedClients;     // [SysOption]'s
    // Further [HttpFrontEnd] keys.
    std::vector<std::pair<std::string, std::string>> frontEnd;
    // [Console] keys; no section when empty.
    std::vector<std::pair<std::string, std::string>> console;
    // Further [SysOption] keys.
    std::vector<std::pair<std::string, std::string>> sysOptions;
    // False: the front end is meant not to start (the XML front end does).
    bool frontEndStarts = true;
    // The modes token.txt and key.pem get before the start.
    unsigned tokenMode = 0600, keyMode = 0600;
};

class HttpServer {
public:
    // Writes RoomMap.csv, token.txt (mode 0600) and Option.ini, starts
    // lockgate --headless and waits until both front ends serve.
    HttpServer(const ServerHome& home, const HttpConfig& config);
    // Stops lockgate; fails the test unless it ended with status 0.
    ~HttpServer();

    uint16_t HttpPort() const { return httpPort_; }
    uint16_t XmlPort() const { return xmlPort_; }
    ChildProcess& Process() { return *process_; }
    // The options of a connection to the front end as the hotel system
    // makes one; from another loopback address when source is given.
    ConnectOptions Client(const std::string& source = "") const;

private:
    void WriteOptions(const HttpConfig& config);
    bool Started(const HttpConfig& config);

    const ServerHome& home_;
    bool tls_ = true;
    uint16_t xmlPort_ = 0, httpPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

Headers Authorised();

// One POST on a connection of its own.
HttpAnswer Post(const HttpServer& server, const std::string& body, const Headers& headers = Authorised(),
                const std::string& contentType = "application/json;charset=UTF-8",
                const std::string& target = kPath);

// A body as the hotel system sends it, with the stay's dates and times in
// UTC+01:00, asked for five minutes before its check-in.
nlohmann::json Body(const std::string& keyType, const std::string& encoderId = "ENC-A",
                    const std::string& roomId = "101", const Stay& stay = TheStay());

// Requests the simulator has answered so far.
unsigned SimRequests(EncoderSim& sim);

// A 201 answer valid against the contract's roomKeysOutboundDetails schema.
void ExpectValid(const ServerHome& home, const HttpAnswer& answer);
// The same for several, in one run of the validator.
void ExpectValid(const ServerHome& home, const std::vector<HttpAnswer>& answers);
// An answer of this status with a body valid against the problem-details schema.
void ExpectProblem(const ServerHome& home, const HttpAnswer& answer, int status);

} // namespace e2e
