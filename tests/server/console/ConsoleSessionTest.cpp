/*
 * These tests cover what the console's sign-in rests on: the table of sessions, the pauses after
 * failed attempts, the origin check for forms, and the reading of cookies, form fields and tokens.
 * Where time matters it is passed in as a value, so minutes of idling or pausing are tested
 * without waiting. Both tables are also filled past their limits to show that they stay bounded.
 */
#include <gtest/gtest.h>

#include <set>

#include "ConsoleSessionUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ConsoleSessions, AnIdleSessionEndsAtItsTimeOutAndUseKeepsItAlive)
{
    TConsoleSessions sessions(30min);
    // An arbitrary starting point an hour after the clock's zero; all other times are counted from
    // it.
    const auto t0 = Clock::time_point{} + 1h;
    const TConsoleSession session = sessions.Open("10.0.0.5", t0);
    EXPECT_EQ(session.Id.size(), 64u);
    EXPECT_EQ(session.Token.size(), 64u);
    EXPECT_NE(session.Id, session.Token);
    ASSERT_TRUE(sessions.Find(session.Id, t0 + 29min));
    ASSERT_TRUE(sessions.Find(session.Id, t0 + 58min)); // 29 min after its last use
    // The last use was at 58 minutes, so at 88 the session has been idle for exactly 30, and
    // reaching the limit already ends it.
    EXPECT_FALSE(sessions.Find(session.Id, t0 + 88min));
    // Once past its time-out it is gone, not merely refused once.
    EXPECT_FALSE(sessions.Find(session.Id, t0 + 58min));
    EXPECT_EQ(sessions.Count(), 0u);
}

TEST(ConsoleSessions, SignOutEndsOnlyThatSessionAndUnknownIdsFindNothing)
{
    TConsoleSessions sessions(30min);
    const auto a = sessions.Open("10.0.0.5"), b = sessions.Open("10.0.0.6");
    sessions.Close(a.Id);
    EXPECT_FALSE(sessions.Find(a.Id));
    EXPECT_TRUE(sessions.Find(b.Id));
    // None of these may find the open session: an empty id, a short one, the real id without its
    // first character, and the session's form token, which is a different secret from its id.
    for (const std::string& id : {std::string(), std::string("x"), b.Id.substr(1), b.Token})
        EXPECT_FALSE(sessions.Find(id)) << id;
}

TEST(ConsoleSessions, IdsAreFreshRandomAndTheTableStaysBounded)
{
    TConsoleSessions sessions(30min);
    std::set<std::string> ids;
    const auto t0 = Clock::time_point{} + 1h;
    std::string first;
    // Opens ten sessions more than the table holds, one second apart, so it is clear which is the
    // oldest.
    for (std::size_t i = 0; i < TConsoleSessions::MaxSessions + 10; ++i) {
        const auto session = sessions.Open("10.0.0.1", t0 + std::chrono::seconds(i));
        if (i == 0)
            first = session.Id;
        ids.insert(session.Id);
    }
    EXPECT_EQ(ids.size(), TConsoleSessions::MaxSessions + 10);
    EXPECT_EQ(sessions.Count(), TConsoleSessions::MaxSessions);
    // One minute is far below the time-out, so the first session is missing because it was pushed
    // out, not because it expired.
    EXPECT_FALSE(sessions.Find(first, t0 + 1min)); // the oldest went
}

TEST(SignInThrottle, PausesAnAddressAfterItsFreeFailuresDoublingUpToAMinute)
{
    TSignInThrottle throttle;
    auto now = Clock::time_point{} + 1h;
    std::vector<long long> pauses;
    for (int i = 0; i < 12; ++i) {
        throttle.Failed("10.0.0.9", now);
        pauses.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(throttle.Wait("10.0.0.9", now)).count());
        now += 2min; // long after the pause, so each one is seen from its start
    }
    // The first three failures cost nothing. The fourth brings one second and each further one
    // doubles it, up to 32 at the ninth; the tenth would reach 64 and is held at 60.
    EXPECT_EQ(pauses, (std::vector<long long>{0, 0, 0, 1, 2, 4, 8, 16, 32, 60, 60, 60}));
    // Another address is not held up; a success clears the pause.
    EXPECT_EQ(throttle.Wait("10.0.0.10", now - 2min), Clock::duration::zero());
    throttle.Succeeded("10.0.0.9");
    // This would be the thirteenth failure and cost a minute if the success had not reset the
    // count; instead it is a free first one.
    throttle.Failed("10.0.0.9", now);
    EXPECT_EQ(throttle.Wait("10.0.0.9", now), Clock::duration::zero());
}

TEST(SignInThrottle, AFloodOfAddressesDoesNotGrowTheTableWithoutBound)
{
    TSignInThrottle throttle;
    const auto now = Clock::time_point{} + 1h;
    // Four failures, the number that starts a pause, so there is something to lose when the entry
    // is dropped.
    for (int i = 0; i < 4; ++i)
        throttle.Failed("10.9.9.9", now);
    ASSERT_GT(throttle.Wait("10.9.9.9", now), Clock::duration::zero());
    for (std::size_t i = 0; i < TSignInThrottle::MaxAddresses * 2; ++i)
        throttle.Failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), now + 1s);
    // The table made room by dropping the oldest failure; the newest are kept.
    EXPECT_EQ(throttle.Wait("10.9.9.9", now), Clock::duration::zero());
}

