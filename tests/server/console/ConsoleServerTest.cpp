// The console served in-process on plain HTTP over real TCP, talked to as a
// browser and as an attacker would.
#include <gtest/gtest.h>

#include "CardJournalUnit.h"
#include "ConsoleUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "FreePort.h"
#include "HttpsClient.h"
#include "PasswordUnit.h"
#include "TempDir.h"
#include "Wait.h"

namespace {

using namespace std::chrono_literals;
using e2e::Headers;
using e2e::HttpAnswer;

// Contains no character that needs escaping in a form body, because SignIn puts it there as it is.
constexpr const char* kPassword = "s3cret-Admin";

// Gives each test a console of its own, with a temporary home, a new record database and an empty
// journal. Tests call Start first and then talk to the console only through HTTP requests, apart
// from adding to the journal or the store directly.
class ConsoleServer : public ::testing::Test {
protected:
    // The extra text is appended to the [Console] section, so it can add keys to it. The stored
    // password is a hash by default; passing an empty string gives an installation without an
    // administrator password.
    void Start(const std::string& extra = "", std::string stored = HashAdminPassword(kPassword))
    {
        port = testsupport::FreeTcpPort();
        testsupport::WriteFileBytes(dir.File("Option.ini"), "[Console]\nPort=" + std::to_string(port) +
                                                                "\nAllowPlainHttp=1\n" + extra);
        // The database has to exist before the store opens it, and the store has to be open before
        // the console starts to watch it.
        TDoorlockRecordManager::CreateDatabase(dir.File("Client.db"));
        store = std::make_unique<TDoorlockRecordManager>(dir.File("Client.db"));
        store->Open();
        TConsoleContext context;
        context.Home = dir.Path();
        context.Journal = &journal;
        context.Store = store.get();
        context.Version = "1.0.0";
        // The lambda keeps its own copy of the stored value, since the parameter is gone once
        // Start returns.
        context.StoredPassword = [stored] { return stored; };
        // A short interval between looks at the store, so that tests waiting for a change in
        // health finish quickly.
        context.StoreInterval = 50ms;
        console = std::make_unique<TConsole>(context);
        // A fatal assertion only leaves this helper, not the calling test, so the reason is
        // printed here.
        ASSERT_EQ(console->Start(), TConsole::TStart::Started) << console->Why();
    }

