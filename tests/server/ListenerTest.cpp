#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <mutex>
#include <vector>

#include "ListenerUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

namespace {

using asio::ip::tcp;

class TTestMemo : public TInfoMemo {
public:
    void Append(const std::string& line) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
    }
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
    std::mutex Lock;
    std::vector<std::string> Texts;
    std::atomic<int> Created{0}, Destroyed{0};
    // A request "block" waits here until released.
    std::mutex GateLock;
    std::condition_variable Gate;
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
            std::lock_guard<std::mutex> guard(record_.Lock);
            record_.Texts.push_back(text);
        }
        if (text == "throw") {
            connection.Write("partial");
            throw ELockgateError("handler failed: 门锁");
        }
        if (text == "block") {
            ++record_.Blocked;
            std::unique_lock<std::mutex> lock(record_.GateLock);
            record_.Gate.wait(lock, [this] { return record_.Open; });
        }
        connection.Write("echo:" + text + std::string(1, '\0'));
    }

private:
    TRecord& record_;
};

class ListenerTest : public testing::Test {
protected:
    void SetUp() override
    {
        KeepConnection = false;
        log_ = std::make_unique<TLogFile>(dir_.File("test.LOG"), &options_);
    }

    std::unique_ptr<TListener> Start(int32_t kind)
    {
        auto listener = std::make_unique<TListener>(
            memo_, kind, [this](TInfoMemo& memo) { return std::make_unique<TFakeHandler>(memo, record_); },
            log_.get());
        listener->Activate(0);
        EXPECT_NE(listener->Port(), 0);
        return listener;
    }

