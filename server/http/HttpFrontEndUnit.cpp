/*
 * Turns room-key POST requests into card jobs and their outcomes into JSON answers. Start reads
 * and checks the settings, then builds encoders, service, workers and server inside one state
 * object, which becomes running_ only once the server listens. For each request, Admit runs on a
 * network thread before the body is read, Serve queues the request, and Issue does the card work
 * on a worker thread and answers through the server's callback. Routes and jobs refer to the state
 * by plain reference, so Stop ends the server and the workers before it frees the state.
 */
#include "HttpFrontEndUnit.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>

#include "CardIssuerUnit.h"
#include "ClientFilterUnit.h"
#include "EncoderPoolUnit.h"
#include "HttpFrontEndOptionUnit.h"
#include "HttpsServerUnit.h"
#include "JobWorkersUnit.h"
#include "LogFileUnit.h"
#include "LogTextUnit.h"
#include "PlainTextUnit.h"
#include "RoomKeyCredentialsUnit.h"
#include "RoomKeyRequestUnit.h"
#include "RoomKeyServiceUnit.h"
#include "RoomMapUnit.h"
#include "SysOptionUnit.h"
#include "TlsFilesUnit.h"
#include "TokenFileUnit.h"
#include "Utf8Unit.h"
#include "VexaV3DoorlockUnit.h"

using nlohmann::json;

namespace {

// Admit reads PathParameters.at(0), which relies on the one placeholder here: the server stores
// one parameter for each braced segment before it calls Admit. Without the placeholder, at(0)
// would throw.
const char RoutePattern[] = "/fof/v1/hotels/{hotelId}/roomKeysOutbound";
const char JsonType[] = "application/json;charset=UTF-8";
// Far above any real request (a few hundred bytes), far below what could
// tie up the server.
constexpr std::size_t MaxBodyLength = 1024 * 1024;
// What the log quotes of a request: enough to tell requests apart.
constexpr std::size_t LoggedTargetLength = 300;
constexpr std::size_t LoggedRequestIdLength = 128;
// A stop waits this long for the cards in progress to be answered: the
// service answers within its budget.
constexpr auto StopGrace = TRoomKeyService::AnswerBudget + std::chrono::seconds(3);
// Requests waiting for a thread of the front end beyond this are 503.
constexpr std::size_t MaxQueuedRequests = 256;

using TLog = std::function<void(TLogLevel, const std::string&)>;

std::string Lower(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, and bytes above 127 are negative where char is signed.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct TProblem {
    int Status;
    const char* Title;
    const char* ErrorCode;
};

// A status without a row here falls back to 500, and Problem answers with the row's Status, not
// the one it was asked for. Problem(418, ...) would therefore send HTTP 500 with SYSTEM_ERROR, so
// a new status needs its row first.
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
    case 414:
        return {414, "URI Too Long", "URI_TOO_LONG"};
    case 415:
        return {415, "Unsupported Media Type", "UNSUPPORTED_MEDIA_TYPE"};
    case 431:
        return {431, "Request Header Fields Too Large", "HEADERS_TOO_LARGE"};
    case 501:
        return {501, "Not Implemented", "NOT_IMPLEMENTED"};
    case 503:
        return {503, "Service Unavailable", "SERVICE_UNAVAILABLE"};
    case 505:
        return {505, "HTTP Version Not Supported", "HTTP_VERSION_NOT_SUPPORTED"};
    default:
        return {500, "System Error", "SYSTEM_ERROR"};
    }
}

// The problem-details body of the contract's error answers. What the detail
// quotes from the request is escaped.
THttpResponse Problem(int status, const std::string& detail, const std::string& errorPath = "")
{
    const TProblem problem = ProblemFor(status);
    json body = {{"type", "https://www.rfc-editor.org/rfc/rfc9110#status." + std::to_string(problem.Status)},
                 {"title", problem.Title},
                 {"status", problem.Status},
                 {"detail", EscapeControls(detail)},
                 {"o:errorCode", problem.ErrorCode}};
    // The member is left out rather than sent empty. Only the ERoomKeyBadRequest branch of Issue
    // passes a path.
    if (!errorPath.empty())
        body["o:errorPath"] = EscapeControls(errorPath);
    THttpResponse response;
    response.Status = problem.Status;
    response.ContentType = JsonType;
    response.Body = body.dump();
    return response;
}

