/*
 * Runs the administrator's web console: it opens its own HTTP or HTTPS port and answers the pages,
 * a CSV export, metrics and a health check from the card journal and the record store.
 * TConsole::Start builds a TRunning, and the routes refer to it and to the context by reference,
 * so both must outlive the server. A request passes its route's Admit (the address, and the origin
 * for a form) and then Serve, which for the pages looks up the session. Searches of the store and
 * password checks run on worker threads and answer later through respond.
 */
#include "ConsoleUnit.h"

#include <sodium.h>

#include <cstdlib>
#include <optional>
#include <ostream>

#include "CardJournalUnit.h"
#include "ClientFilterUnit.h"
#include "ConsoleMetricsUnit.h"
#include "ConsoleOptionUnit.h"
#include "ConsoleSessionUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "HttpFrontEndOptionUnit.h"
#include "HttpsServerUnit.h"
#include "JobWorkersUnit.h"
#include "LogFileUnit.h"
#include "LogTextUnit.h"
#include "PasswordUnit.h"
#include "RequestXmlUnit.h"
#include "StoreWatchUnit.h"
#include "SysOptionUnit.h"
#include "TlsFilesUnit.h"
#include "TokenFileUnit.h"

namespace {

// Rows per page of both the journal's and the store's lists. The offsets and the page makers must
// use the same number, or rows would be skipped or shown twice.
constexpr std::size_t PageSize = 50;
// The export's rows at most: far more than a front desk makes in months.
constexpr std::size_t MaxCsvRows = 100000;
// The console's forms carry no more than a password or a token, so bodies can be kept short.
constexpr std::size_t MaxBodyLength = 16384;
// Sign-ins waiting for the one thread that checks passwords: a flood gets 503.
constexpr std::size_t MaxWaitingSignIns = 8;
// Given to the search workers as their limit; a search they do not take is answered with 503 by
// Records.
constexpr std::size_t MaxWaitingSearches = 32;
constexpr auto StopGrace = std::chrono::seconds(3);
const char HtmlType[] = "text/html; charset=utf-8";

using TLog = std::function<void(TLogLevel, const std::string&)>;

} // namespace

// What one Start builds and Stop throws away. Sessions and pauses live here, so a restart signs
// everybody out and forgets the failures. The handlers keep references to this object, so it must
// stay at one address on the heap until the server has stopped.
struct TConsole::TRunning {
    TRunning(TLog log, const TConsoleOption& options)
        : Options(options), Log(std::move(log)), Sessions(std::chrono::minutes(options.SessionMinutes))
    {
    }

    TConsoleOption Options;
    TLog Log;
    // Two lists, so that a monitoring system can be let in to /metrics and /healthz without being
    // let in to the pages; AdmitPeer picks the one that applies.
    TClientFilter Pages, Metrics;
    // Null means plain HTTP: the cookie's Secure mark, the expected Origin, the listening address
    // and StartMessage all go by it.
    std::shared_ptr<SSL_CTX> Tls;
    TConsoleSessions Sessions;
    TSignInThrottle Throttle;
    std::unique_ptr<TStoreWatch> Store;
    // Threads of the console's own for work that may wait (the store, a hash).
    std::unique_ptr<TJobWorkers> Searches, SignIns;
    // Declared after the workers and the store watch, and so destroyed before them: its handlers
    // post to the former and read the latter.
    std::unique_ptr<THttpsServer> Server;
    std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
    TLogThrottle Refusals;
};

namespace {

using TRunning = TConsole::TRunning;

THttpResponse Response(int status, const std::string& type, std::string body)
{
    THttpResponse response;
    response.Status = status;
    response.ContentType = type;
    response.Body = std::move(body);
    // Cache-Control must stay last, because Asset overwrites the value of the last header. The
    // content policy makes the browser ignore inline styles and scripts, so a page has to take its
    // looks from the style sheet. Referrer-Policy must leave the Referer on requests to the
    // console itself, since CrossSiteProblem falls back on it when there is no Origin.
    response.Headers = {
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},
        {"Cache-Control", "no-store"}};
    return response;
}

THttpResponse Html(std::string page, int status = 200)
{
    return Response(status, HtmlType, std::move(page));
}

THttpResponse Redirect(const std::string& to)
{
    // 303 makes the browser fetch the target with GET, so reloading the page after a sign-in does
    // not send the password again.
    THttpResponse response = Response(303, "", {});
    response.Headers.push_back({"Location", to});
    return response;
}