// Builds a POST with nothing but the given headers, which is all the origin check needs.
THttpRequest Post(std::vector<THttpHeader> headers)
{
    THttpRequest request;
    request.Method = "POST";
    request.Headers = std::move(headers);
    return request;
}

TEST(ConsoleSessions, AFormPostMustComeFromTheConsolesOwnOrigin)
{
    struct TCase {
        const char* Name;
        std::vector<THttpHeader> Headers;
        bool Tls;
        bool Allowed;
    };
    // The origin must agree with the Host header in scheme, host and port, ignoring letter case.
    // The Referer is consulted only when there is no Origin, and its host must match as a whole,
    // so "desk:8443.evil.example" fails. With neither header, or without a Host, the form is
    // refused.
    const TCase cases[] = {
        {"same origin", {{"Host", "desk:8443"}, {"Origin", "https://desk:8443"}}, true, true},
        {"letter case", {{"Host", "Desk:8443"}, {"Origin", "https://DESK:8443"}}, true, true},
        {"other site", {{"Host", "desk:8443"}, {"Origin", "https://evil.example"}}, true, false},
        {"other port", {{"Host", "desk:8443"}, {"Origin", "https://desk:9443"}}, true, false},
        {"plain http to a tls console", {{"Host", "desk:8443"}, {"Origin", "http://desk:8443"}}, true, false},
        {"opaque origin", {{"Host", "desk:8443"}, {"Origin", "null"}}, true, false},
        {"origin wins over a good referer",
         {{"Host", "desk:8443"}, {"Origin", "https://evil.example"}, {"Referer", "https://desk:8443/status"}},
         true,
         false},
        {"referer alone, own page",
         {{"Host", "desk:8443"}, {"Referer", "https://desk:8443/status"}},
         true,
         true},
        {"referer of a look-alike host",
         {{"Host", "desk:8443"}, {"Referer", "https://desk:8443.evil.example/"}},
         true,
         false},
        {"neither", {{"Host", "desk:8443"}}, true, false},
        {"no host", {{"Origin", "https://desk:8443"}}, true, false},
        {"plain loopback", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, false, true},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(CrossSiteProblem(Post(c.Headers), c.Tls).empty(), c.Allowed) << c.Name;
}

TEST(ConsoleSessions, CookiesAndFormsAreReadAsBrowsersWriteThem)
{
    const auto cookie = [](const std::string& header) {
        THttpRequest request;
        request.Headers = {{"Cookie", header}};
        return SessionCookie(request);
    };
    EXPECT_EQ(cookie("a=1; lockgate_console=abc; b=2"), "abc");
    // The cookie's name must match as a whole: a longer name that begins with it is passed over,
    // and so is one that ends with it.
    EXPECT_EQ(cookie("lockgate_console2=evil; lockgate_console=good"), "good");
    EXPECT_EQ(cookie("xlockgate_console=evil"), "");
    EXPECT_EQ(cookie(""), "");

    EXPECT_EQ(FormValue("password=a%20b+c%26d&csrf=1", "password"), "a b c&d");
    EXPECT_EQ(FormValue("password=&csrf=1", "password"), "");
    EXPECT_EQ(FormValue("csrf=1", "password"), "");
    // Field names are decoded too: %77 is "w". An escape that is not two hex digits, like "%zz" or
    // the cut-off "%4", stays as typed.
    EXPECT_EQ(FormValue("pass%77ord=x", "password"), "x");
    EXPECT_EQ(FormValue("p=%zz%4", "p"), "%zz%4");
    EXPECT_EQ(QueryOf("/operations?room=205&page=2#top"), "room=205&page=2");
    EXPECT_EQ(QueryOf("/operations"), "");

    // The second argument says whether the console runs on TLS. It adds the Secure flag and leaves
    // the other flags as they are.
    const std::string secure = SessionCookieHeader("id", true), plain = SessionCookieHeader("id", false);
    for (const char* flag : {"HttpOnly", "SameSite=Strict", "Path=/"}) {
        EXPECT_NE(secure.find(flag), std::string::npos) << flag;
        EXPECT_NE(plain.find(flag), std::string::npos) << flag;
    }
    EXPECT_NE(secure.find("; Secure"), std::string::npos);
    EXPECT_EQ(plain.find("Secure"), std::string::npos);
    EXPECT_NE(ExpiredCookieHeader(true).find("Max-Age=0"), std::string::npos);
}

TEST(ConsoleSessions, TokensCompareWholeAndNeverEmpty)
{
    EXPECT_TRUE(SameToken("abc", "abc"));
    EXPECT_FALSE(SameToken("abc", "abd"));
    EXPECT_FALSE(SameToken("abc", "abcd"));
    // Two empty tokens do not count as equal; otherwise a form without a token would match a
    // session that has none.
    EXPECT_FALSE(SameToken("", ""));
}

} // namespace