// A qvalue of zero ("0", "0.0", "0.000") says "not acceptable".
bool IsZeroQuality(const std::string& parameters)
{
    // Expects the text from the first semicolon on. For ";charset=x;q=0.0" the first round skips
    // "charset=x", the second finds the value "0.0", which holds nothing but zeros and dots, so
    // the result is true. "q=0.5" gives false, and so does a range without a q. The first q
    // decides.
    std::size_t at = 0;
    while ((at = parameters.find(';', at)) != std::string::npos) {
        // After the last semicolon find returns npos, and substr cuts the huge length that results
        // to the end of the text.
        const std::string parameter =
            TrimmedLine(parameters.substr(at + 1, parameters.find(';', at + 1) - at - 1));
        ++at;
        if (parameter.size() < 2 || parameter.compare(0, 2, "q=") != 0)
            continue;
        const std::string value = parameter.substr(2);
        return !value.empty() && value[0] == '0' && value.find_first_not_of("0.", 1) == std::string::npos;
    }
    return false;
}

// The most specific media range that covers application/json decides.
bool AcceptsJson(const THttpRequest& request)
{
    const std::string accept = Lower(request.Header("accept"));
    // A missing header and a blank one both come out empty here, and both mean that any type will
    // do.
    if (TrimmedLine(accept).empty())
        return true;
    int best = 0; // 1 */*, 2 application/*, 3 application/json
    bool acceptable = false;
    std::size_t start = 0;
    while (start <= accept.size()) {
        std::size_t comma = accept.find(',', start);
        if (comma == std::string::npos)
            comma = accept.size();
        const std::string range = accept.substr(start, comma - start);
        // std::min turns npos into the length of the range, so that the later substr(semicolon)
        // yields an empty text instead of throwing.
        const std::size_t semicolon = std::min(range.find(';'), range.size());
        const std::string type = TrimmedLine(range.substr(0, semicolon));
        const int rank = type == "application/json" ? 3 : type == "application/*" ? 2 : type == "*/*" ? 1 : 0;
        if (rank > best) {
            best = rank;
            acceptable = !IsZeroQuality(range.substr(semicolon));
        }
        start = comma + 1;
    }
    return acceptable;
}

// A charset is optional, but one that is given must be UTF-8: "application/json" passes,
// "application/json;charset=iso-8859-1" does not and gets a 415 from Admit. The header is lowered
// first, so the comparisons ignore case.
bool IsJsonBody(const THttpRequest& request)
{
    const std::string type = Lower(request.Header("content-type"));
    const std::string media = TrimmedLine(type.substr(0, type.find(';')));
    if (media != "application/json")
        return false;
    const std::size_t charset = type.find("charset=");
    if (charset == std::string::npos)
        return true;
    std::string name = TrimmedLine(type.substr(charset + 8));
    name = name.substr(0, name.find(';'));
    return name == "utf-8" || name == "\"utf-8\"" || name == "utf8";
}

// The request as the log names it: method, target, peer and x-request-id,
// each escaped and cut.
std::string Described(const THttpRequest& request)
{
    // The cut comes before the escaping, so that no escape sequence is split. The peer goes in as
    // it is because the server wrote that text itself from the address.
    std::string text = EscapeControls(request.Method) + " " +
                       EscapeControls(FirstCharacters(request.Target, LoggedTargetLength)) + " from " +
                       request.Peer;
    if (request.HasHeader("x-request-id"))
        text += " (x-request-id " +
                EscapeControls(FirstCharacters(request.Header("x-request-id"), LoggedRequestIdLength)) + ")";
    return text;
}

// The order of the members matters: they are destroyed from the last to the first, so the server
// and the workers go before the service, encoders, room map and options they refer to. A new
// member belongs after whatever it uses.
struct TFrontEndState {
    TFrontEndState(const std::string& iniFile, TLog log) : Options(iniFile), Log(std::move(log)) {}