THttpResponse ErrorPage(int status, const std::string& detail)
{
    // Links no style sheet, as this page also goes to addresses that may not fetch one. The detail
    // can carry the text of an exception, hence the escaping.
    return Html("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" +
                    std::to_string(status) + "</title></head><body><h1>" + std::to_string(status) + " " +
                    HtmlEscaped(HttpReason(status)) + "</h1><p>" + HtmlEscaped(detail) +
                    "</p></body></html>\n",
                status);
}

bool Secure(const TRunning& state)
{
    return state.Tls != nullptr;
}

// The session of the request, or none.
std::optional<TConsoleSession> SessionOf(TRunning& state, const THttpRequest& request)
{
    // The look-up also restarts the session's time-out, so opening a page keeps the session alive.
    // Without the cookie the id is empty, and Find answers that with none.
    return state.Sessions.Find(SessionCookie(request));
}

std::string QueryValue(const THttpRequest& request, const std::string& name)
{
    return FormValue(QueryOf(request.Target), name);
}

// Gives a usable page whatever was sent: "7" gives 7, while an empty text, "0", "-2" and "12a"
// give 1.
std::size_t PageNumber(const THttpRequest& request)
{
    const std::string text = QueryValue(request, "page");
    std::size_t page = 0;
    for (const char c : text) {
        // The size is tested before the next digit is added, so page never exceeds 10000009 and
        // the offset made from it, (page - 1) * PageSize, cannot overflow.
        if (c < '0' || c > '9' || page > 1000000)
            return 1;
        page = page * 10 + static_cast<std::size_t>(c - '0');
    }
    return page == 0 ? 1 : page;
}

// A date-time typed into the filter ("2024-05-01T10:30" or a date alone);
// none when empty; problem set when it cannot be read.
std::optional<TDateTime> FilterTime(std::string text, std::string& problem)
{
    if (text.empty())
        return std::nullopt;
    for (char& c : text)
        if (c == 'T')
            c = ' ';
    try {
        return StrToDateTime(text);
    } catch (const std::exception&) {
        // The bound stays open and the text goes to the page with the query. The callers pass one
        // problem for both ends, so if neither can be read, the message about the later one
        // remains.
        problem = "时间无法识别: " + text;
        return std::nullopt;
    }
}

// ---- the pages -------------------------------------------------------------

std::vector<TFrontEndStatus> FrontEnds(const TRunning& state, const TConsoleContext& context)
{
    std::vector<TFrontEndStatus> frontEnds =
        context.FrontEnds ? context.FrontEnds() : std::vector<TFrontEndStatus>{};
    // The console adds itself after the context's front ends. It counts as on and accepting
    // without being asked, since this runs only while it answers a request; for the same reason
    // Server is set here.
    frontEnds.push_back({"console", "控制台", true, true, static_cast<int>(state.Server->Port()),
                         state.Server->OpenConnections(), state.Server->RefusedLastHour()});
    return frontEnds;
}

std::vector<std::string> Problems(const TConsoleContext& context)
{
    return context.Problems ? context.Problems() : std::vector<std::string>{};
}

THttpResponse Status(TRunning& state, const TConsoleContext& context, const TConsoleSession& session)
{
    TStatusView view;
    view.Version = context.Version;
    // Counted from the making of TRunning, that is from the console's last start, on the steady
    // clock, which a change of the system time does not move.
    view.UptimeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.Started)
            .count();
    view.Encoders = context.Journal->Snapshot().Encoders;
    view.StoreDescription = context.Store ? context.Store->Description() : "—";
    const TStoreWatch::TState store = state.Store->Now();
    view.StoreAnswering = store.Answering;
    // Until the watch has its first result there is no reason to show, so the page says that the
    // check is under way.
    view.StoreReason = store.Known ? EscapeControls(store.Reason) : "正在检查";
    view.SpoolEntries = context.Store ? context.Store->WaitingRecords() : 0;
    view.FrontEnds = FrontEnds(state, context);
    view.Problems = Problems(context);
    return Html(StatusPage(view, {"/status", session.Token}));
}

