#include "HttpFrontEndUnit.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>

#include <cctype>
#include <ostream>
#include <thread>

#include "CardIssuerUnit.h"
#include "ClientFilterUnit.h"
#include "EncoderPoolUnit.h"
#include "FileIoUnit.h"
#include "HttpFrontEndOptionUnit.h"
#include "LogFileUnit.h"
#include "ProcessWideUnit.h"
#include "RoomKeyRequestUnit.h"
#include "RoomKeyServiceUnit.h"
#include "RoomMapUnit.h"
#include "SysOptionUnit.h"
#include "VexaV3DoorlockUnit.h"

using nlohmann::json;

namespace {

const char RoutePattern[] = R"(/fof/v1/hotels/([^/]+)/roomKeysOutbound)";
const char JsonType[] = "application/json;charset=UTF-8";
// Far above any real request (a few hundred bytes), far below what could
// tie up the server.
constexpr std::size_t MaxBodyLength = 1024 * 1024;

void Log(const std::string& text)
{
    if (LogFile)
        LogFile->WriteLine(text);
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct TProblem {
    int Status;
    const char* Title;
    const char* ErrorCode;
};

TProblem ProblemFor(int status)
{
    switch (status) {
    case 400:
        return {400, "Bad Request", "BAD_REQUEST"};
    case 401:
        return {401, "Unauthorized", "UNAUTHORIZED"};
    case 403:
        return {403, "Forbidden", "CLIENT_NOT_ALLOWED"};
    case 404:
        return {404, "Resource not found", "NOT_FOUND"};
    case 405:
        return {405, "Method not allowed", "METHOD_NOT_ALLOWED"};
    case 406:
        return {406, "Not acceptable", "NOT_ACCEPTABLE"};
    case 413:
        return {413, "Request Entity Too Large", "BODY_TOO_LARGE"};
    case 415:
        return {415, "Unsupported Media Type", "UNSUPPORTED_MEDIA_TYPE"};
    case 503:
        return {503, "Service Unavailable", "SERVICE_UNAVAILABLE"};
    default:
        return {500, "System Error", "SYSTEM_ERROR"};
    }
}

// The problem-details body of the contract's error answers; every one is logged.
void Problem(const httplib::Request& req, httplib::Response& res, int status, const std::string& detail,
             const std::string& errorPath = "")
{
    const TProblem problem = ProblemFor(status);
    json body = {{"type", "https://www.rfc-editor.org/rfc/rfc9110#status." + std::to_string(problem.Status)},
                 {"title", problem.Title},
                 {"status", problem.Status},
                 {"detail", detail},
                 {"o:errorCode", problem.ErrorCode}};
    if (!errorPath.empty())
        body["o:errorPath"] = errorPath;
    res.status = problem.Status;
    res.set_content(body.dump(), JsonType);
    Log("HTTP " + std::to_string(problem.Status) + " for " + req.method + " " + req.path + " from " +
        req.remote_addr + ": " + detail);
}

std::string DefaultDetail(int status)
{
    switch (status) {
    case 404:
        return "There is no such resource; room keys are ordered at "
               "/fof/v1/hotels/{hotelId}/roomKeysOutbound";
    case 413:
        return "The body is larger than " + std::to_string(MaxBodyLength) + " bytes";
    case 400:
        return "The request is not a valid HTTP request";
    default:
        return ProblemFor(status).Title;
    }
}

// Same length and same bytes, the bytes compared in constant time.
bool SameSecret(const std::string& given, const std::string& expected)
{
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string BearerToken(const httplib::Request& req)
{
    const std::string value = Trim(req.get_header_value("authorization"));
    if (value.size() < 7 || Lower(value.substr(0, 7)) != "bearer ")
        return {};
    return Trim(value.substr(7));
}

bool AcceptsJson(const httplib::Request& req)
{
    if (!req.has_header("accept") || Trim(req.get_header_value("accept")).empty())
        return true;
    const std::string accept = Lower(req.get_header_value("accept"));
    std::size_t start = 0;
    while (start <= accept.size()) {
        std::size_t comma = accept.find(',', start);
        if (comma == std::string::npos)
            comma = accept.size();
        const std::string range = accept.substr(start, comma - start);
        const std::string type = Trim(range.substr(0, range.find(';')));
        const bool refused =
            range.find("q=0") != std::string::npos && range.find("q=0.") == std::string::npos;
        if (!refused && (type == "*/*" || type == "application/*" || type == "application/json"))
            return true;
        start = comma + 1;
    }
    return false;
}

bool IsJsonBody(const httplib::Request& req)
{
    const std::string type = Lower(req.get_header_value("content-type"));
    const std::string media = Trim(type.substr(0, type.find(';')));
    if (media != "application/json")
        return false;
    const std::size_t charset = type.find("charset=");
    if (charset == std::string::npos)
        return true;
    std::string name = Trim(type.substr(charset + 8));
    name = name.substr(0, name.find(';'));
    return name == "utf-8" || name == "\"utf-8\"" || name == "utf8";
}

} // namespace

namespace {

struct TFrontEndState {
    explicit TFrontEndState(const std::string& iniFile) : Options(iniFile) {}

    THttpFrontEndOption Options;
    std::string Token; // empty: no bearer token is asked for
    TClientFilter Clients;
    bool Tls = false;
    TRoomMap Rooms;
    std::unique_ptr<TEncoderPool> Encoders;
    std::unique_ptr<TRoomKeyService> Service;
    std::unique_ptr<httplib::Server> Server;
    std::thread Thread;
    std::string TlsError;
};

std::string OpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool SetUpTls(SSL_CTX& ctx, const std::string& certificate, const std::string& key, std::string& why)
{
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, certificate.c_str()) != 1)
        why = "the certificate " + certificate + " cannot be used: " + OpenSslError();
    else if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        why = "the private key " + key + " cannot be used: " + OpenSslError();
    else if (SSL_CTX_check_private_key(&ctx) != 1)
        why = "the private key " + key + " does not belong to the certificate " + certificate;
    return why.empty();
}

} // namespace

