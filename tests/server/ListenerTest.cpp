#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "InterfaceKindUnit.h"
#include "ListenerUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "ProcessWideUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"
#include "Wait.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using asio::ip::tcp;

// Collects memo lines under a lock, so a listener thread may append while the test thread reads.
class TTestMemo : public TInfoMemo {
public:
    void Append(const std::string& line) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
    }
    // Returns a copy made under the lock; a reference would let the caller read the vector while
    // another thread appends to it.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// What the fake handlers saw, shared across connection threads.
struct TRecord {
    // Guards Texts only. The gate has its own lock, so a handler waiting there does not keep
    // others from recording or a test from calling Texts().
    std::mutex Lock;
    std::vector<std::string> Texts;
    // Atomic so that tests can poll them without a lock. Destroyed rises in the destructor, which
    // can be later than the moment the client has its reply.
    std::atomic<int> Created{0}, Destroyed{0};
    // A request "block" waits here until released.
    std::mutex GateLock;
    std::condition_variable Gate;
    // Read and written under GateLock. It stays true once set, so a later "block" request in the
    // same test passes straight through.
    bool Open = false;
    std::atomic<int> Blocked{0};
};

// Answers "echo:<text>" and a NUL; "throw" writes a part and fails; "block" waits for the gate.
class TFakeHandler : public TMessageHandler {
public:
    TFakeHandler(TInfoMemo& memo, TRecord& record) : TMessageHandler(memo), record_(record)
    {
        ++record_.Created;
    }
    ~TFakeHandler() override { ++record_.Destroyed; }
    void HandleMessage(TConnection& connection, const std::string& text) override
    {
        {
            // The inner scope releases the lock before the text is acted on. Holding it through
            // the gate wait would stall the other handlers and Texts().
            std::lock_guard<std::mutex> guard(record_.Lock);
            record_.Texts.push_back(text);
        }
        if (text == "throw") {
            // Sent before the throw, and without a NUL, so a test can see that output already
            // written survives the error.
            connection.Write("partial");
            throw ELockgateError("handler failed: 门锁");
        }
        if (text == "block") {
            // Raised before the wait, so a test that sees it knows the request is in the handler's
            // hands.
            ++record_.Blocked;
            std::unique_lock<std::mutex> lock(record_.GateLock);
            // The predicate covers a gate opened before this wait begins as well as spurious
            // wakeups.
            record_.Gate.wait(lock, [this] { return record_.Open; });
        }
        // The NUL is appended as a one-character string, because the literal "\0" would convert to
        // an empty string and end nothing.
        connection.Write("echo:" + text + std::string(1, '\0'));
    }

private:
    TRecord& record_;
};

class ListenerTest : public testing::Test {
protected:
    void SetUp() override { log_ = std::make_unique<TLogFile>(dir_.File("test.LOG"), &options_); }

    // The kind's listener as the kinds' table builds it (only kind 1 follows
    // the keep flag), on a free port, with these listen settings.
    TListenerConfig Config(int32_t kind, const TListenOptions& options = {}, int32_t port = 0)
    {
        TListenerConfig config = ListenerConfigForKind(kind, options_, keep_);
        config.Port = port;
        config.Options = options;
        return config;
    }

    std::unique_ptr<TListener> Make(const TListenerConfig& config)
    {
        return std::make_unique<TListener>(
            memo_, config, [this](TInfoMemo& memo) { return std::make_unique<TFakeHandler>(memo, record_); },
            *log_);
    }

    std::unique_ptr<TListener> Start(int32_t kind, const TListenOptions& options = {})
    {
        auto listener = Make(Config(kind, options));
        listener->Activate();
        EXPECT_NE(listener->Port(), 0);
        return listener;
    }

