/*
 * Runs the built programs as child processes and judges them by exit status, captured output and
 * the files they leave in a temporary folder. The server tests write Option.ini before the start;
 * the signal test then polls the output for the port, talks to it over loopback and ends the
 * process. The sender test turns this round: the listener lives in the test with a small handler,
 * and the client is the child. Exit checks call Wait() before they read the output, so that the
 * text is complete.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <csignal>

#include "Fakes.h"
#include "ListenerUnit.h"
#include "LogFileUnit.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "Wait.h"

using namespace testsupport;

namespace {

// lockgate (or another of our programs) as a process of its own, its output
// in files of the test's folder.
class TProcess : public SpawnedProcess {
public:
    // withoutEnv: names of environment variables the child does not inherit.
    TProcess(const TTempDir& dir, std::vector<std::string> args, const char* program = LOCKGATE_PROGRAM,
             const std::vector<std::string>& withoutEnv = {})
        : SpawnedProcess(dir.Path(), program, std::move(args), withoutEnv)
    {
    }
};

// Gives 0 as long as the line has not been printed, so a caller can poll it while the program
// starts. stoi stops at the first character that is no digit: "listening on port 40123\n" gives
// 40123.
uint16_t PortFrom(const std::string& out)
{
    const std::string marker = "listening on port ";
    size_t at = out.find(marker);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(out.substr(at + marker.size())));
}

TEST(Headless, ServesUntilASignalThenStopsInOrder)
{
    for (int signal : {SIGTERM, SIGINT}) {
        TTempDir dir;
        // Port 0 lets the system pick a free port; the number is then known only from the
        // program's output.
        WriteFileBytes(dir.File("Option.ini"), "[SysOption]\nDoorlockPortNo=0\n");
        TProcess lockgate(dir, {"--headless", "--home", dir.Path()});
        ASSERT_TRUE(lockgate.Started());
        ASSERT_TRUE(WaitFor([&] { return PortFrom(lockgate.Out()) != 0; })) << lockgate.Err();

        // A client that sends part of a request and waits is closed by the stop.
        asio::io_context io;
        asio::ip::tcp::endpoint server{asio::ip::address_v4::loopback(), PortFrom(lockgate.Out())};
        asio::ip::tcp::socket waiting(io);
        waiting.connect(server);
        asio::write(waiting, asio::buffer(std::string("<DoorRequest")));
        // Connections are accepted in order: once a later one is answered, the waiting one is in.
        asio::ip::tcp::socket served(io);
        served.connect(server);
        // The count of 30 takes in the whole literal; the NUL added after it is what ends a
        // request.
        asio::write(served, asio::buffer(std::string("<DoorRequest type=\"ReadCard\"/>", 30) + '\0'));
        std::string answer;
        asio::error_code ec;
        // Reads until the server closes the connection. The end of the stream arrives as an error,
        // which this form stores in ec instead of throwing.
        asio::read(served, asio::dynamic_buffer(answer), ec);
        EXPECT_NE(answer.find("<DoorResponse>"), std::string::npos) << answer;

        lockgate.Signal(signal);
        EXPECT_EQ(lockgate.Wait(), 0) << lockgate.Err();
        std::string out = lockgate.Out();
        size_t start = out.find("门锁接口监听服务器已经启动...\n");
        size_t stop = out.find("接口监听服务器已经停止。\n");
        EXPECT_NE(start, std::string::npos) << out;
        EXPECT_NE(stop, std::string::npos) << out;
        // npos is the largest size_t, so a stop text that was not found would pass this
        // comparison; the check above catches that case.
        EXPECT_LT(start, stop);

        bool found = false;
        for (auto& entry : std::filesystem::directory_iterator(dir.Path()))
            if (entry.path().extension() == ".LOG")
                found = found ||
                        ReadFileBytes(entry.path().string()).find(" Connection Closed Gracefully.\r\n") !=
                            std::string::npos;
        EXPECT_TRUE(found) << "the stopped connection is in the day's log";
    }
}

TEST(Headless, PortInUseEndsWithStatusOne)
{
    asio::io_context io;
    // Binding to port 0 takes a free port, and the open acceptor keeps it taken until the child
    // has ended.
    asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::any(), 0});
    TTempDir dir;
    WriteFileBytes(dir.File("Option.ini"),
                   "[SysOption]\nDoorlockPortNo=" + std::to_string(holder.local_endpoint().port()) + "\n");
    TProcess lockgate(dir, {"--headless", "--home", dir.Path()});
    EXPECT_EQ(lockgate.Wait(), 1);
    // The listener's text, then the port and the key that names it (after the
    // lines of the start-up's other problems: this home has no Client.db).
    EXPECT_NE(lockgate.Err().find(
                  "\nlockgate: Could not bind socket. Address and port are already in use. TCP port " +
                  std::to_string(holder.local_endpoint().port())),
              std::string::npos)
        << lockgate.Err();
    EXPECT_NE(lockgate.Err().find("DoorlockPortNo"), std::string::npos) << lockgate.Err();
    // The start text is expected although the bind fails: it is announced before the socket is
    // bound.
    EXPECT_NE(lockgate.Out().find("门锁接口监听服务器已经启动..."), std::string::npos);
}

TEST(Headless, CreateDatabaseAndOtherArguments)
{
    TTempDir dir;
    {
        TProcess lockgate(dir, {"--create-database", "--home", dir.Path()});
        EXPECT_EQ(lockgate.Wait(), 0) << lockgate.Err();
        EXPECT_TRUE(std::filesystem::exists(dir.File("Client.db")));
    }
    {
        // Without a display the windowed program says so and points to --headless.
        TProcess lockgate(dir, {}, LOCKGATE_PROGRAM, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
        // Status 2, here and for the unknown argument below, is distinct from the 1 of a port in
        // use.
        EXPECT_EQ(lockgate.Wait(), 2);
        EXPECT_NE(lockgate.Err().find("--headless"), std::string::npos);
    }
    {
        TProcess lockgate(dir, {"--bogus"});
        EXPECT_EQ(lockgate.Wait(), 2);
    }
}

// Echoes the request in brackets; "silent" gets no answer at all.
class TBracketHandler : public TMessageHandler {
public:
    using TMessageHandler::TMessageHandler;
    void HandleMessage(TConnection& connection, const std::string& text) override
    {
        // The text after the NUL checks that the client stops there: if it printed on, Out would
        // not match.
        if (text != "silent")
            connection.Write("[" + text + "]" + std::string(1, '\0') + "not part of the answer");
    }
};

TEST(LockgateSend, SendsOneRequestAndPrintsTheAnswer)
{
    TFakeMemo memo;
    TTempDir logDir;
    TLogFile log(logDir.File("test.LOG"));
    TListener listener(
        memo, {}, [](TInfoMemo& m) { return std::make_unique<TBracketHandler>(m); }, log);
    listener.Activate();
    // Read once the listener is active and kept as text, because the last check needs the same
    // number after the listener has stopped.
    const std::string port = std::to_string(listener.Port());
    struct TCase {
        std::string Request;
        int Status;
        std::string Out, ErrPiece;
    } cases[] = {
        {"<DoorRequest type=\"ReadCard\"/>\r\n", 0, "[<DoorRequest type=\"ReadCard\"/>\r\n]\n", ""},
        {"门锁", 0, "[门锁]\n", ""},
        {"", 0, "[]\n", ""},
        {"silent", 1, "", "no answer"},
    };
    for (const TCase& c : cases) {
        TTempDir dir;
        WriteFileBytes(dir.File("request.xml"), c.Request);
        TProcess send(dir, {"--port", port, dir.File("request.xml")}, LOCKGATE_SEND_PROGRAM);
        EXPECT_EQ(send.Wait(), c.Status) << c.Request << send.Err();
        EXPECT_EQ(send.Out(), c.Out);
        EXPECT_NE(send.Err().find(c.ErrPiece), std::string::npos) << send.Err();
    }
    // Closes the port, so that the connection attempt below is refused.
    listener.Deactivate();
    TTempDir dir;
    TProcess refused(dir, {"--port", port, "--host", "127.0.0.1", "/dev/null"}, LOCKGATE_SEND_PROGRAM);
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_NE(refused.Err().find("lockgate-send: 127.0.0.1:" + port), std::string::npos) << refused.Err();
}

} // namespace