struct THttpFrontEnd::TRunning : TFrontEndState {
    using TFrontEndState::TFrontEndState;
};

THttpFrontEnd::THttpFrontEnd(std::string home, const TCardIssuer& issuer)
    : home_(std::move(home)), issuer_(issuer)
{
}

THttpFrontEnd::~THttpFrontEnd()
{
    Stop();
}

uint16_t THttpFrontEnd::Port() const
{
    return running_ ? static_cast<uint16_t>(running_->Options.Port) : 0;
}

std::string THttpFrontEnd::StartMessage() const
{
    return std::string("lockgate: room keys over ") + (running_ && running_->Tls ? "HTTPS" : "HTTP") +
           " on port " + std::to_string(Port());
}

namespace {

using THandled = httplib::Server::HandlerResponse;

// Who may order keys: the peer, the application key, the bearer token.
bool Authorise(const TFrontEndState& state, const httplib::Request& req, httplib::Response& res)
{
    in_addr peer{};
    if (inet_pton(AF_INET, req.remote_addr.c_str(), &peer) != 1 ||
        !state.Clients.Allows(ntohl(peer.s_addr))) {
        Problem(req, res, 403, "The peer " + req.remote_addr + " is not in AllowedClients.");
        return false;
    }
    const std::string appKey = req.get_header_value("x-app-key");
    std::string refusal;
    if (appKey.empty())
        refusal = "The x-app-key header is missing.";
    else if (!SameSecret(appKey, state.Options.AppKey))
        refusal = "The x-app-key is not the application key this door-lock system accepts.";
    else if (!state.Token.empty() && BearerToken(req).empty())
        refusal = "The authorization header carries no bearer token.";
    else if (!state.Token.empty() && !SameSecret(BearerToken(req), state.Token))
        refusal = "The bearer token is not the one this door-lock system accepts.";
    if (refusal.empty())
        return true;
    if (!state.Token.empty())
        res.set_header("WWW-Authenticate", "Bearer realm=\"lockgate\"");
    Problem(req, res, 401, refusal);
    return false;
}

void ServeRoomKeys(TFrontEndState& state, const httplib::Request& req, httplib::Response& res)
{
    const auto received = std::chrono::steady_clock::now();
    if (!IsJsonBody(req))
        return Problem(req, res, 415, "The body must be application/json;charset=UTF-8.");
    if (!AcceptsJson(req))
        return Problem(req, res, 406, "The answer is application/json, which the Accept header refuses.");
    try {
        const std::string answer = state.Service->Handle(req.body, received);
        res.status = 201;
        res.set_header("Content-Language", "en");
        res.set_content(answer, JsonType);
    } catch (const ERoomKeyBadRequest& e) {
        Problem(req, res, 400, e.what(), e.Path);
    } catch (const ERoomKeyUnavailable& e) {
        Problem(req, res, 503, e.what());
    }
}

void Route(TFrontEndState& state, httplib::Server& server)
{
    server.set_payload_max_length(MaxBodyLength);
    // Enough threads that a busy encoder never holds up requests for another.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // An idle kept connection holds its thread, and a stop waits for it, for
    // this long: the hotel system opens a connection per key anyway.
    server.set_keep_alive_timeout(1);
    server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
        return Authorise(state, req, res) ? THandled::Unhandled : THandled::Handled;
    });
    server.Post(RoutePattern, [&state](const httplib::Request& req, httplib::Response& res) {
        ServeRoomKeys(state, req, res);
    });
    const auto notAllowed = [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Allow", "POST");
        Problem(req, res, 405, "Room keys are ordered with POST.");
    };
    server.Get(RoutePattern, notAllowed);
    server.Put(RoutePattern, notAllowed);
    server.Patch(RoutePattern, notAllowed);
    server.Delete(RoutePattern, notAllowed);
    server.Options(RoutePattern, notAllowed);
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty())
                return THandled::Unhandled;
            Problem(req, res, res.status, DefaultDetail(res.status));
            return THandled::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            Problem(req, res, 500, "The door-lock system failed: " + what);
        });
}

