#pragma once
// Who is signed in to the console. A session is a random id (32 bytes from
// libsodium, as hex) in an HttpOnly, SameSite=Strict cookie, with a token of
// its own for its forms (CSRF): a form post must carry the token and come
// from the console's own origin. A session ends when it is signed out or
// has seen no request for the time-out. Failed sign-ins pause the address
// they came from, longer with each failure; a flood of addresses cannot
// grow the table without bound.
//
// Safe to share between threads: one lock, held only to look up or change
// the tables.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "HttpsServerUnit.h"
#include "MutexUnit.h"

extern const char ConsoleCookieName[];

struct TConsoleSession {
    std::string Id;
    std::string Token; // the session's forms carry it
    std::string Peer;  // the address it was signed in from
};

class TConsoleSessions {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t MaxSessions = 256;

    explicit TConsoleSessions(Clock::duration idleLimit) : idleLimit_(idleLimit) {}

    // A new session; the oldest is dropped when MaxSessions are open.
    TConsoleSession Open(const std::string& peer, Clock::time_point now = Clock::now());
    // The session of that id while it lives (its time-out starts again),
    // or none; a session past its time-out is dropped.
    std::optional<TConsoleSession> Find(const std::string& id, Clock::time_point now = Clock::now());
    void Close(const std::string& id);
    std::size_t Count() const;

private:
    struct TEntry {
        TConsoleSession Session;
        Clock::time_point Opened, LastSeen;
    };
    const Clock::duration idleLimit_;
    mutable TMutex mutex_;
    std::map<std::string, TEntry> sessions_ GUARDED_BY(mutex_);
};

// The pause after failed sign-ins, per address: none for the first few
// failures, then doubling from one second up to a minute; a success clears it.
class TSignInThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int FreeFailures = 3;
    static constexpr std::chrono::seconds LongestPause{60};
    static constexpr std::size_t MaxAddresses = 4096;

    // How long the address must still wait before its next try (zero: it may try now).
    Clock::duration Wait(const std::string& peer, Clock::time_point now = Clock::now()) const;
    void Failed(const std::string& peer, Clock::time_point now = Clock::now());
    void Succeeded(const std::string& peer);

private:
    struct TEntry {
        int Failures = 0;
        Clock::time_point NotBefore, Last;
    };
    mutable TMutex mutex_;
    std::map<std::string, TEntry> peers_ GUARDED_BY(mutex_);
};

// 2n random bytes from libsodium as lower-case hex.
std::string RandomHex(std::size_t bytes);
// Whether two secrets are the same, in time that does not tell where they differ.
bool SameToken(const std::string& a, const std::string& b);

// The session id the request's Cookie header carries, or empty.
std::string SessionCookie(const THttpRequest& request);
// The Set-Cookie value of a session: HttpOnly, SameSite=Strict, Path=/, and
// Secure unless the console is plain HTTP.
std::string SessionCookieHeader(const std::string& id, bool secure);
// The Set-Cookie value that ends it in the browser.
std::string ExpiredCookieHeader(bool secure);

// Why a form post does not come from the console's own page, or empty: its
// Origin (or, without one, its Referer) must be this scheme and the
// request's own Host.
std::string CrossSiteProblem(const THttpRequest& request, bool tls);

// A value of an application/x-www-form-urlencoded body or a query ("a=1&b=2"),
// decoded; empty when missing.
std::string FormValue(const std::string& form, const std::string& name);
// The query of a request target (after '?', before '#'), or empty.
std::string QueryOf(const std::string& target);