    // A connection from the peer address `from` (127.0.0.2 is another peer
    // on the loopback) to the address `to`.
    tcp::socket Connect(uint16_t port, const char* from = nullptr, const char* to = "127.0.0.1")
    {
        tcp::socket socket(io_);
        // Opened by hand because a source address has to be bound before connecting. Port 0 in
        // that bind leaves the source port to the system.
        socket.open(tcp::v4());
        if (from)
            socket.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
        socket.connect(tcp::endpoint(asio::ip::make_address_v4(to), port));
        // A broken listener fails the test instead of hanging it.
        timeval timeout{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return socket;
    }

    static void Send(tcp::socket& socket, const std::string& bytes)
    {
        asio::write(socket, asio::buffer(bytes));
    }

    // The next reply up to its NUL; "<closed>" when the server closes first.
    static std::string Reply(tcp::socket& socket)
    {
        std::string reply;
        // One byte per read, so nothing behind the NUL is taken from the socket and the next reply
        // is left for the next call.
        char c;
        for (;;) {
            asio::error_code ec;
            size_t n = socket.read_some(asio::buffer(&c, 1), ec);
            // A reset counts as a close too, since a server that closes with unread bytes pending
            // may cause one. Text received before the close is kept: "partial" and then a close
            // gives "partial<closed>".
            if (ec == asio::error::eof || ec == asio::error::connection_reset)
                return reply.empty() ? "<closed>" : reply + "<closed>";
            // Other errors come back as text, so the comparison in the test fails and shows the
            // message.
            if (ec)
                return "<error " + ec.message() + ">";
            if (n == 1 && c == '\0')
                return reply;
            reply.append(&c, n);
        }
    }

    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> guard(record_.Lock);
        return record_.Texts;
    }

    // The space before and the line end behind pin down the end of the entry: one with more words
    // after the given text does not match.
    bool LogHas(const std::string& entry)
    {
        return ReadFileBytes(log_->FileName).find(" " + entry + "\r\n") != std::string::npos;
    }

    // Counts occurrences, not lines. With none found the loop body never runs and the result is 0.
    size_t LogCount(const std::string& part)
    {
        const std::string log = ReadFileBytes(log_->FileName);
        size_t count = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
            ++count;
        return count;
    }

    void OpenGate()
    {
        // Open is set under the lock the waiter uses for its check, so the change cannot fall
        // between a handler's look at the flag and its going to sleep.
        std::lock_guard<std::mutex> guard(record_.GateLock);
        record_.Open = true;
        record_.Gate.notify_all();
    }

    TTempDir dir_;
    TSysOption options_{""};
    // What KeepConnection is to the process, for the listeners of this test.
    std::atomic<bool> keep_{false};
    std::unique_ptr<TLogFile> log_;
    TTestMemo memo_;
    TRecord record_;
    // Only the client sockets use it. Their calls are all blocking, so run() is not needed.
    asio::io_context io_;
};

TEST_F(ListenerTest, RequestTextsReachTheHandler)
{
    // Malformed UTF-8 reaches the handler as empty text: 0xC3 needs a continuation byte and "(" is
    // not one. The last case, 16384 bytes before the NUL, is still accepted; the next test sends
    // 16385.
    struct TCase {
        std::string Bytes, Text;
    } cases[] = {
        {std::string(1, '\0'), ""},
        {"<a>\r\n</a>" + std::string(1, '\0'), "<a>\r\n</a>"},
        {"\xE9\x97\xA8\xF0\x9F\x98\x80" + std::string(1, '\0'), "\xE9\x97\xA8\xF0\x9F\x98\x80"},
        {"bad \xC3(" + std::string(1, '\0'), ""},
        {std::string(16384, 'a') + std::string(1, '\0'), std::string(16384, 'a')},
    };
    auto listener = Start(2);
    for (const TCase& c : cases) {
        // A listener of kind 2 closes after one reply, so each case needs a connection of its own.
        tcp::socket socket = Connect(listener->Port());
        Send(socket, c.Bytes);
        EXPECT_EQ(Reply(socket), "echo:" + c.Text);
        EXPECT_EQ(Reply(socket), "<closed>");
    }
    // The handler is called once for each case, the empty and the malformed one included.
    EXPECT_EQ(Texts().size(), std::size(cases));
}

TEST_F(ListenerTest, OverlongRequestIsRefused)
{
    auto listener = Start(1);
    // The first input has its NUL one byte past the limit. The second has none at all, so the
    // refusal must come from the length alone.
    for (const std::string& bytes :
         {std::string(16385, 'a') + std::string(1, '\0'), std::string(20000, 'b')}) {
        tcp::socket socket = Connect(listener->Port());
        Send(socket, bytes);
        EXPECT_EQ(Reply(socket), "<closed>");
    }
    // A handler is made for each connection before its request is complete, so two exist here
    // although neither is called.
    EXPECT_TRUE(WaitFor([&] { return record_.Destroyed == 2; }));
    EXPECT_TRUE(Texts().empty()) << "the handler is never called";
    EXPECT_EQ(record_.Created, 2);
    std::string log = ReadFileBytes(log_->FileName);
    // The first and last positions differ only when the entry occurs at least twice. With no entry
    // both are npos, and the check fails as it should.
    EXPECT_NE(log.find(" Max line length exceeded.\r\n"), log.rfind(" Max line length exceeded.\r\n"))
        << "one entry per refused request:\n"
        << log;
}