THttpResponse Operations(const TConsoleContext& context, const THttpRequest& request,
                         const TConsoleSession& session)
{
    // query keeps the texts as they were typed, for the form to show again, while filter gets what
    // the search understands.
    TOperationsQuery query;
    query.Room = QueryValue(request, "room");
    query.Outcome = QueryValue(request, "outcome");
    query.From = QueryValue(request, "from");
    query.To = QueryValue(request, "to");
    query.Page = PageNumber(request);
    TCardJournal::TFilter filter;
    filter.Room = TrimControls(query.Room);
    filter.FailedOnly = query.Outcome == "failed";
    // The outcome is found by its label, so a new kind can be searched for only once it is in this
    // list. A text that matches none leaves Outcome unset and narrows nothing; "failed" is no
    // single kind and sets FailedOnly above.
    for (TCardOutcomeKind kind :
         {TCardOutcomeKind::Written, TCardOutcomeKind::Refused, TCardOutcomeKind::EncoderBusy,
          TCardOutcomeKind::RoomBusy, TCardOutcomeKind::EncoderFailed, TCardOutcomeKind::StoreUnreadable,
          TCardOutcomeKind::WrittenNotRecorded})
        if (query.Outcome == CardOutcomeLabel(kind))
            filter.Outcome = kind;
    filter.From = FilterTime(query.From, query.Problem);
    filter.To = FilterTime(query.To, query.Problem);
    // Pages count from 1, so page 3 skips 2 * 50 = 100 rows. The journal is asked right here on
    // the calling thread, unlike the store in Records.
    const auto rows = context.Journal->Find(filter, (query.Page - 1) * PageSize, PageSize);
    return Html(OperationsPage(rows, query, PageSize, {"/operations", session.Token}));
}

// The search the records page and its export make; the dates are whole days.
TDoorlockRecordManager::TIssueRecordQuery RecordQuery(const THttpRequest& request, TRecordsQuery& shown)
{
    shown.Room = QueryValue(request, "room");
    shown.From = QueryValue(request, "from");
    shown.To = QueryValue(request, "to");
    shown.Page = PageNumber(request);
    TDoorlockRecordManager::TIssueRecordQuery query;
    query.Room = TrimControls(shown.Room);
    if (const auto from = FilterTime(shown.From, shown.Problem))
        query.From = *from;
    // The last day counts whole. A day is 1.0 in a TDateTime, so 2024-05-01 as the end searches up
    // to 2024-05-02 00:00.
    if (const auto to = FilterTime(shown.To, shown.Problem))
        query.To = TDateTime{to->Value + 1.0};
    query.Offset = (shown.Page - 1) * PageSize;
    query.Limit = PageSize;
    return query;
}

void Records(TRunning& state, const TConsoleContext& context, const THttpRequest& request,
             const TConsoleSession& session, THttpRespond respond, bool csv)
{
    // The job may run after this handler has returned, so it owns copies of the request and the
    // session. respond is copied rather than moved, because it is needed again below when the job
    // is not taken.
    auto shared = std::make_shared<THttpRequest>(request);
    const bool queued = state.Searches->Post([&context, shared, session, respond, csv] {
        TRecordsQuery shown;
        auto query = RecordQuery(*shared, shown);
        // The export takes no notice of the page asked for and starts with the first matching row.
        if (csv) {
            query.Offset = 0;
            query.Limit = MaxCsvRows;
        }
        TDoorlockRecordManager::TIssueRecordPage page;
        std::string error;
        try {
            // Thrown inside the try, so that a missing store takes the same way out as one that
            // fails.
            if (!context.Store)
                throw std::runtime_error("there is no record store");
            page = context.Store->FindIssueRecords(query);
        } catch (const std::exception& e) {
            error = EscapeControls(e.what());
        }
        // The page shows a failure in place and keeps its filters. The export answers 503 instead,
        // as a file with nothing but a header line would look like a search without results.
        if (!csv)
            return respond(Html(RecordsPage(page, shown, PageSize, error, {"/records", session.Token})));
        if (!error.empty())
            return respond(ErrorPage(503, "记录库无法读取: " + error));
        THttpResponse response = Response(200, "text/csv; charset=utf-8", IssueRecordsCsv(page.Rows));
        response.Headers.push_back({"Content-Disposition", "attachment; filename=\"issue-records.csv\""});
        respond(std::move(response));
    });
    if (!queued)
        respond(ErrorPage(503, "控制台正忙，请稍后再试"));
}

THttpResponse Graphs(const TConsoleContext& context, const TConsoleSession& session)
{
    // One moment for both calls, so that the two charts refer to the same time even if the hour
    // turns between them.
    const TDateTime now = Now();
    return Html(GraphsPage(context.Journal->CardsPerHour(now), context.Journal->FailuresByReason(now),
                           context.Journal->OperationTimes(), {"/graphs", session.Token}));
}