    THttpFrontEndOption Options;
    TLog Log;
    std::vector<std::string> HotelIds;
    std::unique_ptr<TTokenFile> Token; // null: no bearer token is asked for
    TClientFilter Clients;
    std::shared_ptr<SSL_CTX> Tls; // null: plain HTTP on loopback
    TRoomMap Rooms;
    std::unique_ptr<TEncoderPool> Encoders;
    std::unique_ptr<TRoomKeyService> Service;
    // The card work, which waits for the encoders: the network's threads only hand it over.
    std::unique_ptr<TJobWorkers> Workers;
    std::unique_ptr<THttpsServer> Server;
    TLogThrottle Unauthorised;
};

} // namespace

// TRunning is private to THttpFrontEnd, so free functions cannot name it. Deriving it from
// TFrontEndState lets the helpers in the unnamed namespace take the state by its base.
struct THttpFrontEnd::TRunning : TFrontEndState {
    using TFrontEndState::TFrontEndState;
};

THttpFrontEndContext HttpFrontEndContextOf(const TSysOption& options, const TCardIssuer& issuer)
{
    return {&issuer, options.ListenAddress, options.AllowedClients};
}

THttpFrontEnd::THttpFrontEnd(std::string home, THttpFrontEndContext context)
    : home_(std::move(home)), context_(std::move(context))
{
}

THttpFrontEnd::~THttpFrontEnd()
{
    Stop();
}

uint16_t THttpFrontEnd::Port() const
{
    return running_ && running_->Server ? running_->Server->Port() : 0;
}

std::size_t THttpFrontEnd::OpenConnections() const
{
    return running_ && running_->Server ? running_->Server->OpenConnections() : 0;
}

long THttpFrontEnd::RefusedLastHour() const
{
    return running_ && running_->Server ? running_->Server->RefusedLastHour() : 0;
}

// HTTPS or HTTP follows from whether a TLS context was really made, not from the settings. The
// text is of use only after a successful Start, as the port reads 0 before it.
std::string THttpFrontEnd::StartMessage() const
{
    return std::string("lockgate: room keys over ") + (running_ && running_->Tls ? "HTTPS" : "HTTP") +
           " on port " + std::to_string(Port());
}