    tcp::socket Connect(uint16_t port)
    {
        tcp::socket socket(io_);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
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
        char c;
        for (;;) {
            asio::error_code ec;
            size_t n = socket.read_some(asio::buffer(&c, 1), ec);
            if (ec == asio::error::eof || ec == asio::error::connection_reset)
                return reply.empty() ? "<closed>" : reply + "<closed>";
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

    bool LogHas(const std::string& entry)
    {
        return ReadFileBytes(log_->FileName).find(" " + entry + "\r\n") != std::string::npos;
    }

    TTempDir dir_;
    TSysOption options_{""};
    std::unique_ptr<TLogFile> log_;
    TTestMemo memo_;
    TRecord record_;
    asio::io_context io_;
};

TEST_F(ListenerTest, RequestTextsReachTheHandler)
{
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
        tcp::socket socket = Connect(listener->Port());
        Send(socket, c.Bytes);
        EXPECT_EQ(Reply(socket), "echo:" + c.Text);
        EXPECT_EQ(Reply(socket), "<closed>");
    }
    EXPECT_EQ(Texts().size(), std::size(cases));
}

TEST_F(ListenerTest, OverlongRequestIsRefused)
{
    auto listener = Start(1);
    for (const std::string& bytes :
         {std::string(16385, 'a') + std::string(1, '\0'), std::string(20000, 'b')}) {
        tcp::socket socket = Connect(listener->Port());
        Send(socket, bytes);
        EXPECT_EQ(Reply(socket), "<closed>");
    }
    EXPECT_TRUE(WaitFor([&] { return record_.Destroyed == 2; }));
    EXPECT_TRUE(Texts().empty()) << "the handler is never called";
    EXPECT_EQ(record_.Created, 2);
    std::string log = ReadFileBytes(log_->FileName);
    EXPECT_NE(log.find(" Max line length exceeded.\r\n"), log.rfind(" Max line length exceeded.\r\n"))
        << "one entry per refused request:\n"
        << log;
}

TEST_F(ListenerTest, ClientClosingBeforeItsNul)
{
    auto listener = Start(1);
    {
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
        KeepConnection = c.Keep;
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
    KeepConnection = false;
}

TEST_F(ListenerTest, EachRequestOnAKeptConnectionHasItsOwnHandler)
{
    KeepConnection = true;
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
    KeepConnection = false;
    Send(socket, std::string("d\0", 2));
    EXPECT_EQ(Reply(socket), "echo:d");
    EXPECT_EQ(Reply(socket), "<closed>");
}

TEST_F(ListenerTest, HandlerErrorIsLoggedAsItsTextAlone)
{
    for (bool keep : {false, true}) {
        KeepConnection = keep;
        auto listener = Start(1);
        tcp::socket socket = Connect(listener->Port());
        // What the handler wrote stays written; with the flag set the
        // connection goes on as after a served request.
        Send(socket, std::string("throw\0after\0", 12));
        EXPECT_EQ(Reply(socket), keep ? "partialecho:after" : "partial<closed>");
        EXPECT_TRUE(WaitFor([&] { return LogHas("handler failed: 门锁"); }));
    }
    KeepConnection = false;
    std::string log = ReadFileBytes(log_->FileName);
    EXPECT_NE(log.find("handler failed: 门锁\r\n"), std::string::npos) << log;
}

TEST_F(ListenerTest, StopClosesIdleConnections)
{
    KeepConnection = true;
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
    KeepConnection = false;
}

TEST_F(ListenerTest, BusyHandlerOutlivesTheStopWaitAndIsWaitedFor)
{
    auto listener = Start(1);
    tcp::socket socket = Connect(listener->Port());
    Send(socket, std::string("block\0", 6));
    ASSERT_TRUE(WaitFor([&] { return record_.Blocked == 1; }));

    auto started = std::chrono::steady_clock::now();
    try {
        listener->Deactivate();
        ADD_FAILURE() << "no timeout";
    } catch (const ELockgateError& e) {
        EXPECT_EQ(std::string(e.what()), "Terminate Thread Timeout");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    EXPECT_EQ(listener->OpenConnections(), 1u) << "the busy thread is still tracked";
    EXPECT_EQ(record_.Destroyed, 0);

    std::thread release([&] {
        std::lock_guard<std::mutex> guard(record_.GateLock);
        record_.Open = true;
        record_.Gate.notify_all();
    });
    listener->WaitForConnections();
    release.join();
    // The request ran to its end before the wait returned; its reply found
    // the connection already closed by the stop, and that failure was logged.
    EXPECT_EQ(record_.Destroyed, 1);
    EXPECT_EQ(listener->OpenConnections(), 0u);
    EXPECT_EQ(Reply(socket), "<closed>");
    EXPECT_NE(ReadFileBytes(log_->FileName).find(" Socket Error # "), std::string::npos);
}

TEST_F(ListenerTest, StartMessageThenBindFailure)
{
    auto first = Start(1);
    TListener second(
        memo_, 1, [this](TInfoMemo& memo) { return std::make_unique<TFakeHandler>(memo, record_); },
        log_.get());
    try {
        second.StartListener(first->Port());
        ADD_FAILURE() << "bound a port in use";
    } catch (const ELockgateError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(memo_.Lines(), (std::vector<std::string>{"门锁接口监听服务器已经启动..."}));
}

TEST_F(ListenerTest, StartMessagesOfTheKinds)
{
    const char* messages[] = {"门锁接口监听服务器已经启动...", "公安接口监听服务器已经启动...",
                              "会员卡接口监听服务器已经启动...", "手牌接口监听服务器已经启动..."};
    for (int32_t kind = 1; kind <= 4; ++kind)
        EXPECT_EQ(ListenerStartMessage(kind), messages[kind - 1]);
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
    for (int i = clients - 1; i >= 0; --i)
        Send(sockets[static_cast<size_t>(i)], "client " + std::to_string(i) + std::string(1, '\0'));
    for (int i = 0; i < clients; ++i)
        EXPECT_EQ(Reply(sockets[static_cast<size_t>(i)]), "echo:client " + std::to_string(i));
}

} // namespace