// ---- sign-in ----------------------------------------------------------------

std::string StoredPasswordIn(const std::string& home)
{
    // The file is read again at each sign-in that comes here, so a changed password counts from
    // the next try, without a restart of the console.
    TSysOption options(home + "/Option.ini");
    options.LoadFromFile();
    return options.Password;
}

std::string PauseText(std::chrono::steady_clock::duration wait)
{
    // The cast cuts off the fraction, so one is added: 2.4 s left reads as 3, and 0.3 s as 1
    // instead of 0.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
    return "登录失败次数过多，请 " + std::to_string(seconds) + " 秒后再试";
}

// On the sign-in thread: the typed password against the stored hash. A
// refusal is the sign-in page again with its message (status 200: the
// browser shows the page, and its console stays clean).
THttpResponse CheckSignIn(TRunning& state, const TConsoleContext& context, const THttpRequest& request)
{
    const std::string& peer = request.Peer;
    // Asked here, on the one sign-in thread, and not when the request was queued: tries sent
    // together are judged one after another, and each meets the pause left by those before it. A
    // paused address is turned away before its password is looked at, even a right one, and the
    // try is not counted as another failure.
    if (const auto wait = state.Throttle.Wait(peer); wait > std::chrono::steady_clock::duration::zero())
        return Html(SignInPage(PauseText(wait)));
    const std::string stored =
        context.StoredPassword ? context.StoredPassword() : StoredPasswordIn(context.Home);
    // If the empty text passes against the stored value, no real password is set. The return comes
    // before Throttle.Failed, so such a try brings the address no pause.
    if (CheckAdminPasswordText(stored, "")) {
        state.Log(TLogLevel::Warning,
                  "控制台: 来自 " + peer +
                      " 的登录被拒绝: 管理员密码为空，控制台不接受空密码；请先在窗口中更改管理员密码");
        return Html(SignInPage("管理员密码为空，控制台不接受空密码；请先在窗口中更改管理员密码"));
    }
    const std::string typed = TrimControls(FormValue(request.Body, "password"));
    if (!CheckAdminPasswordText(stored, typed)) {
        state.Throttle.Failed(peer);
        state.Log(TLogLevel::Warning, "控制台: 来自 " + peer + " 的登录失败: 密码错误");
        return Html(SignInPage("密码错误 ！"));
    }
    state.Throttle.Succeeded(peer);
    // The session gets a new random id, made only once the password was right, so an id the
    // browser held before never becomes a signed-in one.
    const TConsoleSession session = state.Sessions.Open(peer);
    state.Log(TLogLevel::Info, "控制台: 管理员从 " + peer + " 登录");
    THttpResponse response = Redirect("/status");
    response.Headers.push_back({"Set-Cookie", SessionCookieHeader(session.Id, Secure(state))});
    return response;
}

void SignIn(TRunning& state, const TConsoleContext& context, THttpRequest request, THttpRespond respond)
{
    auto shared = std::make_shared<THttpRequest>(std::move(request));
    // The job holds its own copy of respond, which leaves this one to answer 503 when the queue
    // takes no more; otherwise the browser would wait for nothing.
    if (!state.SignIns->Post(
            [&state, &context, shared, respond] { respond(CheckSignIn(state, context, *shared)); }))
        respond(Html(SignInPage("登录请求过多，请稍后再试"), 503));
}

THttpResponse SignOut(TRunning& state, const THttpRequest& request)
{
    const auto session = SessionOf(state, request);
    // A session that has already timed out needs no signing out, and the browser goes to the
    // sign-in page as if it had just been closed.
    if (!session)
        return Redirect("/signin");
    // The second check of this form, after the origin check in AdmitPost. On a mismatch the
    // session stays open, so a form made elsewhere cannot sign the administrator out.
    if (!SameToken(FormValue(request.Body, "csrf"), session->Token)) {
        state.Log(TLogLevel::Warning, "控制台: 来自 " + request.Peer + " 的退出请求被拒绝: 表单令牌不符");
        return ErrorPage(403, "表单令牌不符");
    }
    state.Sessions.Close(session->Id);
    state.Log(TLogLevel::Info, "控制台: 管理员从 " + request.Peer + " 退出");
    THttpResponse response = Redirect("/signin");
    response.Headers.push_back({"Set-Cookie", ExpiredCookieHeader(Secure(state))});
    return response;
}

// ---- /metrics and /healthz --------------------------------------------------

