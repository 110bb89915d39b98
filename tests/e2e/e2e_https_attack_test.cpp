// The room-key front end tried as an attacker would, from outside the
// process: lockgate --headless with two encodersim encoders and short limits
// (HandshakeSeconds=3, RequestSeconds=3, 24 connections, 6 per client),
// attacked from loopback addresses of their own. Each row of the table runs
// its attack, then the hotel system's own request (from 127.0.0.1) that must
// still be served while the attack holds its connections, then the log
// lines that must appear, and the texts no entry may hold.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "RoomKeyRig.h"
#include "StoreReader.h"
#include "Wait.h"

using namespace e2e;
using nlohmann::json;

namespace {

const char kLegit[] = "127.0.0.1";
const char kOtherClients[] = "127.0.0.2, 127.0.0.3, 127.0.0.4, 127.0.0.5";
const char kRefusedPeer[] = "127.0.0.9";
constexpr int kPerClient = 6;
constexpr int kMaxConnections = 24;
// HandshakeSeconds and RequestSeconds: short for a quick test, long beside
// the few milliseconds the hotel system's request takes on a loaded machine.
constexpr int kDeadlineSeconds = 3;
// The date in a forged line: a log entry with this stamp was not ours.
const char kForgedStamp[] = "2026-12-18 14:00:00";
const std::string kForgedLine = std::string(kForgedStamp) + " 房间(101)发卡成功";

// Sends bytes to its connections one at a time, every 150 ms, each from the
// start again once they are out, until it goes.
class SlowSender {
public:
    SlowSender(std::vector<std::unique_ptr<HttpConnection>>& connections, std::string bytes, bool raw)
        : connections_(connections), bytes_(std::move(bytes)), raw_(raw), thread_([this] { Run(); })
    {
    }
    ~SlowSender()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void Run()
    {
        for (std::size_t at = 0; !stop_; at = (at + 1) % bytes_.size()) {
            for (auto& c : connections_)
                (void)(raw_ ? c->SendRaw(bytes_.substr(at, 1)) : c->Send(bytes_.substr(at, 1)));
            testsupport::WaitFor([this] { return stop_.load(); }, 150ms);
        }
    }

    std::vector<std::unique_ptr<HttpConnection>>& connections_;
    const std::string bytes_;
    const bool raw_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connections the attack holds, with whatever keeps them busy.
struct Held {
    std::vector<std::unique_ptr<HttpConnection>> connections;
    std::unique_ptr<SlowSender> sender;
    bool AllOpen()
    {
        for (auto& c : connections)
            if (c->ClosedByPeer())
                return false;
        return true;
    }
    bool AllClosed(Clock::duration timeout)
    {
        for (auto& c : connections)
            if (!c->WaitClosed(timeout))
                return false;
        return true;
    }
};

class AttackRig {
public:
    AttackRig()
    {
        MakeCertificate(home);
        MakeCard(home, home.Path("cardA.mfd"), kInfoCode, kGuestSector);
        MakeCard(home, home.Path("cardB.mfd"), kInfoCode, kGuestSector);
        simA = std::make_unique<EncoderSim>(home, home.Path("cardA.mfd"));
        simB = std::make_unique<EncoderSim>(home, home.Path("cardB.mfd"));
        HttpConfig config;
        config.encoderA = simA->Link();
        config.encoderB = simB->Link();
        config.hotelId = "HOTEL1, HOTEL2";
        config.frontEnd = {{"HandshakeSeconds", std::to_string(kDeadlineSeconds)},
                           {"RequestSeconds", std::to_string(kDeadlineSeconds)},
                           {"MaxConnections", std::to_string(kMaxConnections)},
                           {"MaxConnectionsPerClient", std::to_string(kPerClient)},
                           {"AllowedClients", std::string(kLegit) + ", " + kOtherClients}};
        server = std::make_unique<HttpServer>(home, config);
    }