TEST_F(ListenerTest, ClientClosingBeforeItsNul)
{
    auto listener = Start(1);
    {
        // The socket closes at the end of this block, with the request's NUL never sent.
        tcp::socket socket = Connect(listener->Port());
        Send(socket, "<DoorRequest type=\"ReadCard\"");
    }
    EXPECT_TRUE(WaitFor([&] { return LogHas("Connection Closed Gracefully."); }));
    EXPECT_TRUE(WaitFor([&] { return record_.Destroyed == 1; }));
    EXPECT_TRUE(Texts().empty());
}

TEST_F(ListenerTest, TwoRequestsInOneWrite)
{
    struct TCase {
        int32_t Kind;
        bool Keep;
        bool BothServed;
    } cases[] = {{1, false, false}, {1, true, true}, {2, true, false}, {4, false, false}};
    for (const TCase& c : cases) {
        keep_ = c.Keep;
        auto listener = Start(c.Kind);
        record_.Texts.clear();
        tcp::socket socket = Connect(listener->Port());
        Send(socket, std::string("first\0second\0", 13));
        EXPECT_EQ(Reply(socket), "echo:first");
        if (c.BothServed) {
            EXPECT_EQ(Reply(socket), "echo:second");
            Send(socket, std::string("third\0", 6));
            EXPECT_EQ(Reply(socket), "echo:third");
            EXPECT_EQ(Texts(), (std::vector<std::string>{"first", "second", "third"}));
        } else {
            EXPECT_EQ(Reply(socket), "<closed>");
            EXPECT_EQ(Texts(), (std::vector<std::string>{"first"}));
        }
    }
}

TEST_F(ListenerTest, EachRequestOnAKeptConnectionHasItsOwnHandler)
{
    keep_ = true;
    auto listener = Start(1);
    tcp::socket socket = Connect(listener->Port());
    for (const char* text : {"a", "b", "c"}) {
        Send(socket, std::string(text) + std::string(1, '\0'));
        EXPECT_EQ(Reply(socket), std::string("echo:") + text);
    }
    EXPECT_TRUE(WaitFor([&] { return record_.Destroyed == 3; }));
    // A handler made for the next read is waiting now.
    EXPECT_EQ(record_.Created, 4);
    // Clearing the flag closes the connection after the next reply.
    keep_ = false;
    Send(socket, std::string("d\0", 2));
    EXPECT_EQ(Reply(socket), "echo:d");
    EXPECT_EQ(Reply(socket), "<closed>");
}

TEST_F(ListenerTest, HandlerErrorIsLoggedAsItsTextAlone)
{
    for (bool keep : {false, true}) {
        keep_ = keep;
        auto listener = Start(1);
        tcp::socket socket = Connect(listener->Port());
        // What the handler wrote stays written; with the flag set the
        // connection goes on as after a served request.
        Send(socket, std::string("throw\0after\0", 12));
        EXPECT_EQ(Reply(socket), keep ? "partialecho:after" : "partial<closed>");
        EXPECT_TRUE(WaitFor([&] { return LogHas("handler failed: 门锁"); }));
    }
    std::string log = ReadFileBytes(log_->FileName);
    EXPECT_NE(log.find("handler failed: 门锁\r\n"), std::string::npos) << log;
}

TEST_F(ListenerTest, StopClosesIdleConnections)
{
    keep_ = true;
    auto listener = Start(1);
    tcp::socket idle = Connect(listener->Port());
    tcp::socket served = Connect(listener->Port());
    Send(served, std::string("x\0", 2));
    EXPECT_EQ(Reply(served), "echo:x");
    EXPECT_TRUE(WaitFor([&] { return listener->OpenConnections() == 2; }));

    listener->StopListener();
    EXPECT_EQ(listener->OpenConnections(), 0u);
    EXPECT_FALSE(listener->Active());
    EXPECT_EQ(Reply(idle), "<closed>");
    EXPECT_EQ(Reply(served), "<closed>");
    EXPECT_TRUE(LogHas("Connection Closed Gracefully."));
    EXPECT_EQ(memo_.Lines(), (std::vector<std::string>{"接口监听服务器已经停止。"}));
    // Nothing listens any more.
    tcp::socket probe(io_);
    asio::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), idle.remote_endpoint().port()), ec);
    EXPECT_TRUE(ec);
}