std::string ReadToken(const std::string& path, std::string& why)
{
    std::string bytes;
    if (!ReadWholeFile(path, bytes))
        why = "the token file " + path + " cannot be read";
    else if (Trim(bytes).empty())
        why = "the token file " + path + " is empty";
    return Trim(bytes);
}

// The settings' reason not to start, or empty.
std::string CheckSettings(TFrontEndState& state, const std::string& home)
{
    const THttpFrontEndOption& o = state.Options;
    if (o.Port < 1 || o.Port > 65535)
        return "Port " + std::to_string(o.Port) + " is not a TCP port";
    if (o.AppKey.empty())
        return "no AppKey is set in [HttpFrontEnd]: the hotel system's application key (x-app-key) is needed";
    if (o.Encoders.empty())
        return "no encoder is set up: add an [Encoder.<encoderId>] section with PortName, PinCode and Sector";
    if (!o.AllowPlainHttp && (o.Certificate.empty() || o.PrivateKey.empty()))
        return "HTTPS needs Certificate and PrivateKey in [HttpFrontEnd] (or AllowPlainHttp=1 for loopback "
               "only)";
    std::vector<std::string> errors;
    state.Clients = TClientFilter::Parse(SysOption ? SysOption->AllowedClients : std::string(), &errors);
    for (const std::string& error : errors)
        Log(error);
    std::string why;
    if (!o.TokenFile.empty())
        state.Token = ReadToken(PathInHome(home, o.TokenFile), why);
    if (why.empty()) {
        try {
            state.Rooms = TRoomMap::Load(home + "/RoomMap.csv");
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    return why;
}

std::unique_ptr<httplib::Server> MakeServer(TFrontEndState& state, const std::string& home, std::string& why)
{
    const THttpFrontEndOption& o = state.Options;
    state.Tls = !o.AllowPlainHttp;
    if (!state.Tls)
        return std::make_unique<httplib::Server>();
    const std::string certificate = PathInHome(home, o.Certificate);
    const std::string key = PathInHome(home, o.PrivateKey);
    auto server = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX& ctx) { return SetUpTls(ctx, certificate, key, state.TlsError); });
    if (!server->is_valid()) {
        why = state.TlsError.empty() ? "TLS cannot be set up: " + OpenSslError() : state.TlsError;
        return nullptr;
    }
    return server;
}