    ConnectOptions From(const std::string& source, bool handshake = true) const
    {
        ConnectOptions options = server->Client(source);
        options.handshake = handshake;
        return options;
    }
    std::unique_ptr<HttpConnection> Connect(const std::string& source, bool handshake = true) const
    {
        return std::make_unique<HttpConnection>(server->HttpPort(), From(source, handshake));
    }
    // `count` connections spread over the other clients, as many from each
    // as the cap allows, from the first one on.
    Held Open(int count, bool handshake, int first = 0) const
    {
        Held held;
        const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        for (int i = 0; i < count; ++i)
            held.connections.push_back(Connect(sources[first + i / kPerClient], handshake));
        return held;
    }
    // The hotel system's request, one connection of its own, with its request id.
    HttpAnswer Legit(const std::string& requestId, const json& body = Body("Remove")) const
    {
        Headers headers = Authorised();
        headers.emplace_back("x-request-id", requestId);
        return Exchange(server->HttpPort(), From(kLegit), RequestBytes("POST", kPath, headers, body.dump()));
    }
    HttpAnswer Raw(const std::string& bytes, const std::string& source = kLegit) const
    {
        return Exchange(server->HttpPort(), From(source), bytes);
    }
    std::string Port() const { return std::to_string(server->HttpPort()); }

