/*
 * Holds the console's open sessions and the sign-in pauses per address in two in-memory maps, and
 * reads and writes the texts around them: cookies, form values, Origin and Referer. A sign-in asks
 * Wait, reports Failed or Succeeded, and on success calls Open; the new id leaves through
 * SessionCookieHeader, comes back with later requests through SessionCookie, and Find turns it
 * into the session again. No timer sweeps the tables, so entries leave them only in the course of
 * such calls. libsodium must be initialised before the first Open.
 */
#include "ConsoleSessionUnit.h"

#include <sodium.h>

#include <algorithm>

#include "HttpsServerUnit.h"
#include "PlainTextUnit.h"

const char ConsoleCookieName[] = "lockgate_console";

namespace {

// A form field: '+' is a blank, then the %XX escapes.
std::string FormDecoded(std::string text)
{
    // Blanks come first: "a%2Bb+c" becomes "a%2Bb c" and then "a+b c". After the decoding, the
    // escaped plus would turn into a blank too.
    std::replace(text.begin(), text.end(), '+', ' ');
    return PercentDecoded(text);
}

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

TConsoleSession TConsoleSessions::Open(const std::string& peer, Clock::time_point now)
{
    TEntry entry{{RandomHex(32), RandomHex(32), peer}, now, now};
    TMutexLock lock(mutex_);
    // The session unseen for longest goes, not the one opened first. Expired sessions nobody asked
    // for again still lie in the map, so they are the first to make room.
    if (sessions_.size() >= MaxSessions) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second.LastSeen < oldest->second.LastSeen)
                oldest = it;
        sessions_.erase(oldest);
    }
    sessions_[entry.Session.Id] = entry;
    return entry.Session;
}

std::optional<TConsoleSession> TConsoleSessions::Find(const std::string& id, Clock::time_point now)
{
    if (id.empty())
        return std::nullopt;
    TMutexLock lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end())
        return std::nullopt;
    // At the limit itself the session is already over. Each successful look-up moves LastSeen on,
    // so a session in steady use has no fixed end.
    if (now - it->second.LastSeen >= idleLimit_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.LastSeen = now;
    return it->second.Session;
}

void TConsoleSessions::Close(const std::string& id)
{
    TMutexLock lock(mutex_);
    sessions_.erase(id);
}

std::size_t TConsoleSessions::Count() const
{
    TMutexLock lock(mutex_);
    return sessions_.size();
}

TSignInThrottle::Clock::duration TSignInThrottle::Wait(const std::string& peer, Clock::time_point now) const
{
    TMutexLock lock(mutex_);
    const auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.NotBefore <= now)
        return Clock::duration::zero();
    return it->second.NotBefore - now;
}

void TSignInThrottle::Failed(const std::string& peer, Clock::time_point now)
{
    TMutexLock lock(mutex_);
    // An address that has been quiet for the longest pause starts afresh.
    for (auto it = peers_.begin(); peers_.size() >= MaxAddresses && it != peers_.end();)
        it = now - it->second.Last > LongestPause ? peers_.erase(it) : std::next(it);
    // An address already in the table needs no new place, so none is pushed out for it.
    if (peers_.size() >= MaxAddresses && !peers_.count(peer)) {
        // Still full of addresses that failed within the minute: the one
        // that failed longest ago makes room.
        auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
            return a.second.Last < b.second.Last;
        });
        peers_.erase(oldest);
    }
    TEntry& entry = peers_[peer];
    entry.Failures += 1;
    entry.Last = now;
    const int over = entry.Failures - FreeFailures;
    if (over <= 0)
        return;
    // Failures 1 to 3 cost nothing; the 4th gives 1 s, the 5th 2 s, the 9th 32 s, and from the
    // 10th on it is 60 s. Ending the doubling at 7 also keeps the shift within its type.
    const auto pause = std::chrono::seconds(over >= 7 ? LongestPause.count() : (1LL << (over - 1)));
    entry.NotBefore = now + std::min<Clock::duration>(pause, LongestPause);
}

void TSignInThrottle::Succeeded(const std::string& peer)
{
    TMutexLock lock(mutex_);
    peers_.erase(peer);
}

std::string RandomHex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex writes a closing null, hence the extra byte, taken off again below: 32 bytes
    // give 64 digits.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
}

bool SameToken(const std::string& a, const std::string& b)
{
    // sodium_memcmp needs equal lengths, so the sizes are compared first. Two empty texts are not
    // the same, so a form without a token never matches.
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string SessionCookie(const THttpRequest& request)
{
    const std::string prefix = std::string(ConsoleCookieName) + "=";
    for (const THttpHeader& header : request.Headers) {
        if (Lower(header.Name) != "cookie")
            continue;
        std::size_t start = 0;
        while (start <= header.Value.size()) {
            std::size_t end = header.Value.find(';', start);
            if (end == std::string::npos)
                end = header.Value.size();
            const std::string pair = Trimmed(header.Value.substr(start, end - start));
            // The prefix ends in '=', so a cookie whose name merely begins alike is passed over.
            // The first match wins.
            if (pair.compare(0, prefix.size(), prefix) == 0)
                return pair.substr(prefix.size());
            start = end + 1;
        }
    }
    return {};
}

std::string SessionCookieHeader(const std::string& id, bool secure)
{
    return std::string(ConsoleCookieName) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}

std::string ExpiredCookieHeader(bool secure)
{
    // Name and Path must be those of SessionCookieHeader, or the browser would keep the session's
    // cookie beside this one.
    return std::string(ConsoleCookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}

std::string CrossSiteProblem(const THttpRequest& request, bool tls)
{
    const std::string host = Trimmed(request.Header("host"));
    if (host.empty())
        return "the request names no Host";
    const std::string own = Lower(std::string(tls ? "https://" : "http://") + host);
    // An Origin that is present decides alone, even "null"; the Referer is not consulted then.
    if (request.HasHeader("origin")) {
        const std::string origin = Lower(Trimmed(request.Header("origin")));
        return origin == own ? std::string() : "its Origin is not the console's own";
    }
    const std::string referer = Lower(Trimmed(request.Header("referer")));
    if (referer.empty())
        return "it carries neither Origin nor Referer";
    // The slash belongs to the comparison: with Host "desk", a page of "desk2" would pass without
    // it.
    if (referer.compare(0, own.size() + 1, own + "/") != 0)
        return "its Referer is not a page of the console";
    return {};
}

std::string FormValue(const std::string& form, const std::string& name)
{
    std::size_t start = 0;
    while (start <= form.size()) {
        std::size_t end = form.find('&', start);
        if (end == std::string::npos)
            end = form.size();
        const std::string pair = form.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        // A name without '=' gives an empty value, and of repeated names the first counts.
        if (FormDecoded(pair.substr(0, equals)) == name)
            return equals == std::string::npos ? std::string() : FormDecoded(pair.substr(equals + 1));
        start = end + 1;
    }
    return {};
}

std::string QueryOf(const std::string& target)
{
    const std::size_t question = target.find('?');
    if (question == std::string::npos)
        return {};
    const std::size_t hash = target.find('#', question);
    return target.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
}
