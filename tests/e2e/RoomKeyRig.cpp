/*
 * Runs a lockgate process in a test's home folder and checks what it answers over HTTP. HttpServer
 * writes the room map, token and options, then starts the process on free ports, again on new ones
 * if a port was taken; Post sends a request to it, and ExpectValid and ExpectProblem pass the
 * answer's body to a Python validator. The ServerHome must outlive the server, which keeps only a
 * reference to it. With TLS on, cert.pem and key.pem must already be in that folder, which
 * MakeCertificate sees to.
 */
#include "RoomKeyRig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

namespace e2e {

namespace {

// The server's clock in UTC+03:00, so that the stay's own offsets are seen
// to be turned into local time.
const std::vector<std::string> kEnvironment = {"LC_ALL=C.UTF-8", "TZ=<+03>-3"};

// rfind from position 0 can match only at the start, so the rest of a long line is not searched.
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Puts the bodies into answer0.json, answer1.json and so on, and gives the validator the schema
// followed by all these paths. Each call starts again at answer0.json. The bodies and the
// validator's output are shown only when its status is not 0.
void ExpectSchema(const ServerHome& home, const std::vector<HttpAnswer>& answers, const char* schema)
{
    std::vector<std::string> args = {VALIDATE_JSON_SCRIPT, schema};
    std::string bodies;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        args.push_back(home.Path("answer" + std::to_string(i) + ".json"));
        WriteFile(args.back(), answers[i].body);
        bodies += args.back() + ": " + answers[i].body + "\n";
    }
    std::vector<std::string> out;
    const int status = RunToEnd(PYTHON3_BIN, args, home, &out);
    std::string report;
    for (const std::string& line : out)
        report += line + "\n";
    EXPECT_EQ(status, 0) << bodies << report;
}

} // namespace

void MakeCertificate(const ServerHome& home)
{
    // -nodes leaves the key unencrypted, so loading it needs no passphrase. The IP entry in
    // subjectAltName is there because clients connect by address, which a host name entry would
    // not match.
    const int status =
        RunToEnd("/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                  home.Path("key.pem"), "-out", home.Path("cert.pem")},
                 home);
    if (status != 0)
        throw std::runtime_error("openssl req " + DescribeStatus(status) + ": " +
                                 ReadFile(home.Path("tools.stderr")));
}

HttpServer::HttpServer(const ServerHome& home, const HttpConfig& config) : home_(home), tls_(config.tls)
{
    RunToEnd(LockgateProgram(), {"--create-database", "--home", home.Dir().string()}, home);
    // Body's default room, 101, is the first row here: building 1, floor 2, room 3.
    WriteFile(home.Path("RoomMap.csv"), "roomId,building,floor,room\n101,1,2,3\n102,1,2,4\n# suite\n"
                                        "S7,0,01,01\n");
    WriteFile(home.Path("token.txt"), std::string(kToken) + "\n");
    ::chmod(home.Path("token.txt").c_str(), config.tokenMode);
    ::chmod(home.Path("key.pem").c_str(), config.keyMode);
    // Up to five tries, all the work being in the condition. Started picks new ports each time, so
    // losing a port to another process costs one try.
    for (int attempt = 0; attempt < 5 && !Started(config); ++attempt) {
    }
    // Started also answers true when the server exited for a reason that new ports would not cure,
    // so the end of the loop alone does not prove a running server.
    if (!process_ || !process_->Running())
        throw std::runtime_error("lockgate did not start: " + ReadFile(home.Path("lockgate.stderr")));
}

HttpServer::~HttpServer()
{
    if (!process_)
        return;
    const int status = process_->Stop(30s);
    // Reported as a test failure, not thrown: an exception leaving a destructor would end the
    // whole test program.
    if (DescribeStatus(status) != "exited with 0")
        ADD_FAILURE() << "lockgate " << DescribeStatus(status) << ": "
                      << ReadFile(home_.Path("lockgate.stderr"));
}

ConnectOptions HttpServer::Client(const std::string& source) const
{
    ConnectOptions options;
    options.tls = tls_;
    // A self-signed certificate is its own issuer, so the client gets it as the CA file.
    options.caFile = home_.Path("cert.pem");
    options.source = source;
    return options;
}

// An empty allowedClients, appKey or hotelId leaves its key out instead of writing an empty value.
// The ports must have been chosen before this runs.
void HttpServer::WriteOptions(const HttpConfig& config)
{
    IniFile ini;
    ini.Set("SysOption", "DoorlockPortNo", std::to_string(xmlPort_));
    if (!config.allowedClients.empty())
        ini.Set("SysOption", "AllowedClients", config.allowedClients);
    ini.Set("DoorlockOption", "PortName", config.encoderA);
    ini.Set("DoorlockOption", "PinCode", kInfoCode);
    ini.Set("DoorlockOption", "Sector", std::to_string(kGuestSector));
    ini.Set("DoorlockOption", "UseNativeDoorlockDb", "1");
    ini.Set("DoorlockOption", "SaveDoorlockRecord", "1");
    ini.Set("DoorlockOption", "DelayMinutes2", "30");
    ini.Set("HttpFrontEnd", "Port", std::to_string(httpPort_));
    ini.Set("HttpFrontEnd", "AllowPlainHttp", config.allowPlainHttp ? "1" : "0");
    if (config.tls) {
        // The certificate is given as a bare file name and the key by its full path, so a start
        // with TLS needs both forms to work.
        ini.Set("HttpFrontEnd", "Certificate", "cert.pem");
        ini.Set("HttpFrontEnd", "PrivateKey", home_.Path("key.pem"));
    }
    if (!config.appKey.empty())
        ini.Set("HttpFrontEnd", "AppKey", config.appKey);
    if (config.withToken)
        ini.Set("HttpFrontEnd", "TokenFile", "token.txt");
    if (!config.hotelId.empty())
        ini.Set("HttpFrontEnd", "HotelId", config.hotelId);
    for (const auto& [key, value] : config.frontEnd)
        ini.Set("HttpFrontEnd", key, value);
    for (const auto& [key, value] : config.console)
        ini.Set("Console", key, value);
    for (const auto& [key, value] : config.sysOptions)
        ini.Set("SysOption", key, value);
    // Encoder A's link appears a second time here, after DoorlockOption above, so both front ends
    // drive the same encoder.
    for (const auto& [id, link] : {std::pair{"ENC-A", config.encoderA}, std::pair{"ENC-B", config.encoderB}})
        if (!link.empty()) {
            ini.Set(std::string("Encoder.") + id, "PortName", link);
            ini.Set(std::string("Encoder.") + id, "PinCode", kInfoCode);
            ini.Set(std::string("Encoder.") + id, "Sector", std::to_string(kGuestSector));
        }
    ini.Write(home_.Path("Option.ini"));
}