TEST_F(ListenerTest, BusyHandlerOutlivesTheStopWaitAndIsWaitedFor)
{
    auto listener = Start(1);
    tcp::socket socket = Connect(listener->Port());
    Send(socket, std::string("block\0", 6));
    // The handler must be inside the request before the stop begins, or there would be nothing to
    // time out on.
    ASSERT_TRUE(WaitFor([&] { return record_.Blocked == 1; }));

    auto started = std::chrono::steady_clock::now();
    try {
        listener->Deactivate();
        ADD_FAILURE() << "no timeout";
    } catch (const ELockgateError& e) {
        EXPECT_EQ(std::string(e.what()), "Terminate Thread Timeout");
    }
    // Shows that Deactivate really waited before it gave up. There is no upper bound, so a slow
    // machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    EXPECT_EQ(listener->OpenConnections(), 1u) << "the busy thread is still tracked";
    EXPECT_EQ(record_.Destroyed, 0);

    // Opened from a second thread because this one is about to block in WaitForConnections. Either
    // may come first: with the gate already open, the wait just ends sooner.
    std::thread release([&] { OpenGate(); });
    listener->WaitForConnections();
    release.join();
    // The request ran to its end before the wait returned, and its reply
    // still reached the client: the connection of a request in hand is kept
    // until the reply is written.
    EXPECT_EQ(record_.Destroyed, 1);
    EXPECT_EQ(listener->OpenConnections(), 0u);
    EXPECT_EQ(Reply(socket), "echo:block");
    EXPECT_EQ(Reply(socket), "<closed>");
}

// A stop while a card is being written: the request in hand is answered,
// idle connections are closed at once, nothing new is taken on.
TEST_F(ListenerTest, StopLetsTheRequestInHandSendItsReply)
{
    keep_ = true;
    auto listener = Start(1);
    const uint16_t port = listener->Port();
    tcp::socket busy = Connect(port);
    tcp::socket idle = Connect(port);
    tcp::socket halfway = Connect(port);
    Send(halfway, "<DoorRequest");
    Send(busy, std::string("block\0queued\0", 14));
    ASSERT_TRUE(WaitFor([&] { return record_.Blocked == 1 && listener->OpenConnections() == 3; }));

    std::thread stop([&] { listener->StopListener(); });
    // The idle and the half-sent connections are closed without waiting
    // for the busy one.
    EXPECT_EQ(Reply(idle), "<closed>");
    EXPECT_EQ(Reply(halfway), "<closed>");
    tcp::socket late(io_);
    asio::error_code refused;
    late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), refused);
    EXPECT_TRUE(refused) << "the listening socket is closed";

    OpenGate();
    stop.join();
    // Its reply, then the close: the request queued behind it is not taken on.
    EXPECT_EQ(Reply(busy), "echo:block");
    EXPECT_EQ(Reply(busy), "<closed>");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"block"}));
    EXPECT_EQ(listener->OpenConnections(), 0u);
    EXPECT_EQ(memo_.Lines(), (std::vector<std::string>{"接口监听服务器已经停止。"}));
}

TEST_F(ListenerTest, StartMessageThenBindFailure)
{
    auto first = Start(1);
    auto second = Make(Config(1, {}, first->Port()));
    try {
        second->StartListener();
        ADD_FAILURE() << "bound a port in use";
    } catch (const EListenFailed& e) {
        EXPECT_EQ(std::string(e.what()), "Could not bind socket. Address and port are already in use.");
        // What a start-up line needs to name the setting.
        EXPECT_EQ(e.Port, first->Port());
        EXPECT_EQ(e.Address, "0.0.0.0");
        EXPECT_EQ(e.Detail, "Address already in use");
    }
    EXPECT_FALSE(second->Active());
    EXPECT_EQ(memo_.Lines(), (std::vector<std::string>{"门锁接口监听服务器已经启动..."}));
}