    HttpAnswer Request(const std::string& method, const std::string& target, Headers headers = {},
                       const std::string& body = "", const std::string& source = "")
    {
        e2e::ConnectOptions options;
        options.tls = false;
        options.source = source;
        return e2e::Exchange(port, options,
                             e2e::RequestBytes(method, target, headers, body,
                                               body.empty() ? "" : "application/x-www-form-urlencoded"),
                             10s);
    }
    // The client names its Host without the port.
    Headers Origin() const { return {{"Origin", "http://127.0.0.1"}}; }
    // The password goes into the form body unescaped, so callers must pass it already encoded; a
    // "+" in it arrives as a blank.
    HttpAnswer SignIn(const std::string& password, const std::string& source = "")
    {
        return Request("POST", "/signin", Origin(), "password=" + password, source);
    }
    // The session cookie ("lockgate_console=...") a sign-in set.
    static std::string CookieOf(const HttpAnswer& answer)
    {
        const std::string header = answer.Header("set-cookie");
        // Cuts the header at the first semicolon, leaving the name=value pair a browser would send
        // back. Without a semicolon the whole header is returned.
        return header.substr(0, header.find(';'));
    }
    HttpAnswer Get(const std::string& target, const std::string& cookie = "")
    {
        return Request("GET", target, cookie.empty() ? Headers{} : Headers{{"Cookie", cookie}});
    }
    // Fetches the status page and takes the 64 characters after the hidden csrf field's marker,
    // which is the length of a session token. It returns an empty string when the field is absent,
    // for example when the cookie opens no session.
    std::string TokenOn(const std::string& cookie)
    {
        const std::string page = Get("/status", cookie).body;
        const std::string marker = "name=\"csrf\" value=\"";
        const std::size_t at = page.find(marker);
        return at == std::string::npos ? std::string() : page.substr(at + marker.size(), 64);
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // console goes before the journal and the store it holds pointers to, and the folder goes
    // last.
    testsupport::TTempDir dir{"lockgate-console"};
    TCardJournal journal;
    std::unique_ptr<TDoorlockRecordManager> store;
    std::unique_ptr<TConsole> console;
    uint16_t port = 0;
};

TEST_F(ConsoleServer, EveryPageButTheSignInRefusesWithoutASession)
{
    Start();
    // The list includes the CSV export with a query, so a download is held to the same rule as the
    // pages. The empty body shows that nothing of the page is sent along with the redirect.
    for (const char* page : {"/", "/status", "/operations", "/records", "/records.csv?room=1", "/graphs"}) {
        const HttpAnswer answer = Get(page);
        EXPECT_EQ(answer.status, 303) << page;
        EXPECT_EQ(answer.Header("location"), "/signin") << page;
        EXPECT_TRUE(answer.body.empty()) << page;
    }
    // A made-up or stale cookie is no session either.
    EXPECT_EQ(Get("/status", "lockgate_console=" + std::string(64, 'a')).status, 303);
    const HttpAnswer signIn = Get("/signin");
    EXPECT_EQ(signIn.status, 200);
    EXPECT_NE(signIn.body.find("请输入管理员密码"), std::string::npos);
    for (const char* open : {"/metrics", "/console.css", "/favicon.ico"})
        EXPECT_EQ(Get(open).status, 200) << open;
    // Answered without a session: 200 or, until the store watch has answered once, 503; never the sign-in.
    const int health = Get("/healthz").status;
    EXPECT_TRUE(health == 200 || health == 503) << health;
}

TEST_F(ConsoleServer, WrongPasswordIsRefusedAndTheRightOneOpensASessionWithItsCookieFlags)
{
    Start();
    // A wrong password is answered with status 200 and the form again, so the message and the
    // missing cookie are what tell it from a success.
    const HttpAnswer wrong = SignIn("guess");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_NE(wrong.body.find("密码错误 ！"), std::string::npos);
    EXPECT_TRUE(wrong.Header("set-cookie").empty());
    // Blanks around the password are ignored, as in the window's prompt.
    const HttpAnswer right = SignIn(std::string("+") + kPassword + "+");
    ASSERT_EQ(right.status, 303);
    EXPECT_EQ(right.Header("location"), "/status");
    const std::string cookie = right.Header("set-cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(cookie.find("Secure"), std::string::npos); // plain HTTP on loopback only
    const HttpAnswer status = Get("/status", CookieOf(right));
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.Header("content-security-policy").rfind("default-src 'self'", 0), 0u);
    EXPECT_EQ(status.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(status.Header("x-frame-options"), "DENY");
    EXPECT_EQ(status.Header("cache-control"), "no-store");
    // No secret of the installation on a page.
    EXPECT_EQ(status.body.find("$argon2"), std::string::npos);
    // The page must show neither the stored hash, recognised by its "$argon2" prefix, nor the
    // password itself.
    EXPECT_EQ(status.body.find(kPassword), std::string::npos);
}

TEST_F(ConsoleServer, CrossSiteFormsAreRefusedAndSignOutNeedsTheSessionsToken)
{
    Start();
    // The password is right here, so the refusal can only come from the foreign origin. The next
    // request has no Origin at all and is refused as well.
    const HttpAnswer crossSite = Request("POST", "/signin", {{"Origin", "https://evil.example"}},
                                         std::string("password=") + kPassword);
    EXPECT_EQ(crossSite.status, 403);
    EXPECT_TRUE(crossSite.Header("set-cookie").empty());
    EXPECT_EQ(Request("POST", "/signin", {}, std::string("password=") + kPassword).status, 403);

    const std::string cookie = CookieOf(SignIn(kPassword));
    const std::string token = TokenOn(cookie);
    ASSERT_EQ(token.size(), 64u);
    Headers withCookie = Origin();
    withCookie.push_back({"Cookie", cookie});
    // A token of the right length but the wrong value and a missing token are both refused, even
    // with a valid cookie and the console's own origin.
    EXPECT_EQ(Request("POST", "/signout", withCookie, "csrf=" + std::string(64, '0')).status, 403);
    EXPECT_EQ(Request("POST", "/signout", withCookie, "").status, 403);
    Headers forged = {{"Origin", "https://evil.example"}, {"Cookie", cookie}};
    // The reverse case: the token and the cookie are both right, but the origin is foreign.
    EXPECT_EQ(Request("POST", "/signout", forged, "csrf=" + token).status, 403);
    EXPECT_EQ(Get("/status", cookie).status, 200); // none of those ended it

    const HttpAnswer out = Request("POST", "/signout", withCookie, "csrf=" + token);
    EXPECT_EQ(out.status, 303);
    EXPECT_NE(out.Header("set-cookie").find("Max-Age=0"), std::string::npos);
    // The old cookie is sent once more to show that the session ended on the server, not only in
    // the browser.
    EXPECT_EQ(Get("/status", cookie).status, 303);
}

TEST_F(ConsoleServer, FailedSignInsPauseTheirAddressAndNotAnother)
{
    Start();
    // Three failures are free and the fourth starts a pause of one second. All four are still
    // answered as wrong passwords, since the pause applies from the next attempt on.
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(SignIn("wrong").body.find("密码错误 ！"), std::string::npos);
    // Paused: even the right password is not looked at now.
    const HttpAnswer paused = SignIn(kPassword);
    EXPECT_EQ(paused.status, 200);
    EXPECT_TRUE(paused.Header("set-cookie").empty());
    EXPECT_NE(paused.body.find("秒后再试"), std::string::npos);
    // Status 0 means that no HTTP answer came back. This only shows that the address is shut out;
    // the next test admits it and checks that its sign-in is not paused.
    EXPECT_EQ(SignIn(kPassword, "127.0.0.2").status, 0) << "127.0.0.2 is not in AllowedClients";
}

TEST_F(ConsoleServer, PauseIsPerAddress)
{
    // Admits the whole loopback range, so that a second address can sign in while the first is
    // paused.
    Start("AllowedClients=127.0.0.0/8\n");
    for (int i = 0; i < 4; ++i)
        SignIn("wrong");
    EXPECT_NE(SignIn(kPassword).body.find("秒后再试"), std::string::npos);
    EXPECT_EQ(SignIn(kPassword, "127.0.0.2").status, 303);
}

TEST_F(ConsoleServer, AnEmptyAdministratorPasswordSignsNobodyIn)
{
    // An empty stored password must not match an empty typed one. Both attempts get the message
    // that the administrator password is empty, and no cookie.
    Start("", "");
    for (const char* typed : {"", "x"}) {
        const HttpAnswer answer = SignIn(typed);
        EXPECT_NE(answer.body.find("管理员密码为空"), std::string::npos) << typed;
        EXPECT_TRUE(answer.Header("set-cookie").empty()) << typed;
    }
}

TEST_F(ConsoleServer, EachListOfClientsGuardsItsOwnPages)
{
    // One address for the pages and another for the metrics. Each gets 403 on the other's pages,
    // while /healthz answers the metrics address.
    Start("AllowedClients=127.0.0.2\nMetricsAllowedClients=127.0.0.3\n");
    EXPECT_EQ(Request("GET", "/signin", {}, "", "127.0.0.2").status, 200);
    EXPECT_EQ(Request("GET", "/metrics", {}, "", "127.0.0.2").status, 403);
    EXPECT_EQ(Request("GET", "/metrics", {}, "", "127.0.0.3").status, 200);
    // The store is first asked on the watch's own thread: healthy once it has answered.
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return Request("GET", "/healthz", {}, "", "127.0.0.3").status == 200; }));
    EXPECT_EQ(Request("GET", "/signin", {}, "", "127.0.0.3").status, 403);
    // An address in neither list is closed before anything is read.
    EXPECT_EQ(Request("GET", "/healthz", {}, "", "127.0.0.4").status, 0);
}