// One try on ports found free; false when another process took one first.
bool HttpServer::Started(const HttpConfig& config)
{
    xmlPort_ = FreePort();
    httpPort_ = FreePort();
    WriteOptions(config);
    process_ = std::make_unique<ChildProcess>(
        LockgateProgram(), std::vector<std::string>{"--headless", "--home", home_.Dir().string()},
        home_.Path("lockgate.stderr"), kEnvironment);
    const bool listening =
        process_->WaitForLine([](const auto& l) { return StartsWith(l, "lockgate: listening on port"); }, 20s)
            .has_value();
    // True here means "do not try again": the process exited and its stderr shows no failed bind.
    // A taken port, or a process that has not exited within the second, gives false and another
    // try.
    if (!listening)
        return process_->WaitExit(1s) &&
               ReadFile(home_.Path("lockgate.stderr")).find("Could not bind") == std::string::npos;
    // Waiting for the room-key line would only use up its 20 seconds when that front end is meant
    // to stay down.
    if (!config.frontEndStarts)
        return true;
    const std::string ready = "lockgate: room keys over " + std::string(config.tls ? "HTTPS" : "HTTP") +
                              " on port " + std::to_string(httpPort_);
    if (process_->WaitForLine([&](const auto& l) { return l == ready; }, 20s))
        return true;
    // Stopped before the next try, which would otherwise start a second server in the same folder
    // while this one still runs.
    process_->Stop();
    return false;
}

// Fits a server with HttpConfig's default appKey and the token from token.txt; a config with
// another key needs its own headers.
Headers Authorised()
{
    return {{"x-app-key", kAppKey}, {"authorization", std::string("Bearer ") + kToken}};
}

HttpAnswer Post(const HttpServer& server, const std::string& body, const Headers& headers,
                const std::string& contentType, const std::string& target)
{
    return Exchange(server.HttpPort(), server.Client(),
                    RequestBytes("POST", target, headers, body, contentType));
}

nlohmann::json Body(const std::string& keyType, const std::string& encoderId, const std::string& roomId,
                    const Stay& stay)
{
    using namespace std::chrono_literals;
    // With a check-in at 14:00 the request time is 13:55+01:00, and the start, 14:00+01:00, is
    // 16:00 on the server's UTC+03:00 clock.
    return {{"keyType", keyType},
            {"encoderId", encoderId},
            {"encoderTerminal", "FrontDesk-1"},
            {"roomKeyType", "HardKey"},
            {"keyUserType", "Guest"},
            {"keyRequestTime", (stay.checkIn - 5min).Contract("+01:00")},
            {"roomId", roomId},
            {"keyValidityStart", stay.checkIn.Contract("+01:00")},
            {"keyValidityEnd", stay.checkOut.Contract("+01:00")},
            {"noOfKeys", 1},
            {"reservationIdList", {{{"id", "RSV-4711"}, {"type", "Reservation"}}}}};
}

unsigned SimRequests(EncoderSim& sim)
{
    const std::string status = sim.Command("status");
    const auto at = status.find("requests=");
    // "requests=" has 9 characters, and stoul stops at the first character after the digits:
    // "requests=12 x" gives 12. A status without the field counts as 0.
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(status.substr(at + 9)));
}

void ExpectValid(const ServerHome& home, const HttpAnswer& answer)
{
    // ASSERT leaves here on a wrong status, so an error body is not also reported as breaking the
    // room-key schema.
    ASSERT_EQ(answer.status, 201) << answer.body;
    ExpectSchema(home, {answer}, ROOM_KEYS_SCHEMA);
}

void ExpectValid(const ServerHome& home, const std::vector<HttpAnswer>& answers)
{
    // EXPECT goes on after a wrong status, so every answer is checked and the validator still
    // runs.
    for (const HttpAnswer& answer : answers)
        EXPECT_EQ(answer.status, 201) << answer.body;
    ExpectSchema(home, answers, ROOM_KEYS_SCHEMA);
}

void ExpectProblem(const ServerHome& home, const HttpAnswer& answer, int status)
{
    EXPECT_EQ(answer.status, status) << answer.body;
    // value() below throws on JSON that is not an object, so the test has to leave first. A
    // missing status member then reads as 0 and fails the comparison.
    ASSERT_TRUE(answer.document.is_object()) << answer.body;
    EXPECT_EQ(answer.document.value("status", 0), status);
    ExpectSchema(home, {answer}, PROBLEM_DETAILS_SCHEMA);
}

} // namespace e2e