TMetricsGauges Gauges(TRunning& state, const TConsoleContext& context)
{
    TMetricsGauges gauges;
    for (const TFrontEndStatus& f : FrontEnds(state, context))
        gauges.FrontEnds.push_back({f.Key, f.On, f.Accepting, f.Open});
    gauges.SpoolEntries = context.Store ? context.Store->WaitingRecords() : 0;
    const TStoreWatch::TState store = state.Store->Now();
    // Before the first check the store counts as not answering, which agrees with Health.
    gauges.StoreAnswering = store.Known && store.Answering;
    gauges.StartUpProblems = Problems(context).size();
    return gauges;
}

THttpResponse Health(TRunning& state, const TConsoleContext& context)
{
    // The reasons are gathered, one a line, so a single 503 names all that is wrong. A front end
    // that is switched off is no reason; one that is on and does not accept is.
    std::string reasons;
    for (const TFrontEndStatus& f : FrontEnds(state, context))
        if (f.On && !f.Accepting)
            reasons += "front end " + f.Name + " does not accept connections\n";
    const TStoreWatch::TState store = state.Store->Now();
    // Right after a start this gives 503 for a moment, so that a monitor is not told "ok" about a
    // store that nobody has asked yet.
    if (!store.Known)
        reasons += "the record store has not been checked yet\n";
    else if (!store.Answering)
        reasons += "the record store does not answer: " + EscapeControls(store.Reason) + "\n";
    return Response(reasons.empty() ? 200 : 503, "text/plain; charset=utf-8",
                    reasons.empty() ? "ok\n" : reasons);
}

// ---- routes -----------------------------------------------------------------

std::optional<THttpResponse> AdmitPeer(TRunning& state, const THttpRequest& request, bool metrics)
{
    const TClientFilter& filter = metrics ? state.Metrics : state.Pages;
    if (filter.Allows(request.PeerAddress))
        return std::nullopt;
    // Pass gives back the line to log, or an empty text when nothing is to be logged this time, so
    // repeated refusals need not fill the log. The request is refused either way.
    if (const std::string entry =
            state.Refusals.Pass("控制台: 来自 " + request.Peer + " 的请求被拒绝: 不在 [Console] " +
                                (metrics ? "MetricsAllowedClients" : "AllowedClients") + " 中");
        !entry.empty())
        state.Log(TLogLevel::Warning, entry);
    return ErrorPage(403, "this address may not use this page");
}

// A form post that does not come from the console's own page is refused
// before its body is read.
std::optional<THttpResponse> AdmitPost(TRunning& state, const THttpRequest& request)
{
    if (auto refused = AdmitPeer(state, request, false))
        return refused;
    // The expected Origin begins with https or http according to how this port serves, so the
    // check is told whether TLS is on.
    const std::string problem = CrossSiteProblem(request, Secure(state));
    if (problem.empty())
        return std::nullopt;
    if (const std::string entry =
            state.Refusals.Pass("控制台: 来自 " + request.Peer + " 的表单被拒绝 (跨站): " + problem);
        !entry.empty())
        state.Log(TLogLevel::Warning, entry);
    return ErrorPage(403, "the form does not come from this console: " + problem);
}

using TPageMaker = std::function<void(TRunning&, const TConsoleContext&, const THttpRequest&,
                                      const TConsoleSession&, THttpRespond)>;

// The session is looked up in Serve and not in Admit, because a visitor without one is sent to the
// sign-in page rather than refused. make gets the request and session by reference for the length
// of the call; a page that answers later must copy them, as Records does.
THttpRoute PageRoute(TRunning& state, const TConsoleContext& context, const char* pattern, TPageMaker make)
{
    THttpRoute route;
    route.Pattern = pattern;
    route.Methods = {"GET", "HEAD"};
    route.Admit = [&state](const THttpRequest& request) { return AdmitPeer(state, request, false); };
    route.Serve = [&state, &context, make](THttpRequest request, THttpRespond respond) {
        const auto session = SessionOf(state, request);
        if (!session)
            return respond(Redirect("/signin"));
        make(state, context, request, *session, std::move(respond));
    };
    return route;
}

// Asks for no session, as the sign-in page needs the style sheet before there is one. type and
// body are kept as bare pointers, so they must last as long as the routes, which literals and the
// global arrays do.
THttpRoute Asset(TRunning& state, const char* pattern, const char* type, const char* body)
{
    THttpRoute route;
    route.Pattern = pattern;
    route.Methods = {"GET", "HEAD"};
    route.Admit = [&state](const THttpRequest& request) { return AdmitPeer(state, request, false); };
    route.Serve = [type, body](THttpRequest, THttpRespond respond) {
        THttpResponse response = Response(200, type, body);
        response.Headers.back().Value = "max-age=3600"; // Cache-Control: the assets change only with lockgate
        respond(std::move(response));
    };
    return route;
}