TEST_F(ListenerTest, StartMessagesOfTheKinds)
{
    const char* messages[] = {"门锁接口监听服务器已经启动...", "公安接口监听服务器已经启动...",
                              "会员卡接口监听服务器已经启动...", "手牌接口监听服务器已经启动..."};
    // Kinds count from 1 and the array from 0, hence kind - 1.
    for (int32_t kind = 1; kind <= 4; ++kind)
        EXPECT_EQ(ListenerStartMessage(kind), messages[kind - 1]);
}

// What each kind's listener is built with: its own port key, its start
// message, the listen settings, and only the door lock follows the flag.
TEST_F(ListenerTest, ConfigOfEachKindFromTheSettings)
{
    options_.DoorlockPortNo = 7001;
    options_.PolicePortNo = 7002;
    options_.MemberPortNo = 7003;
    options_.HandPortNo = 7004;
    options_.ListenAddress = "127.0.0.2";
    options_.AllowedClients = "10.0.0.0/8";
    options_.MaxConnections = 9;
    options_.MaxConnectionsPerClient = 3;
    options_.RequestSeconds = 7;
    struct TCase {
        int32_t Kind, Port;
        bool Follows;
    } cases[] = {{1, 7001, true}, {2, 7002, false}, {3, 7003, false}, {4, 7004, false}, {9, 7001, false}};
    for (const TCase& c : cases) {
        const TListenerConfig config = ListenerConfigForKind(c.Kind, options_, keep_);
        EXPECT_EQ(config.Port, c.Port) << c.Kind;
        EXPECT_EQ(config.StartMessage, ListenerStartMessage(c.Kind)) << c.Kind;
        keep_ = true;
        EXPECT_EQ(config.Keep.KeepsOpen(), c.Follows) << c.Kind;
        keep_ = false;
        EXPECT_FALSE(config.Keep.KeepsOpen()) << c.Kind;
        EXPECT_EQ(config.Options.ListenAddress, "127.0.0.2");
        EXPECT_EQ(config.Options.AllowedClients, "10.0.0.0/8");
        EXPECT_EQ(config.Options.MaxConnections, 9);
        EXPECT_EQ(config.Options.MaxConnectionsPerClient, 3);
        EXPECT_EQ(config.Options.RequestSeconds, 7);
    }
}

TEST_F(ListenerTest, ManyClientsAtOnce)
{
    auto listener = Start(1);
    const int clients = 60;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < clients; ++i)
        sockets.push_back(Connect(listener->Port()));
    // Every connection is served by its own thread: all are open at the same time.
    EXPECT_TRUE(WaitFor([&] { return listener->OpenConnections() == clients; }));
    // Requests go out in the reverse order of connecting, while replies are read from client 0 on.
    // A server that worked through its connections one by one would be stuck on client 0, whose
    // request comes last.
    for (int i = clients - 1; i >= 0; --i)
        Send(sockets[static_cast<size_t>(i)], "client " + std::to_string(i) + std::string(1, '\0'));
    for (int i = 0; i < clients; ++i)
        EXPECT_EQ(Reply(sockets[static_cast<size_t>(i)]), "echo:client " + std::to_string(i));
}

TEST(ClientFilter, ListsOfAddressesAndNetworks)
{
    struct TCase {
        std::string List;
        std::vector<std::string> Allowed, Refused;
        size_t Errors;
    } cases[] = {
        {"", {"127.0.0.1", "10.9.8.7"}, {}, 0},
        {" , ", {"127.0.0.1"}, {}, 0},
        {"192.168.10.5, 10.1.0.0/16",
         {"192.168.10.5", "10.1.0.0", "10.1.255.255"},
         {"192.168.10.6", "10.2.0.1"},
         0},
        {"127.0.0.0/31", {"127.0.0.1", "127.0.0.0"}, {"127.0.0.2"}, 0},
        {"10.1.2.3/16", {"10.1.9.9"}, {"10.2.2.3"}, 0},
        {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {}, 0},
        {"127.0.0.2/32", {"127.0.0.2"}, {"127.0.0.1"}, 0},
        // A list whose entries cannot be read lets nobody in.
        {"front-desk", {}, {"127.0.0.1"}, 1},
        {"127.0.0.1/33, 127.0.0.1/, 127.0.0.1/x, 300.1.1.1, 127.0.0.1/-1", {}, {"127.0.0.1"}, 5},
        {"bogus, 127.0.0.2", {"127.0.0.2"}, {"127.0.0.1"}, 1},
    };
    for (const TCase& c : cases) {
        std::vector<std::string> errors;
        TClientFilter filter = TClientFilter::Parse(c.List, &errors);
        EXPECT_EQ(errors.size(), c.Errors) << c.List;
        for (const std::string& a : c.Allowed)
            EXPECT_TRUE(filter.Allows(asio::ip::make_address_v4(a).to_uint())) << c.List << " " << a;
        for (const std::string& a : c.Refused)
            EXPECT_FALSE(filter.Allows(asio::ip::make_address_v4(a).to_uint())) << c.List << " " << a;
    }
}