namespace {

using TRunning = TFrontEndState;

// Statuses from 500 up are logged as errors, which includes the 503 of a full queue. Lower ones
// are the caller's affair or a success and stay at Info.
void LogOutcome(TRunning& state, const THttpRequest& request, int status, const std::string& what)
{
    state.Log(status >= 500 ? TLogLevel::Error : TLogLevel::Info,
              "HTTP " + std::to_string(status) + " for " + Described(request) + ": " + EscapeControls(what));
}

THttpResponse Refused(TRunning& state, const THttpRequest& request, int status, const std::string& detail,
                      const std::string& errorPath = "")
{
    LogOutcome(state, request, status, detail);
    return Problem(status, detail, errorPath);
}

// On the head: credentials, hotel and media types. Before the credentials
// pass, the log gets the peer and our refusal only, at most once a second.
std::optional<THttpResponse> Admit(TRunning& state, const THttpRequest& request)
{
    if (const std::string refusal = Unauthorised(request, state.Options.AppKey, state.Token.get());
        !refusal.empty()) {
        // An empty entry means that the throttle holds this line back. The 401 is sent all the
        // same.
        if (const std::string entry =
                state.Unauthorised.Pass("HTTP 401 from " + request.Peer + ": " + refusal);
            !entry.empty())
            state.Log(TLogLevel::Warning, entry);
        THttpResponse response = Problem(401, refusal);
        // The challenge asks for a bearer token, so it is sent only when one is configured; with
        // the application key alone there is no token to ask for.
        if (state.Token)
            response.Headers.push_back({"WWW-Authenticate", "Bearer realm=\"lockgate\""});
        return response;
    }
    // The server has already percent-decoded this segment, so "A%20B" in the path is compared as
    // "A B". The match is exact, including case.
    const std::string& hotel = request.PathParameters.at(0);
    if (std::find(state.HotelIds.begin(), state.HotelIds.end(), hotel) == state.HotelIds.end())
        return Refused(state, request, 404,
                       "The hotel " + hotel + " is not served by this door-lock system (it serves " +
                           state.Options.HotelId + ")");
    if (!IsJsonBody(request))
        return Refused(state, request, 415, "The body must be application/json;charset=UTF-8.");
    if (!AcceptsJson(request))
        return Refused(state, request, 406,
                       "The answer is application/json, which the Accept header refuses.");
    // No answer tells the server to go on and read the body. Any answer returned from this
    // function makes the server close the connection after it, since the body is left unread.
    return std::nullopt;
}

std::string ResponseCodeOf(const std::string& answer)
{
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object, so the log line merely shows an empty code.
    const json document = json::parse(answer, nullptr, false);
    return document.is_object() ? document.value("responseCode", "") : std::string();
}

// On a thread of the front end: the body's reading and the card work, which
// may wait for its encoder.
THttpResponse Issue(TRunning& state, const THttpRequest& request, TRoomKeyService::Clock::time_point received)
{
    // A megabyte of JSON takes a while to read: here, not on a network thread.
    if (const std::string problem = RoomKeyBodyProblem(request.Body); !problem.empty())
        return Refused(state, request, 400, problem);
    // Whatever the service returns goes out as 201 with its own responseCode inside; only
    // exceptions become error statuses. The last handler takes everything else derived from
    // std::exception, so that a failed job still answers its caller instead of leaving the
    // connection waiting.
    try {
        const std::string answer = state.Service->Handle(JsonWithoutRawControls(request.Body), received);
        LogOutcome(state, request, 201, "responseCode " + ResponseCodeOf(answer));
        THttpResponse response;
        response.Status = 201;
        response.ContentType = JsonType;
        response.Headers.push_back({"Content-Language", "en"});
        response.Body = answer;
        return response;
    } catch (const ERoomKeyBadRequest& e) {
        return Refused(state, request, 400, e.what(), e.Path);
    } catch (const ERoomKeyUnavailable& e) {
        return Refused(state, request, 503, e.what());
    } catch (const std::exception& e) {
        return Refused(state, request, 500, std::string("The door-lock system failed: ") + e.what());
    }
}

void Serve(TRunning& state, THttpRequest request, THttpRespond respond)
{
    // Taken before the request is queued, so the service is given the time of arrival and not the
    // time at which a worker got round to it.
    const auto received = TRoomKeyService::Clock::now();
    state.Log(TLogLevel::Info, "HTTP " + Described(request));
    // The request is shared and the callback copied, because both are needed again when Post turns
    // the job down: moving them into the job would leave nothing to describe or to answer with.
    auto shared = std::make_shared<THttpRequest>(std::move(request));
    const bool queued = state.Workers->Post(
        [&state, shared, respond, received] { respond(Issue(state, *shared, received)); });
    if (!queued)
        respond(
            Refused(state, *shared, 503, "The door-lock system has too many requests in hand; try again."));
}

// Why a number of [HttpFrontEnd] cannot apply, or empty.
std::string LimitProblem(const THttpFrontEndOption& o)
{
    // Only integer keys have a range; get_if gives null for the other kinds, which are passed
    // over. Field is a pointer to member, so one loop reads every such setting, and the first one
    // out of range is reported with its bounds.
    for (const TSettingKey<THttpFrontEndOption>& key : HttpFrontEndKeys()) {
        const auto* integer = std::get_if<TIntegerKey<THttpFrontEndOption>>(&key.Type);
        if (integer && !integer->InRange(o.*integer->Field))
            return std::string(key.Name) + "=" + std::to_string(o.*integer->Field) +
                   " in [HttpFrontEnd] lies outside " + std::to_string(integer->Min) + ".." +
                   std::to_string(integer->Max);
    }
    return {};
}

// The settings' reason not to start, or empty.
std::string SettingsProblem(const THttpFrontEndOption& o)
{
    // ServerConfig later narrows the port to 16 bits, where 70000 would silently become 4464, so
    // the range must be checked here. Port 0 does not arrive from Start, which treats it as
    // switched off.
    if (o.Port < 1 || o.Port > 65535)
        return "Port " + std::to_string(o.Port) + " is not a TCP port";
    if (o.AppKey.empty())
        return "no AppKey is set in [HttpFrontEnd]: the hotel system's application key (x-app-key) is needed";
    if (o.HotelIds().empty())
        return "no HotelId is set in [HttpFrontEnd]: the hotel code (or codes, separated by commas) that the "
               "hotel system puts in its requests' path is needed";
    if (o.Encoders.empty())
        return "no encoder is set up: add an [Encoder.<encoderId>] section with PortName, PinCode and Sector";
    if (!o.AllowPlainHttp && (o.Certificate.empty() || o.PrivateKey.empty()))
        return "HTTPS needs Certificate and PrivateKey in [HttpFrontEnd] (or AllowPlainHttp=1 for loopback "
               "only)";
    return LimitProblem(o);
}

// The files' reason not to start, or empty: the key and the token readable
// by their owner only, the token and the room map readable.
std::string FilesProblem(TRunning& state, const std::string& home)
{
    const THttpFrontEndOption& o = state.Options;
    std::string why;
    // With AllowPlainHttp the certificate settings are not looked at, even when they are filled
    // in. Tls then stays null, and ServerConfig takes that as the sign to bind to loopback only.
    if (!o.AllowPlainHttp) {
        const std::string certificate = PathInHome(home, o.Certificate), key = PathInHome(home, o.PrivateKey);
        if (why = SecretFileProblem(key, "the private key"); !why.empty())
            return why;
        if (state.Tls = MakeServerTls(certificate, key, why); !state.Tls)
            return why;
        // A doubtful certificate is worth a warning but does not stop the start, unlike a key or
        // certificate from which no TLS context can be made.
        if (const TCertificateFacts facts = InspectCertificate(certificate); !facts.Problem.empty())
            state.Log(TLogLevel::Warning,
                      "The room-key front end serves a certificate that clients refuse: " + facts.Problem);
    }
    if (!o.TokenFile.empty()) {
        state.Token = std::make_unique<TTokenFile>(PathInHome(home, o.TokenFile), state.Log);
        if (why = state.Token->Load(); !why.empty())
            return why;
    }
    try {
        state.Rooms = TRoomMap::Load(home + "/RoomMap.csv");
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

std::unique_ptr<TEncoderPool> MakeEncoders(const THttpFrontEndOption& options, const TLog& log,
                                           const TCardIssuer& issuer)
{
    std::vector<std::string> ids;
    for (const TEncoderOption& encoder : options.Encoders)
        ids.push_back(encoder.Id);
    // The references lead into the state on the heap and to the issuer, both of which outlive the
    // pool, so the function stays valid for as long as the pool may call it.
    return std::make_unique<TEncoderPool>(ids, [&options, &log, &issuer](const std::string& id) {
        TEncoderSettings settings;
        // The loop does not stop at a match, so if two sections had the same id the later one's
        // settings would be used.
        for (const TEncoderOption& encoder : options.Encoders)
            if (encoder.Id == id)
                settings = encoder.Settings;
        log(TLogLevel::Info, "Encoder " + id + " on " + settings.PortName);
        TAdapterContext context;
        context.Encoder = settings;
        context.EncoderWait = issuer.Rules().EncoderWait;
        context.Log = issuer.Log();
        context.OwnHandle = true;
        return std::make_unique<TVexaV3Doorlock>(std::move(context));
    });
}

// Why the front end cannot start, or empty with the state ready for its
// encoders and server.
std::string Prepare(TRunning& state, const std::string& home, const THttpFrontEndContext& context)
{
    if (const std::string why = SettingsProblem(state.Options); !why.empty())
        return why;
    const std::string& own = state.Options.AllowedClients;
    std::vector<std::string> errors;
    // The front end's own list replaces the server's list and is not added to it; a blank one
    // counts as none. Entries that cannot be parsed are logged, and the start goes on with the
    // rest.
    state.Clients = TClientFilter::Parse(TrimmedLine(own).empty() ? context.AllowedClients : own, &errors);
    for (const std::string& error : errors)
        state.Log(TLogLevel::Error, error);
    state.HotelIds = state.Options.HotelIds();
    return FilesProblem(state, home);
}

THttpsServerConfig ServerConfig(TRunning& state, const THttpFrontEndContext& context)
{
    const THttpFrontEndOption& o = state.Options;
    THttpsServerConfig config;
    config.Name = "the room-key port " + std::to_string(o.Port);
    // Plain HTTP is for a proxy or a test on this computer only.
    config.Address = state.Tls ? context.ListenAddress : "127.0.0.1";
    config.Port = static_cast<uint16_t>(o.Port);
    config.Tls = state.Tls;
    config.Clients = state.Clients;
    config.MaxConnections = o.MaxConnections;
    config.MaxConnectionsPerClient = o.MaxConnectionsPerClient;
    config.HandshakeTime = std::chrono::seconds(o.HandshakeSeconds);
    config.RequestTime = std::chrono::seconds(o.RequestSeconds);
    config.MaxBodyLength = MaxBodyLength;
    config.Log = state.Log;
    // Calls Problem and not Refused, because the server has already logged these errors itself,
    // and Refused would log them again.
    config.ErrorResponse = [](int status, const std::string& detail) { return Problem(status, detail); };
    THttpRoute route;
    route.Pattern = RoutePattern;
    route.Methods = {"POST"};
    route.Admit = [&state](const THttpRequest& request) { return Admit(state, request); };
    route.Serve = [&state](THttpRequest request, THttpRespond respond) {
        Serve(state, std::move(request), std::move(respond));
    };
    config.Routes.push_back(std::move(route));
    return config;
}

} // namespace

THttpFrontEnd::TStart THttpFrontEnd::Start()
{
    // Makes Start usable as a restart: the old server lets go of its port before the settings are
    // read afresh.
    Stop();
    why_.clear();
    if (!context_.Issuer) {
        why_ = "no card issuer is given";
        return TStart::Failed;
    }
    TLogFile* const logFile = context_.Issuer->Log();
    // The state lives on the heap because routes, jobs and the encoder factory keep references to
    // it. Moving the unique_ptr into running_ later does not move the object, so those references
    // stay good.
    auto state = std::make_unique<TRunning>(home_ + "/Option.ini",
                                            [logFile](TLogLevel level, const std::string& text) {
                                                if (logFile)
                                                    logFile->WriteLine(text, level);
                                            });
    state->Options.LoadFromFile();
    // Checked before anything else in the settings, so a server that does not use the front end
    // gets no complaint about a missing key or hotel.
    if (state->Options.Port == 0)
        return TStart::Off;
    why_ = Prepare(*state, home_, context_);
    if (!why_.empty()) {
        state->Log(TLogLevel::Error, "The room-key front end is not started: " + why_);
        return TStart::Failed;
    }
    // The thread count below grows with the encoders up to a cap: one encoder gives 8 threads,
    // three give 16, and fifteen or more give 64.
    const int encoders = static_cast<int>(state->Options.Encoders.size());
    state->Encoders = MakeEncoders(state->Options, state->Log, *context_.Issuer);
    state->Service = std::make_unique<TRoomKeyService>(state->Rooms, *state->Encoders, *context_.Issuer);
    // Enough threads that a busy encoder never holds up requests for another.
    state->Workers = std::make_unique<TJobWorkers>(std::min(64, 4 + 4 * encoders), MaxQueuedRequests);
    state->Server = std::make_unique<THttpsServer>(ServerConfig(*state, context_));
    // A port that cannot be bound is reported here. The local state is freed on return and
    // running_ stays null, so nothing of the attempt is left.
    try {
        state->Server->Start();
    } catch (const std::exception& e) {
        why_ = e.what();
        state->Log(TLogLevel::Error, "The room-key front end is not started: " + why_);
        return TStart::Failed;
    }
    running_ = std::move(state);
    running_->Log(TLogLevel::Info, StartMessage());
    return TStart::Started;
}

void THttpFrontEnd::Stop()
{
    if (!running_)
        return;
    // Requests waiting for an encoder are answered 503 at once; the cards in
    // progress finish and are answered before the server closes.
    running_->Encoders->Close();
    // The workers must still be running at this point, since they produce the answers for which
    // the server waits. What they answer after the server has stopped is dropped.
    running_->Server->Stop(StopGrace);
    // Jobs use the state by reference, so the worker threads have to end before the state is freed
    // on the next line.
    running_->Workers->Stop();
    running_.reset();
}

// Returns normally even after a failure, so the program goes on without the front end. A caller
// that has to know can ask Serving().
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