    ServerHome home;
    std::unique_ptr<EncoderSim> simA, simB;
    std::unique_ptr<HttpServer> server;
};

std::string AuthorisedHead(const std::string& framing, const std::string& target = kPath)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-app-key: " + kAppKey +
           "\r\nauthorization: Bearer " + kToken + "\r\nContent-Type: application/json\r\n" + framing +
           "\r\n";
}

// Well-formed UTF-8 throughout, as every byte of the log must be.
bool IsUtf8(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead < 0x80                    ? 1
                                   : lead >= 0xC2 && lead <= 0xDF ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                  : 0;
        if (length == 0 || i + length > bytes.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

struct AttackRow {
    const char* name;
    // The attack; what it returns holds its connections until the row ends.
    std::function<Held(AttackRig&)> attack;
    // Texts that entries logged since the row began must hold.
    std::vector<std::string> logged;
    // Texts no entry since the row began may hold.
    std::vector<std::string> notLogged;
    // The attack's connections must still be open when the legitimate
    // request has been answered: it was served beside them, not after.
    bool heldWhileServed = false;
};

Held NoConnections(AttackRig&)
{
    return {};
}

Held SlowHandshakes(AttackRig& rig)
{
    Held held = rig.Open(2 * kPerClient, false);
    held.sender = std::make_unique<SlowSender>(held.connections, ClientHelloBytes(), true);
    return held;
}

Held SlowHeads(AttackRig& rig)
{
    Held held = rig.Open(2 * kPerClient, true);
    held.sender =
        std::make_unique<SlowSender>(held.connections, AuthorisedHead("X-Filler: ") + "aaaa", false);
    return held;
}

Held EndlessChunkedBodies(AttackRig& rig)
{
    Held held = rig.Open(kPerClient, true);
    for (auto& c : held.connections)
        c->Send(AuthorisedHead("Transfer-Encoding: chunked\r\n"));
    held.sender = std::make_unique<SlowSender>(held.connections, "1\r\n \r\n", false);
    return held;
}

// Idle connections up to the caps: the next one from the same client, then
// any next one, is closed before a byte is read; the legitimate request
// gets through once the idle ones have run out of RequestSeconds.
Held IdleOverTheCaps(AttackRig& rig)
{
    Held held = rig.Open(kPerClient, true);
    EXPECT_FALSE(rig.Connect("127.0.0.2")->Handshaken()) << "a seventh connection from one client";
    for (auto& c : rig.Open(kMaxConnections - kPerClient, true, 1).connections)
        held.connections.push_back(std::move(c));
    EXPECT_FALSE(rig.Connect(kLegit)->Handshaken()) << "a connection beyond MaxConnections";
    HttpAnswer served;
    EXPECT_TRUE(testsupport::WaitFor([&] { return (served = rig.Legit("over-the-caps")).status == 201; }, 10s));
    ExpectValid(rig.home, served);
    EXPECT_TRUE(held.AllClosed(10s));
    return held;
}

Held RefusedPeer(AttackRig& rig)
{
    EXPECT_FALSE(rig.Connect(kRefusedPeer)->Handshaken());
    return {};
}

// CR LF percent-encoded in the path, raw in a header, and as JSON escapes in
// a field: nothing reaches the log as a line of its own.
Held ForgedLines(AttackRig& rig)
{
    const std::string forged =
        "HOTEL1%0D%0A2026-12-18%2014:00:00%20%E6%88%BF%E9%97%B4(101)%E5%8F%91%E5%8D%A1%E6%88%90%E5%8A%9F";
    const std::string target = "/fof/v1/hotels/" + forged + "/roomKeysOutbound";
    const std::string body = Body("Remove").dump();
    ExpectProblem(rig.home, rig.Raw(RequestBytes("POST", target, {}, body)), 401);
    const HttpAnswer wrongHotel = rig.Raw(RequestBytes("POST", target, Authorised(), body));
    ExpectProblem(rig.home, wrongHotel, 404);
    EXPECT_NE(
        wrongHotel.document.value("detail", "").find("HOTEL1\\r\\n2026-12-18 14:00:00 房间(101)发卡成功"),
        std::string::npos)
        << wrongHotel.body;
    for (const char* header : {"x-request-id: a\r2026-12-18 14:00:00 房间(101)发卡成功\r\n",
                               "x-request-id: a\n2026-12-18 14:00:00 房间(101)发卡成功\r\n"}) {
        std::string bytes = RequestBytes("POST", kPath, Authorised(), body);
        bytes.insert(bytes.find("\r\n") + 2, header);
        ExpectProblem(rig.home, rig.Raw(bytes), 400);
    }
    json escaped = Body("Remove");
    escaped["roomId"] = "101\r\n" + kForgedLine;
    ExpectProblem(rig.home, rig.Raw(RequestBytes("POST", kPath, Authorised(), escaped.dump())), 400);
    Headers tabbed = Authorised();
    tabbed.emplace_back("x-request-id", "id\t\xE8");
    ExpectValid(rig.home, rig.Raw(RequestBytes("POST", kPath, tabbed, body)));
    return {};
}

// Framing that two parsers could read two ways: 400 (501 for a coding not
// understood) at once, the connection closed, the smuggled request unread.
Held AmbiguousLengths(AttackRig& rig)
{
    const std::string smuggled =
        RequestBytes("POST", kPath, Authorised(), Body("Remove", "ENC-A", "SMUGGLED").dump());
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    const std::pair<std::string, int> cases[] = {
        {length + length, 400},
        {"Content-Length: " + std::to_string(smuggled.size()) + ", " + std::to_string(smuggled.size()) +
             "\r\n",
         400},
        {length + "Transfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: chunked\r\n" + length, 400},
        {"Content-Length: -1\r\n", 400},
        {"Content-Length: abc\r\n", 400},
        {"Transfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
    };
    for (const auto& [framing, status] : cases) {
        SCOPED_TRACE(framing);
        HttpConnection c(rig.server->HttpPort(), rig.From(kLegit));
        EXPECT_TRUE(c.Send(AuthorisedHead(framing) + smuggled));
        const HttpAnswer answer = c.Receive(10s);
        ExpectProblem(rig.home, answer, status);
        EXPECT_EQ(answer.Header("connection"), "close");
        EXPECT_TRUE(c.WaitClosed(10s));
    }
    return {};
}

// Twenty requests in one write: twenty answers, in order, on the one connection.
Held Pipelined(AttackRig& rig)
{
    std::string bytes;
    for (int i = 1; i <= 20; ++i)
        bytes += RequestBytes("POST", kPath, Authorised(),
                              Body("Remove", "ENC-A", "P" + std::to_string(i)).dump());
    HttpConnection c(rig.server->HttpPort(), rig.From(kLegit));
    EXPECT_TRUE(c.Send(bytes));
    std::vector<HttpAnswer> answers;
    for (int i = 1; i <= 20; ++i) {
        answers.push_back(c.Receive(10s));
        EXPECT_EQ(answers.back().document.value("roomId", ""), "P" + std::to_string(i));
    }
    // An interim answer comes when the client asks for one before its body.
    HttpConnection expecting(rig.server->HttpPort(), rig.From(kLegit));
    const std::string body = Body("Remove").dump();
    EXPECT_TRUE(expecting.Send(
        AuthorisedHead("Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n")));
    EXPECT_EQ(expecting.Receive(10s, true).status, 100);
    EXPECT_TRUE(expecting.Send(body));
    answers.push_back(expecting.Receive(10s));
    ExpectValid(rig.home, answers);
    return {};
}

Held OverLong(AttackRig& rig)
{
    const std::string body = Body("Remove").dump();
    for (const std::size_t length : {9000u, 20000u})
        ExpectProblem(
            rig.home,
            rig.Raw(RequestBytes("POST", "/fof/v1/hotels/" + std::string(length, 'H') + "/roomKeysOutbound",
                                 Authorised(), body)),
            414);
    Headers many = Authorised();
    for (int i = 0; i < 200; ++i)
        many.emplace_back("X-Filler-" + std::to_string(i), std::string(100, 'f'));
    ExpectProblem(rig.home, rig.Raw(RequestBytes("POST", kPath, many, body)), 431);
    ExpectProblem(rig.home, rig.Raw(RequestBytes("POST", kPath, Authorised(), std::string(2 << 20, ' '))),
                  413);
    std::string chunked = AuthorisedHead("Transfer-Encoding: chunked\r\n");
    for (int i = 0; i < 20; ++i)
        chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    ExpectProblem(rig.home, rig.Raw(chunked + "0\r\n\r\n"), 413);
    return {};
}

Held InvalidUtf8(AttackRig& rig)
{
    for (const std::string& body : {std::string("\xE8"), std::string("{\"roomId\": \xE9}"),
                                    std::string("{\"keyType\":\"Re\xC0\xAEmove\"}")}) {
        const HttpAnswer answer = rig.Raw(RequestBytes("POST", kPath, Authorised(), body));
        ExpectProblem(rig.home, answer, 400);
        EXPECT_NE(answer.document.value("detail", "").find("not UTF-8"), std::string::npos) << answer.body;
    }
    const HttpAnswer notJson = rig.Raw(RequestBytes("POST", kPath, Authorised(), "{\"roomId\": tru"));
    ExpectProblem(rig.home, notJson, 400);
    EXPECT_EQ(notJson.document.value("detail", ""),
              "The body is not JSON: it ends before its JSON does (after 14 bytes)");
    return {};
}

Held WrongHotel(AttackRig& rig)
{
    const unsigned before = SimRequests(*rig.simA);
    const std::size_t records =
        QueryRows(rig.home.Path("Client.db"), "select * from T_IssueCardRecord").size();
    for (const char* hotel : {"SOME-OTHER-HOTEL", "..", "%00", "hotel1", "HOTEL1%20"}) {
        SCOPED_TRACE(hotel);
        const HttpAnswer answer =
            rig.Raw(RequestBytes("POST", std::string("/fof/v1/hotels/") + hotel + "/roomKeysOutbound",
                                 Authorised(), Body("New").dump()));
        ExpectProblem(rig.home, answer, 404);
    }
    EXPECT_EQ(SimRequests(*rig.simA), before);
    EXPECT_EQ(QueryRows(rig.home.Path("Client.db"), "select * from T_IssueCardRecord").size(), records);
    const HttpAnswer second = rig.Raw(
        RequestBytes("POST", "/fof/v1/hotels/HOTEL2/roomKeysOutbound", Authorised(), Body("Remove").dump()));
    ExpectValid(rig.home, second);
    return {};
}

// A request refused on its head never has its body read as a next request.
Held RefusedBodies(AttackRig& rig)
{
    const std::string inner =
        RequestBytes("POST", kPath, Authorised(), Body("Remove", "ENC-A", "INNER").dump());
    const std::string outers[] = {
        RequestBytes("POST", kPath, {{"x-app-key", kAppKey}}, inner),
        RequestBytes("POST", "/fof/v1/hotels/ELSEWHERE/roomKeysOutbound", Authorised(), inner),
        RequestBytes("GET", kPath, Authorised(), inner),
    };
    for (const std::string& outer : outers) {
        HttpConnection c(rig.server->HttpPort(), rig.From(kLegit));
        EXPECT_TRUE(c.Send(outer));
        const HttpAnswer first = c.Receive(10s);
        EXPECT_TRUE(first.status == 401 || first.status == 404 || first.status == 405) << first.body;
        ExpectProblem(rig.home, first, first.status);
        if (first.status == 405) {
            EXPECT_EQ(first.Header("allow"), "POST");
        }
        EXPECT_EQ(c.Receive(5s).status, 0) << "the refused request's body was answered";
    }
    return {};
}

Held Acceptable(AttackRig& rig)
{
    const std::pair<const char*, int> cases[] = {
        {"application/json;q=0", 406},
        {"application/json; q=0.000, */*;q=0.5", 406},
        {"*/*;q=0", 406},
        {"text/html", 406},
        {"application/json;q=0.001", 201},
        {"text/html, application/*;q=0.2", 201},
    };
    for (const auto& [accept, status] : cases) {
        SCOPED_TRACE(accept);
        Headers headers = Authorised();
        headers.emplace_back("Accept", accept);
        const HttpAnswer answer = rig.Raw(RequestBytes("POST", kPath, headers, Body("Remove").dump()));
        if (status == 201)
            ExpectValid(rig.home, answer);
        else
            ExpectProblem(rig.home, answer, status);
    }
    return {};
}

std::vector<LogEntry> EntriesSince(const ServerHome& home, std::size_t mark)
{
    std::vector<LogEntry> entries = home.Log().entries;
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(std::min(mark, entries.size())));
    return entries;
}

bool HasEntryWith(const std::vector<LogEntry>& entries, const std::string& text)
{
    return std::any_of(entries.begin(), entries.end(),
                       [&](const LogEntry& e) { return e.text.find(text) != std::string::npos; });
}

} // namespace

TEST(RoomKeysUnderAttack, EveryAttackFailsAndTheHotelSystemIsServed)
{
    std::signal(SIGPIPE, SIG_IGN);
    AttackRig rig;
    const std::string to = " to the room-key port " + rig.Port();
    const std::string within = " (" + std::to_string(kDeadlineSeconds) + " s)";
    const std::string path = std::string(kPath);
    const std::vector<AttackRow> rows = {
        {"slow handshakes",
         SlowHandshakes,
         {to + " closed: the TLS handshake did not end within HandshakeSeconds" + within},
         {},
         true},
        {"slow request heads",
         SlowHeads,
         {to + " closed: the request head did not come whole within RequestSeconds" + within},
         {"X-Filler"},
         true},
        {"never-ending chunked bodies",
         EndlessChunkedBodies,
         {to + " closed: the request body did not come whole within RequestSeconds" + within},
         {"HTTP POST " + path + " from 127.0.0.2"},
         true},
        {"idle connections over the caps",
         IdleOverTheCaps,
         {"Connection from 127.0.0.2" + to + " closed: MaxConnectionsPerClient (6) are open from it",
          "Connection from 127.0.0.1" + to + " closed: MaxConnections (24) are open",
          to + " closed: no request came within RequestSeconds" + within},
         {}},
        {"a refused peer",
         RefusedPeer,
         {"Connection from 127.0.0.9" + to + " refused: not in AllowedClients"},
         {"from 127.0.0.9:", "HTTP POST " + path + " from 127.0.0.9"}},
        {"forged CR LF in path and headers",
         ForgedLines,
         {"HTTP 401 from 127.0.0.1: The x-app-key header is missing.",
          "HTTP 404 for POST /fof/v1/hotels/HOTEL1%0D%0A2026-12-18%2014:00:00%20%E6%88%BF",
          "HTTP 400 for POST " + path + " from 127.0.0.1: The field roomId holds a control character",
          "HTTP POST " + path + " from 127.0.0.1 (x-request-id id\\t\\xE8)"},
         {"\r2026", "\n2026"}},
        {"duplicate and contradictory lengths", AmbiguousLengths, {}, {"SMUGGLED"}},
        {"pipelining", Pipelined, {}, {}},
        {"over-long target, head and body", OverLong, {}, {"HHHHHHHH"}},
        {"invalid UTF-8",
         InvalidUtf8,
         {"HTTP 400 for POST " + path + " from 127.0.0.1: The body is not UTF-8: byte 1 of 1"},
         {}},
        {"wrong hotelId",
         WrongHotel,
         {"HTTP 404 for POST /fof/v1/hotels/SOME-OTHER-HOTEL/roomKeysOutbound from 127.0.0.1: The hotel "
          "SOME-OTHER-HOTEL is not served by this door-lock system (it serves HOTEL1, HOTEL2)",
          "HTTP 404 for POST /fof/v1/hotels/%00/roomKeysOutbound from 127.0.0.1: The hotel \\x00 is not "
          "served"},
         {"发卡成功"}},
        {"refused requests with a request for a body", RefusedBodies, {}, {"INNER"}},
        {"q=0 in Accept", Acceptable, {}, {}},
        {"nothing but the hotel system", NoConnections, {}, {}},
    };
    int n = 0;
    for (const AttackRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t mark = rig.home.Log().entries.size();
        Held held = row.attack(rig);
        const std::string id = "legit-" + std::to_string(++n);
        const HttpAnswer served = rig.Legit(id);
        ExpectValid(rig.home, served);
        EXPECT_EQ(served.document.value("responseCode", ""), "OK") << served.body;
        if (row.heldWhileServed) {
            EXPECT_TRUE(held.AllOpen())
                << "the hotel system was served only after the attack's connections closed";
            EXPECT_TRUE(held.AllClosed(10s)) << "the server left the attack's connections open";
        }
        const std::vector<std::string> legit = {
            "HTTP POST " + path + " from 127.0.0.1 (x-request-id " + id + ")",
            "HTTP 201 for POST " + path + " from 127.0.0.1 (x-request-id " + id + "): responseCode OK"};
        EXPECT_TRUE(rig.home.WaitForLog([&](const std::vector<LogEntry>&) {
            const std::vector<LogEntry> since = EntriesSince(rig.home, mark);
            for (const auto* wanted : {&row.logged, &legit})
                for (const std::string& start : *wanted)
                    if (!HasEntryWith(since, start))
                        return false;
            return true;
        })) << "missing among:\n"
            << [&] {
                   std::string all;
                   for (const LogEntry& e : EntriesSince(rig.home, mark))
                       all += e.text + "\n";
                   return all;
               }();
        held = {};
        for (const LogEntry& entry : EntriesSince(rig.home, mark)) {
            for (const std::string& text : row.notLogged)
                EXPECT_EQ(entry.text.find(text), std::string::npos) << entry.text;
            EXPECT_NE(entry.stamp, kForgedStamp) << entry.text;
        }
    }
    const std::string log = ReadFile(rig.home.LogPath());
    EXPECT_TRUE(IsUtf8(log)) << "raw bytes of a request reached the log";
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find(kAppKey), std::string::npos);
    EXPECT_TRUE(rig.home.Log().stray.empty()) << rig.home.Log().stray;
}

// The token file is read again when it changes: a rotated token applies at
// once and the old one stops; a missing or empty file, or one that others
// may read, refuses every request and is told once; put right, it serves.
TEST(RoomKeysUnderAttack, TheTokenFileIsReadAgainWhenItChanges)
{
    std::signal(SIGPIPE, SIG_IGN);
    AttackRig rig;
    const std::string file = rig.home.Path("token.txt");
    const auto withToken = [](const std::string& token) {
        return Headers{{"x-app-key", kAppKey}, {"authorization", "Bearer " + token}};
    };
    std::vector<HttpAnswer> served;
    const auto post = [&](const std::string& token) {
        HttpAnswer answer = rig.Raw(RequestBytes("POST", kPath, withToken(token), Body("Remove").dump()));
        if (answer.status == 201)
            served.push_back(answer);
        else
            ExpectProblem(rig.home, answer, answer.status);
        return answer.status;
    };
    const auto logged = [&](const std::string& text) {
        return rig.home.WaitForLog([&](const std::vector<LogEntry>& entries) {
            return std::any_of(entries.begin(), entries.end(),
                               [&](const LogEntry& e) { return e.text == text; });
        });
    };
    ASSERT_EQ(post(kToken), 201);

    WriteFile(file, "rotated-token-2\n");
    EXPECT_EQ(post(kToken), 401) << "the old token still works";
    EXPECT_EQ(post("rotated-token-2"), 201);
    EXPECT_TRUE(logged("The token file " + file + " has changed: its new token applies from now on"));

    // Replaced by a new file, as an atomic rotation does.
    WriteFile(file + ".new", "rotated-token-3");
    ::chmod((file + ".new").c_str(), 0600);
    ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
    EXPECT_EQ(post("rotated-token-2"), 401);
    EXPECT_EQ(post("rotated-token-3"), 201);

    std::remove(file.c_str());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(post("rotated-token-3"), 401) << "a deleted token file still lets requests in";
    const std::string missing =
        "The room-key front end refuses every request: the token file " + file + " is missing";
    EXPECT_TRUE(logged(missing));
    EXPECT_EQ(CountEntries(rig.home.Log().entries, missing), 1u);

    WriteFile(file, "");
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(post("rotated-token-3"), 401);
    EXPECT_TRUE(logged("The room-key front end refuses every request: the token file " + file + " is empty"));

    WriteFile(file, "rotated-token-4");
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(post("rotated-token-4"), 401) << "a token file others may read is used";
    EXPECT_TRUE(logged("The room-key front end refuses every request: the token file " + file +
                       " may be read by its group or by others (mode 0644): chmod 600 " + file));

    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(post("rotated-token-4"), 201);
    EXPECT_TRUE(logged("The token file " + file + " holds a token again: requests are served"));
    ExpectValid(rig.home, served);
}