TEST_F(ListenerTest, PeersOutsideAllowedClientsAreClosedUnread)
{
    struct TCase {
        std::string List;
        bool FromOne, FromTwo;
    } cases[] = {{"", true, true}, {"127.0.0.1", true, false}, {"127.0.0.2/32, 10.0.0.0/8", false, true}};
    for (const TCase& c : cases) {
        // The three options are the address to listen on, the list of allowed clients and the cap
        // on open connections.
        auto listener = Start(2, {"", c.List, 256});
        for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
            const bool allowed = std::string(from) == "127.0.0.1" ? c.FromOne : c.FromTwo;
            // Texts pile up over all the cases, so each check compares with the count just before
            // its own request.
            const size_t before = Texts().size();
            tcp::socket socket = Connect(listener->Port(), from);
            Send(socket, std::string("hello\0", 6));
            EXPECT_EQ(Reply(socket), allowed ? "echo:hello" : "<closed>") << c.List << " " << from;
            EXPECT_EQ(Texts().size(), before + (allowed ? 1 : 0));
        }
    }
    EXPECT_EQ(LogCount("Connection from 127.0.0.2 refused: not in AllowedClients"), 1u);
    EXPECT_EQ(LogCount("Connection from 127.0.0.1 refused: not in AllowedClients"), 1u);
}

TEST_F(ListenerTest, RefusalsAreLoggedAtMostOncePerSecond)
{
    auto listener = Start(2, {"", "127.0.0.1", 256});
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        tcp::socket socket = Connect(listener->Port(), "127.0.0.2");
        // Waiting for each close makes the refusals follow one another, all of them inside the
        // measured time.
        EXPECT_EQ(Reply(socket), "<closed>");
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const size_t entries = LogCount("refused: not in AllowedClients");
    EXPECT_GE(entries, 1u);
    // The time is cut to whole seconds and one is added for the entry at the start: 0.4 seconds
    // allow one entry, 2.3 seconds allow three.
    EXPECT_LE(entries, static_cast<size_t>(seconds.count()) + 1);
    EXPECT_TRUE(Texts().empty());
}

TEST_F(ListenerTest, ConnectionsBeyondTheCapAreClosedUntilOneLeaves)
{
    const int cap = 4;
    auto listener = Start(1, {"", "", cap});
    std::vector<tcp::socket> held;
    for (int i = 0; i < cap; ++i)
        held.push_back(Connect(listener->Port()));
    ASSERT_TRUE(WaitFor([&] { return listener->OpenConnections() == cap; }));
    // Idle connections count against the cap; the next ten are closed unread.
    for (int i = 0; i < 10; ++i) {
        tcp::socket extra = Connect(listener->Port());
        Send(extra, std::string("over\0", 5));
        EXPECT_EQ(Reply(extra), "<closed>");
    }
    EXPECT_TRUE(Texts().empty());
    // The number of entries for the ten refusals is left open; one is enough.
    EXPECT_GE(LogCount("closed: MaxConnections (4) are open"), 1u);
    EXPECT_EQ(listener->OpenConnections(), static_cast<size_t>(cap));

    held.front().close();
    // The place is free only once the listener has noticed the close. A connection made before
    // that could still be turned away.
    ASSERT_TRUE(WaitFor([&] { return listener->OpenConnections() == cap - 1; }));
    tcp::socket next = Connect(listener->Port());
    Send(next, std::string("served\0", 7));
    EXPECT_EQ(Reply(next), "echo:served");
    // The ones held all along are served as well.
    Send(held.back(), std::string("still\0", 6));
    EXPECT_EQ(Reply(held.back()), "echo:still");
}