// Makes a route without PageRoute's demand for a session; serve looks for one itself where it
// matters.
THttpRoute Open(TRunning& state, const char* pattern, std::vector<std::string> methods, bool metrics,
                std::function<void(THttpRequest, THttpRespond)> serve)
{
    THttpRoute route;
    route.Pattern = pattern;
    route.Methods = std::move(methods);
    // The first method chooses the check, so the list must not be empty, and POST needs a route of
    // its own, as /signin has: listed behind GET it would miss the origin check. For a POST,
    // metrics has no effect.
    if (route.Methods.front() == "POST")
        route.Admit = [&state](const THttpRequest& request) { return AdmitPost(state, request); };
    else
        route.Admit = [&state, metrics](const THttpRequest& request) {
            return AdmitPeer(state, request, metrics);
        };
    route.Serve = std::move(serve);
    return route;
}

std::vector<THttpRoute> Routes(TRunning& state, const TConsoleContext& context)
{
    std::vector<THttpRoute> routes;
    routes.push_back(
        Open(state, "/", {"GET", "HEAD"}, false, [&state](THttpRequest request, THttpRespond respond) {
            respond(Redirect(SessionOf(state, request) ? "/status" : "/signin"));
        }));
    routes.push_back(
        Open(state, "/signin", {"GET", "HEAD"}, false, [&state](THttpRequest request, THttpRespond respond) {
            respond(SessionOf(state, request) ? Redirect("/status") : Html(SignInPage("")));
        }));
    routes.push_back(Open(state, "/signin", {"POST"}, false,
                          [&state, &context](THttpRequest request, THttpRespond respond) {
                              SignIn(state, context, std::move(request), std::move(respond));
                          }));
    routes.push_back(
        Open(state, "/signout", {"POST"}, false,
             [&state](THttpRequest request, THttpRespond respond) { respond(SignOut(state, request)); }));
    routes.push_back(
        PageRoute(state, context, "/status", [](auto& s, auto& c, auto&, auto& session, auto respond) {
            respond(Status(s, c, session));
        }));
    routes.push_back(PageRoute(state, context, "/operations",
                               [](auto&, auto& c, auto& request, auto& session, auto respond) {
                                   respond(Operations(c, request, session));
                               }));
    routes.push_back(PageRoute(state, context, "/records",
                               [](auto& s, auto& c, auto& request, auto& session, auto respond) {
                                   Records(s, c, request, session, std::move(respond), false);
                               }));
    // The same handler as /records with csv set, so a download holds what the page's filters
    // select.
    routes.push_back(PageRoute(state, context, "/records.csv",
                               [](auto& s, auto& c, auto& request, auto& session, auto respond) {
                                   Records(s, c, request, session, std::move(respond), true);
                               }));
    routes.push_back(
        PageRoute(state, context, "/graphs",
                  [](auto&, auto& c, auto&, auto& session, auto respond) { respond(Graphs(c, session)); }));
    routes.push_back(Asset(state, "/console.css", "text/css; charset=utf-8", ConsoleCss));
    routes.push_back(Asset(state, "/favicon.svg", "image/svg+xml", ConsoleIconSvg));
    routes.push_back(Asset(state, "/favicon.ico", "image/svg+xml", ConsoleIconSvg));
    routes.push_back(Open(
        state, "/metrics", {"GET", "HEAD"}, true, [&state, &context](THttpRequest, THttpRespond respond) {
            respond(Response(200, MetricsContentType,
                             MetricsText(context.Journal->Snapshot(), Gauges(state, context))));
        }));
    routes.push_back(
        Open(state, "/healthz", {"GET", "HEAD"}, true,
             [&state, &context](THttpRequest, THttpRespond respond) { respond(Health(state, context)); }));
    return routes;
}

// ---- start ------------------------------------------------------------------