std::unique_ptr<TEncoderPool> MakeEncoders(const THttpFrontEndOption& options, const TCardIssuer& issuer)
{
    std::vector<std::string> ids;
    for (const TEncoderOption& encoder : options.Encoders)
        ids.push_back(encoder.Id);
    return std::make_unique<TEncoderPool>(ids, [&options, &issuer](const std::string& id) {
        TEncoderSettings settings;
        for (const TEncoderOption& encoder : options.Encoders)
            if (encoder.Id == id)
                settings = encoder.Settings;
        Log("Encoder " + id + " on " + settings.PortName);
        TAdapterContext context;
        context.Encoder = settings;
        context.EncoderWait = issuer.Rules().EncoderWait;
        context.Log = issuer.Log();
        context.OwnHandle = true;
        return std::make_unique<TVexaV3Doorlock>(std::move(context));
    });
}

} // namespace

THttpFrontEnd::TStart THttpFrontEnd::Start()
{
    Stop();
    why_.clear();
    auto state = std::make_unique<TRunning>(home_ + "/Option.ini");
    state->Options.LoadFromFile();
    if (state->Options.Port == 0)
        return TStart::Off;
    why_ = CheckSettings(*state, home_);
    if (why_.empty())
        state->Server = MakeServer(*state, home_, why_);
    if (why_.empty()) {
        Route(*state, *state->Server);
        // Plain HTTP is for a proxy or a test on this computer only.
        const std::string listen = SysOption ? SysOption->ListenAddress : std::string();
        const std::string host = !state->Tls ? "127.0.0.1" : listen.empty() ? "0.0.0.0" : listen;
        if (!state->Server->bind_to_port(host, state->Options.Port))
            why_ = "port " + std::to_string(state->Options.Port) + " on " + host + " cannot be bound";
    }
    if (!why_.empty()) {
        Log("The room-key front end is not started: " + why_);
        return TStart::Failed;
    }
    state->Encoders = MakeEncoders(state->Options, issuer_);
    state->Service = std::make_unique<TRoomKeyService>(state->Rooms, *state->Encoders, issuer_);
    httplib::Server& server = *state->Server;
    state->Thread = std::thread([&server] { server.listen_after_bind(); });
    // The socket already takes connections; this waits for the accepting loop.
    for (int i = 0; i < 2000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running_ = std::move(state);
    Log(StartMessage());
    return TStart::Started;
}

void THttpFrontEnd::Stop()
{
    if (!running_)
        return;
    running_->Encoders->Close();
    running_->Server->stop();
    running_->Thread.join();
    running_.reset();
}

void StartRoomKeyFrontEnd(THttpFrontEnd& frontEnd, std::ostream& out, std::ostream& err)
{
    switch (frontEnd.Start()) {
    case THttpFrontEnd::TStart::Started:
        out << frontEnd.StartMessage() << std::endl;
        break;
    case THttpFrontEnd::TStart::Failed:
        err << "lockgate: room keys over HTTP not started: " << frontEnd.Why() << std::endl;
        break;
    case THttpFrontEnd::TStart::Off:
        break;
    }
}