TEST_F(ListenerTest, ListenAddressBindsOneAddress)
{
    auto listener = Start(2, {"127.0.0.2", "", 256});
    tcp::socket there = Connect(listener->Port(), nullptr, "127.0.0.2");
    Send(there, std::string("x\0", 2));
    EXPECT_EQ(Reply(there), "echo:x");
    tcp::socket elsewhere(io_);
    asio::error_code ec;
    elsewhere.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener->Port()), ec);
    EXPECT_TRUE(ec) << "nothing listens on 127.0.0.1";

    for (const char* bad : {"lobby-pc", "127.0.0.256", "::1"}) {
        TListener other(memo_, Config(2, {bad, "", 256}), {}, *log_);
        EXPECT_THROW(other.Activate(), ELockgateError) << bad;
        EXPECT_FALSE(other.Active());
    }
}

// Caps and the request time of a test: RequestSeconds of 1 keeps them short.
TListenOptions Limits(int32_t max, int32_t perClient, int32_t requestSeconds)
{
    return {"", "", max, perClient, requestSeconds};
}

using Clock = std::chrono::steady_clock;

// Sends request one byte every interval on socket until it is sent or the
// server closes the connection; answers whether the server closed it first.
bool Trickle(tcp::socket& socket, const std::string& request, std::chrono::milliseconds interval)
{
    for (char c : request) {
        if (::send(socket.native_handle(), &c, 1, MSG_NOSIGNAL) != 1)
            return true;
        // The pace of the peer under test, not a wait for the server.
        std::this_thread::sleep_for(interval);
    }
    return false;
}

TEST_F(ListenerTest, OnePeerCannotTakeTheWholeCap)
{
    auto listener = Start(1, Limits(6, 2, 30));
    std::vector<tcp::socket> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(Connect(listener->Port(), "127.0.0.2"));
    ASSERT_TRUE(WaitFor([&] { return listener->OpenConnections() == 2; }));
    // The peer's further connections are closed unread; others are served.
    for (int i = 0; i < 5; ++i) {
        tcp::socket extra = Connect(listener->Port(), "127.0.0.2");
        Send(extra, std::string("over\0", 5));
        EXPECT_EQ(Reply(extra), "<closed>");
    }
    EXPECT_TRUE(Texts().empty());
    // The line is written once the connection is closed.
    EXPECT_TRUE(WaitFor([&] {
        return LogCount("Connection from 127.0.0.2 closed: MaxConnectionsPerClient (2) are open from this "
                        "address") >= 1;
    }));
    EXPECT_EQ(LogCount("closed: MaxConnections ("), 0u);
    tcp::socket pms = Connect(listener->Port(), "127.0.0.1");
    Send(pms, std::string("pms\0", 4));
    EXPECT_EQ(Reply(pms), "echo:pms");

    // One of the peer's connections leaves: the peer may open one again.
    held.front().close();
    ASSERT_TRUE(WaitFor([&] { return listener->OpenConnections() == 1; }));
    tcp::socket again = Connect(listener->Port(), "127.0.0.2");
    Send(again, std::string("again\0", 6));
    EXPECT_EQ(Reply(again), "echo:again");
    Send(held.back(), std::string("held\0", 5));
    EXPECT_EQ(Reply(held.back()), "echo:held");
}

// Peers that fill the cap and never finish a request: idle, stopped half
// way, and one byte at a time. Each is closed once RequestSeconds have
// passed since it was taken, however it trickles; the hotel system is then
// served again.
TEST_F(ListenerTest, ConnectionsThatDoNotCompleteARequestAreClosed)
{
    auto listener = Start(1, Limits(3, 64, 1));
    const auto connected = Clock::now();
    tcp::socket idle = Connect(listener->Port(), "127.0.0.2");
    tcp::socket halfway = Connect(listener->Port(), "127.0.0.3");
    Send(halfway, "<DoorRequest");
    tcp::socket trickling = Connect(listener->Port(), "127.0.0.4");
    ASSERT_TRUE(WaitFor([&] { return listener->OpenConnections() == 3; }));
    std::thread trickle([&] {
        EXPECT_TRUE(Trickle(trickling, "<DoorRequest type=\"ReadCard\"/>" + std::string(1, '\0'), 100ms))
            << "the whole request went through";
    });
    tcp::socket refused = Connect(listener->Port(), "127.0.0.1");
    EXPECT_EQ(Reply(refused), "<closed>") << "the cap is full";

    for (tcp::socket* socket : {&idle, &halfway, &trickling})
        EXPECT_EQ(Reply(*socket), "<closed>");
    EXPECT_GE(Clock::now() - connected, 900ms) << "closed before its time";
    trickle.join();
    ASSERT_TRUE(WaitFor([&] { return listener->OpenConnections() == 0; }));
    EXPECT_TRUE(Texts().empty()) << "no handler was called";
    EXPECT_TRUE(
        WaitFor([&] { return LogCount("closed: no complete request within RequestSeconds (1)") >= 1; }));
    EXPECT_EQ(LogCount("Connection Closed Gracefully."), 0u);

    tcp::socket pms = Connect(listener->Port(), "127.0.0.1");
    Send(pms, std::string("pms\0", 4));
    EXPECT_EQ(Reply(pms), "echo:pms");
}