std::string Prepare(TRunning& state, const std::string& home)
{
    const TConsoleOption& o = state.Options;
    // Start takes an empty return for success, so whatever stops the console here has to come with
    // a text.
    if (std::string why = ConsoleSettingsProblem(o); !why.empty())
        return why;
    std::vector<std::string> errors;
    state.Pages = TClientFilter::Parse(o.AllowedClients, &errors);
    state.Metrics = TClientFilter::Parse(o.MetricsAllowedClients, &errors);
    // A list entry that cannot be read is logged and does not stop the start.
    for (const std::string& error : errors)
        state.Log(TLogLevel::Error, "[Console]: " + error);
    // Plain HTTP needs no key, so neither file is touched and Tls stays null. ServerConfig then
    // listens on the loopback address alone, whatever ListenAddress says.
    if (o.AllowPlainHttp)
        return {};
    const std::string certificate = PathInHome(home, o.Certificate), key = PathInHome(home, o.PrivateKey);
    std::string why = SecretFileProblem(key, "the console's private key");
    if (!why.empty())
        return why;
    if (state.Tls = MakeServerTls(certificate, key, why); !state.Tls)
        return why;
    // Unlike a problem with the key, this is only a warning: the console starts, and the log tells
    // why browsers complain.
    if (const TCertificateFacts facts = InspectCertificate(certificate); !facts.Problem.empty())
        state.Log(TLogLevel::Warning,
                  "The console serves a certificate that browsers refuse: " + facts.Problem);
    return {};
}

THttpsServerConfig ServerConfig(TRunning& state, const TConsoleContext& context)
{
    const TConsoleOption& o = state.Options;
    THttpsServerConfig config;
    config.Name = "the console port " + std::to_string(o.Port);
    config.Address = state.Tls ? context.ListenAddress : "127.0.0.1";
    config.Port = static_cast<uint16_t>(o.Port);
    config.Tls = state.Tls;
    // Before the handshake: the peers of either list; each route then
    // checks its own.
    config.Clients = TClientFilter::Parse(o.AllowedClients + "," + o.MetricsAllowedClients);
    // With one list blank, the joined text would hold just the other's entries, and peers would be
    // turned away by them before the routes of the blank list were asked. The default filter takes
    // its place, and AdmitPeer decides by route.
    if (o.AllowedClients.find_first_not_of(" \t") == std::string::npos ||
        o.MetricsAllowedClients.find_first_not_of(" \t") == std::string::npos)
        config.Clients = TClientFilter();
    config.MaxConnections = o.MaxConnections;
    config.MaxConnectionsPerClient = o.MaxConnectionsPerClient;
    config.HandshakeTime = std::chrono::seconds(o.HandshakeSeconds);
    config.RequestTime = std::chrono::seconds(o.RequestSeconds);
    config.MaxBodyLength = MaxBodyLength;
    config.Log = state.Log;
    config.ErrorResponse = [](int status, const std::string& detail) { return ErrorPage(status, detail); };
    config.LimitNames.AllowedClients = "[Console] AllowedClients and MetricsAllowedClients";
    config.Routes = Routes(state, context);
    return config;
}

// The pages start from the issue records the store has; on a thread of
// the console's, the store may be slow.
void SeedFromStore(TRunning& state, const TConsoleContext& context)
{
    if (!context.Store)
        return;
    TDoorlockRecordManager* store = context.Store;
    TCardJournal* journal = context.Journal;
    TLog log = state.Log;
    // The job holds the store, the journal and the log themselves, not state. Nothing waits for
    // it: the pages are served meanwhile, and if the workers do not take it, the journal starts
    // without these records.
    state.Searches->Post([store, journal, log] {
        TDoorlockRecordManager::TIssueRecordQuery query;
        query.Limit = journal->Recent();
        try {
            std::vector<TCardOperation> older;
            for (const auto& record : store->FindIssueRecords(query).Rows) {
                TCardOperation operation;
                operation.Time = record.OpratingTime;
                operation.Room = record.RoomNo;
                operation.Kind = record.IsCopy ? TCardOperationKind::Copy : TCardOperationKind::New;
                // The outcome is told from the card number alone: an empty one or "0" means that
                // no card was written, and the operation is entered as failed at the encoder, with
                // a reason of its own. A number such as "1234" makes it written.
                const bool written = !record.CardNo.empty() && record.CardNo != "0";
                operation.Outcome = written ? TCardOutcomeKind::Written : TCardOutcomeKind::EncoderFailed;
                operation.Reason = written ? "" : "the encoder did not write the card";
                operation.CardNo = written ? std::atoll(record.CardNo.c_str()) : 0;
                older.push_back(operation);
            }
            journal->Seed(std::move(older));
        } catch (const std::exception& e) {
            // A store that cannot be read costs the pages their past, not the console its start.
            log(TLogLevel::Warning, std::string("控制台: 发卡记录无法从记录库读回: ") + e.what());
        }
    });
}

} // namespace