TEST_F(ConsoleServer, HealthFollowsTheStoreAndMetricsCountTheJournal)
{
    Start();
    ASSERT_TRUE(testsupport::WaitFor([&] { return Get("/healthz").status == 200; }));
    // Moving the database file away makes the store fail while the console keeps running. The
    // watch notices it only at its next look, so the test waits for 503 instead of expecting it at
    // once.
    std::filesystem::rename(dir.File("Client.db"), dir.File("away.db"));
    HttpAnswer health;
    ASSERT_TRUE(testsupport::WaitFor([&] { return (health = Get("/healthz")).status == 503; }));
    EXPECT_NE(health.body.find("record store"), std::string::npos);
    EXPECT_NE(Get("/metrics").body.find("lockgate_store_up 0\n"), std::string::npos);
    std::filesystem::rename(dir.File("away.db"), dir.File("Client.db"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return Get("/healthz").status == 200; }));

    TCardOperation op;
    op.FrontEnd = "https";
    op.Encoder = "ENC-A";
    op.Kind = TCardOperationKind::Copy;
    op.Outcome = TCardOutcomeKind::Written;
    // The same operation is recorded twice, straight into the journal the console reads, so the
    // counter for its labels must show 2.
    journal.Ended(op);
    journal.Ended(op);
    const HttpAnswer metrics = Get("/metrics");
    EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics.body.find(
                  "lockgate_card_operations_total{front_end=\"https\",kind=\"copy\",outcome=\"ok\"} 2\n"),
              std::string::npos)
        << metrics.body;
}

TEST_F(ConsoleServer, RecordsAreSearchedInTheStoreAndExportedAsCsv)
{
    Start();
    // The record holds a text that starts with "=" and another with HTML tags, so one row can test
    // the escaping of both the page and the CSV file.
    ASSERT_TRUE(store->InsertIssueRecord("=1+1", "2601011200205", "0102205", 1, Now(), Now(),
                                         TDateTime{Now().Value + 1}, false, "<b>李雷</b>", Now()));
    const std::string cookie = CookieOf(SignIn(kPassword));
    const HttpAnswer page = Get("/records?room=205", cookie);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("2601011200205"), std::string::npos);
    // The tags must appear as text, with "<" written as "&lt;", so that a stored value cannot
    // become markup on the page.
    EXPECT_NE(page.body.find("&lt;b&gt;李雷&lt;/b&gt;"), std::string::npos);
    // A search for another room must leave the record out, which shows that the filter works and
    // the page does not simply list everything.
    EXPECT_EQ(Get("/records?room=999", cookie).body.find("2601011200205"), std::string::npos);
    const HttpAnswer csv = Get("/records.csv?room=205", cookie);
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.Header("content-type"), "text/csv; charset=utf-8");
    // The apostrophe put before "=1+1" keeps a spreadsheet from treating the field as a formula.
    EXPECT_NE(csv.body.find(",'=1+1,2601011200205,0102205,"), std::string::npos) << csv.body;
}

} // namespace