// The hotel system keeps its connections open between requests: they wait
// without a limit for the next one, but they take their places under both
// caps. The next request's time starts with its first byte.
TEST_F(ListenerTest, KeptConnectionsWaitWithoutLimitButCountAgainstTheCaps)
{
    keep_ = true;
    auto listener = Start(1, Limits(3, 2, 1));
    std::vector<tcp::socket> kept;
    for (const char* text : {"one", "two"}) {
        kept.push_back(Connect(listener->Port(), "127.0.0.1"));
        Send(kept.back(), text + std::string(1, '\0'));
        EXPECT_EQ(Reply(kept.back()), std::string("echo:") + text);
    }
    EXPECT_FALSE(WaitFor([&] { return listener->OpenConnections() < 2; }, 2500ms))
        << "a kept connection was timed out between requests";

    tcp::socket third = Connect(listener->Port(), "127.0.0.1");
    EXPECT_EQ(Reply(third), "<closed>");
    EXPECT_TRUE(WaitFor(
        [&] { return LogCount("Connection from 127.0.0.1 closed: MaxConnectionsPerClient (2)") >= 1; }));
    tcp::socket other = Connect(listener->Port(), "127.0.0.2");
    ASSERT_TRUE(WaitFor([&] { return listener->OpenConnections() == 3; }));
    tcp::socket over = Connect(listener->Port(), "127.0.0.3");
    EXPECT_EQ(Reply(over), "<closed>");
    EXPECT_TRUE(WaitFor(
        [&] { return LogCount("Connection from 127.0.0.3 closed: MaxConnections (3) are open") >= 1; }));

    for (tcp::socket& socket : kept) {
        Send(socket, std::string("later\0", 6));
        EXPECT_EQ(Reply(socket), "echo:later");
    }
    // A request begun on a kept connection has its second to arrive whole.
    const auto begun = Clock::now();
    Send(kept.front(), "<DoorRequest");
    EXPECT_EQ(Reply(kept.front()), "<closed>");
    EXPECT_GE(Clock::now() - begun, 900ms);
    EXPECT_TRUE(WaitFor([&] { return LogCount("no complete request within RequestSeconds (1)") >= 1; }));
    Send(kept.back(), std::string("last\0", 5));
    EXPECT_EQ(Reply(kept.back()), "echo:last");
}

// Every time-out is accounted for in the log, at most one line a second:
// a line tells how many were left out since the one before.
TEST_F(ListenerTest, TimeOutsAreLoggedAtMostOncePerSecond)
{
    auto listener = Start(2, Limits(64, 64, 1));
    const auto started = Clock::now();
    const int crowd = 10;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < crowd; ++i)
        idle.push_back(Connect(listener->Port()));
    for (tcp::socket& socket : idle)
        EXPECT_EQ(Reply(socket), "<closed>");
    // One more, a second or more after the crowd's first line: its own line
    // carries the count of those held back.
    tcp::socket late = Connect(listener->Port());
    EXPECT_EQ(Reply(late), "<closed>");
    ASSERT_TRUE(WaitFor([&] { return listener->OpenConnections() == 0; }));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();

    const std::string log = ReadFileBytes(log_->FileName);
    const std::regex line(
        R"(closed: no complete request within RequestSeconds \(1\)(?: \((\d+) more since the last entry\))?\r\n)");
    size_t lines = 0, held = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        ++lines;
        if ((*it)[1].matched)
            held += std::stoul((*it)[1].str());
    }
    EXPECT_GE(lines, 2u) << log;
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 1) << log;
    EXPECT_EQ(lines + held, static_cast<size_t>(crowd) + 1) << log;
}

} // namespace