TConsole::TConsole(TConsoleContext context) : context_(std::move(context)) {}

TConsole::~TConsole()
{
    // Handlers and queued jobs refer to context_, so they have to end before the members go.
    Stop();
}

uint16_t TConsole::Port() const
{
    // The port the server reports, not the one in the options; 0 while nothing runs, also after a
    // failed start.
    return running_ && running_->Server ? running_->Server->Port() : 0;
}

std::string TConsole::StartMessage() const
{
    return std::string("lockgate: console over ") + (running_ && running_->Tls ? "HTTPS" : "HTTP") +
           " on port " + std::to_string(Port());
}

TConsole::TStart TConsole::Start()
{
    // A Start while running is a restart: the old run must give up its port before the new server
    // asks for it. Its sessions end even if the new start fails or the console is now switched
    // off.
    Stop();
    why_.clear();
    TConsoleOption options(context_.Home + "/Option.ini");
    options.LoadFromFile();
    if (options.Port == 0)
        return TStart::Off;
    TLogFile* const logFile = context_.Log;
    TLog log = [logFile](TLogLevel level, const std::string& text) { LogTo(logFile, text, level); };
    // sodium_init gives 1 when the library was already initialised, so only a negative result is a
    // failure. It has to come before the first RandomHex.
    if (!context_.Journal || sodium_init() < 0) {
        why_ = !context_.Journal ? "no card journal is given" : "libsodium cannot be initialised";
        log(TLogLevel::Error, "The console is not started: " + why_);
        return TStart::Failed;
    }
    // Until the server listens, the run belongs to this local alone: a return on failure destroys
    // it whole and leaves running_ empty.
    auto state = std::make_unique<TRunning>(log, options);
    if (why_ = Prepare(*state, context_.Home); !why_.empty()) {
        log(TLogLevel::Error, "The console is not started: " + why_);
        return TStart::Failed;
    }
    TDoorlockRecordManager* store = context_.Store;
    const int storeSeconds = store ? store->Settings.StoreSeconds : 5;
    // Without a store the watch still runs and reports that there is none. The last argument is
    // one second more than the store's StoreSeconds, or 5 + 1 = 6 s when there is no store.
    state->Store = std::make_unique<TStoreWatch>(
        [store] { return store ? store->Ping() : std::string("there is no record store"); },
        context_.StoreInterval, std::chrono::seconds(storeSeconds + 1));
    state->Searches = std::make_unique<TJobWorkers>(2, MaxWaitingSearches);
    state->SignIns = std::make_unique<TJobWorkers>(1, MaxWaitingSignIns);
    // Made after the watch and the workers, which its handlers use. A request can arrive as soon
    // as the port is open, before running_ is set, so the routes refer to *state and never to
    // running_.
    state->Server = std::make_unique<THttpsServer>(ServerConfig(*state, context_));
    try {
        state->Server->Start();
    } catch (const std::exception& e) {
        why_ = e.what();
        log(TLogLevel::Error, "The console is not started: " + why_);
        return TStart::Failed;
    }
    // Posted only once the port is open, so a console that fails to start asks the store for
    // nothing.
    SeedFromStore(*state, context_);
    // Moving the pointer leaves the TRunning where it is, so the references in the routes stay
    // good. StartMessage reads running_, so it comes afterwards; before, it would speak of HTTP on
    // port 0.
    running_ = std::move(state);
    running_->Log(TLogLevel::Info, StartMessage());
    return TStart::Started;
}

void TConsole::Stop()
{
    if (!running_)
        return;
    // The server goes first, so that no new request posts to workers that have stopped. The reset
    // comes last, because handlers and jobs refer to the object until then. A second call finds
    // running_ empty and does nothing.
    running_->Server->Stop(StopGrace);
    running_->SignIns->Stop();
    running_->Searches->Stop();
    running_.reset();
}

void StartConsole(TConsole& console, std::ostream& out, std::ostream& err)
{
    // A failed start is reported and neither thrown nor returned, so the caller goes on without a
    // console. One that is switched off prints nothing.
    switch (console.Start()) {
    case TConsole::TStart::Started:
        out << console.StartMessage() << std::endl;
        break;
    case TConsole::TStart::Failed:
        err << "lockgate: console not started: " << console.Why() << std::endl;
        break;
    case TConsole::TStart::Off:
        break;
    }
}
