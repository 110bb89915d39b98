// Request intake as the hotel system meets it, on a server whose driver
// could not be loaded (empty information code), so that every request is
// answered without an encoder: framing by NUL and its limit, the UTF-8
// rule, requests the handler cannot read, KeepConnection, shut-down and a
// port that is taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DoorRequests.h"
#include "E2eServer.h"

using namespace e2e;

namespace {

const std::string kReadFailed = DoorResponse("500", "读卡失败", 0);
const std::string kIssueFailed = DoorResponse("500", "发卡失败", 0);
// Without a driver handle the driver refuses every card operation; the
// adapter then says what to do about it.
const std::string kNoDriverRead = "读卡失败：Invalid parameters";
const std::string kNoDriverAdvice =
    "What to do: the encoder is not set up: check PinCode, PortName and Sector in "
    "the settings, or press 打开串口 in the test dialog if it was closed there";

LockgateConfig WithoutDriver()
{
    LockgateConfig config;
    config.pinCode = "";
    return config;
}

// Entry texts known to come from the handler, the adapter or the listener's
// own failures; anything else after a request is the text of an error.
bool IsHandlerLine(const std::string& text)
{
    for (const char* known : {"收到消息: ", "执行操作->", "返回数据:", "完成一次操作", "读卡失败", "发卡失败",
                              "注销卡失败", "房间(", "What to do: "})
        if (text.rfind(known, 0) == 0)
            return true;
    return false;
}

class Intake : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rig_ = new E2eRig(WithoutDriver()); }
    static void TearDownTestSuite()
    {
        delete rig_;
        rig_ = nullptr;
    }
    // Keeps connections closing after each reply, whatever a test left set.
    void TearDown() override
    {
        IssueRequest clear;
        clear.keepConnection = "0";
        PmsConnection connection(rig_->server->Port());
        connection.Send(clear.Xml());
        connection.Receive();
    }

    static std::size_t LogSize() { return rig_->home.Log().entries.size(); }
    // The entries logged after the first `from`, once there are at least count.
    static std::vector<std::string> NewEntries(std::size_t from, std::size_t count)
    {
        EXPECT_TRUE(rig_->home.WaitForLog([&](const auto& e) { return e.size() >= from + count; }))
            << "waiting for " << count << " entries";
        std::vector<std::string> texts;
        const auto entries = rig_->home.Log().entries;
        for (std::size_t i = from; i < entries.size(); ++i)
            texts.push_back(entries[i].text);
        return texts;
    }

    static E2eRig* rig_;
};

E2eRig* Intake::rig_ = nullptr;

TEST_F(Intake, DriverThatCannotLoadIsLoggedAndEveryOperationFails)
{
    EXPECT_NE(FindEntry(rig_->home.Log().entries, "接口加载失败"), std::string::npos);
    EXPECT_EQ(FindEntry(rig_->home.Log().entries, "接口加载成功"), std::string::npos);
    const struct {
        std::string request, response;
    } cases[] = {
        {IssueRequest{}.Xml(), kIssueFailed},
        {ReadRequest(), kReadFailed},
        {EraseRequest(), DoorResponse("500", "注销卡失败 ", 0)},
        // The type is trimmed before it is compared.
        {"<DoorRequest type=\" ReadCard\t\"/>", kReadFailed},
        // A read or an erase needs no child, and ignores children it gets.
        {"<X type=\"ReadCard\"><a/><b/></X>", kReadFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const Reply reply = rig_->Send(c.request);
        EXPECT_TRUE(reply.terminated);
        EXPECT_EQ(reply.bytes, c.response);
    }
}

// What happens to bytes on the wire, case by case, each on a connection of
// its own. `expected` lists the entries the case adds to the log; "*" stands
// for the text of an error, whose wording is the reader's or converter's.
TEST_F(Intake, FramingAndUnreadableRequests)
{
    const std::string read = ReadRequest();
    const std::string padded = read + std::string(16384 - read.size(), ' ');
    const std::string issue = IssueRequest{}.Xml();
    auto withChild = [&](std::size_t children) {
        std::string xml = "<DoorRequest type=\"IssueCard\">";
        for (std::size_t i = 0; i < children; ++i)
            xml += "<C>1</C>";
        return xml + "</DoorRequest>";
    };
    IssueRequest slashed;
    slashed.checkInDate = TheStay().checkIn.Date('/');
    IssueRequest badTime;
    badTime.checkOutTime = "25:61";

    struct Case {
        std::string name;
        std::string bytes; // sent as they are
        bool closeWrite;   // then the client closes its side
        std::string reply; // "" for no reply
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"16384 bytes before the NUL",
         padded + '\0',
         false,
         kReadFailed,
         {ReceivedEntry(padded), "执行操作->", kNoDriverRead, kNoDriverAdvice, "读卡失败",
          "返回数据:" + kReadFailed, "完成一次操作"}},
        {"16385 bytes before the NUL", padded + " " + '\0', false, "", {"Max line length exceeded."}},
        {"20000 bytes and no NUL", std::string(20000, 'x'), false, "", {"Max line length exceeded."}},
        {"lone NUL", std::string(1, '\0'), false, "", {ReceivedEntry(""), "*"}},
        {"close before the NUL",
         "<DoorRequest type=\"ReadCard\"",
         true,
         "",
         {"Connection Closed Gracefully."}},
        {"connect and close", "", true, "", {"Connection Closed Gracefully."}},
        {"bad continuation byte",
         "<DoorRequest type=\"ReadCard\"/>\xC3(" + std::string(1, '\0'),
         false,
         "",
         {ReceivedEntry(""), "*"}},
        {"sequence cut by the NUL",
         "<DoorRequest type=\"ReadCard\"/>\xE6\x9D" + std::string(1, '\0'),
         false,
         "",
         {ReceivedEntry(""), "*"}},
        {"CR LF inside",
         "<DoorRequest\r\n type=\"ReadCard\"/>" + std::string(1, '\0'),
         false,
         kReadFailed,
         {ReceivedEntry("<DoorRequest\r\n type=\"ReadCard\"/>"), "执行操作->", kNoDriverRead, kNoDriverAdvice,
          "读卡失败", "返回数据:" + kReadFailed, "完成一次操作"}},
        {"unclosed root",
         "<DoorRequest type=\"ReadCard\">" + std::string(1, '\0'),
         false,
         "",
         {ReceivedEntry("<DoorRequest type=\"ReadCard\">"), "*"}},
        {"text without markup",
         "ReadCard" + std::string(1, '\0'),
         false,
         "",
         {ReceivedEntry("ReadCard"), "*"}},
        {"ten children", withChild(10) + '\0', false, "", {ReceivedEntry(withChild(10)), "执行操作->", "*"}},
        {"date with slashes",
         slashed.Xml() + '\0',
         false,
         "",
         {ReceivedEntry(slashed.Xml()), "执行操作->", "*"}},
        {"hour 25", badTime.Xml() + '\0', false, "", {ReceivedEntry(badTime.Xml()), "执行操作->", "*"}},
        {"type in other letter case",
         "<DoorRequest type=\"readcard\"/>" + std::string(1, '\0'),
         false,
         "",
         {ReceivedEntry("<DoorRequest type=\"readcard\"/>"), "执行操作->",
          "返回数据:" + DoorResponse("", "", 0), "完成一次操作"}},
        {"two requests at once",
         read + '\0' + issue + '\0',
         false,
         kReadFailed,
         {ReceivedEntry(read), "执行操作->", kNoDriverRead, kNoDriverAdvice, "读卡失败",
          "返回数据:" + kReadFailed, "完成一次操作"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = LogSize();
        PmsConnection connection(rig_->server->Port());
        connection.SendRaw(c.bytes);
        if (c.closeWrite)
            connection.ShutdownWrite();
        const Reply reply = connection.Receive();
        EXPECT_FALSE(reply.timedOut);
        EXPECT_EQ(reply.terminated, !c.reply.empty());
        EXPECT_EQ(reply.bytes, c.reply);
        // The connection is closed after the reply, or instead of one; the
        // second of two requests sent at once is dropped with it.
        std::string more;
        EXPECT_TRUE(connection.WaitClosed(10s, &more));
        EXPECT_EQ(more, "");

        const auto added = NewEntries(before, c.expected.size());
        ASSERT_EQ(added.size(), c.expected.size()) << ::testing::PrintToString(added);
        for (std::size_t i = 0; i < added.size(); ++i) {
            if (c.expected[i] == "*") {
                EXPECT_FALSE(added[i].empty());
                EXPECT_FALSE(IsHandlerLine(added[i])) << added[i];
            } else {
                EXPECT_EQ(added[i], c.expected[i]);
            }
        }
    }
}

// KeepConnection is one flag for the whole server, set and cleared by the
// twelfth child of an IssueCard request.
TEST_F(Intake, KeepConnectionHoldsAcrossRequestsAndConnections)
{
    IssueRequest keep;
    keep.keepConnection = "1";
    PmsConnection first(rig_->server->Port());
    first.Send(keep.Xml());
    EXPECT_EQ(first.Receive().bytes, kIssueFailed);
    // The request that set the flag keeps its own connection open already.
    first.Send(ReadRequest());
    EXPECT_EQ(first.Receive().bytes, kReadFailed);

    // A later connection is kept too; two requests sent at once are both served.
    PmsConnection second(rig_->server->Port());
    second.SendRaw(ReadRequest() + '\0' + EraseRequest() + '\0');
    EXPECT_EQ(second.Receive().bytes, kReadFailed);
    EXPECT_EQ(second.Receive().bytes, DoorResponse("500", "注销卡失败 ", 0));
    // A request that ends in an error gets no reply but does not close a kept connection.
    second.Send("<DoorRequest");
    second.Send(ReadRequest());
    EXPECT_EQ(second.Receive().bytes, kReadFailed);

    // Closing a kept connection is logged as the end of its stream.
    const std::size_t gracefully = CountEntries(rig_->home.Log().entries, "Connection Closed Gracefully.");
    second.Close();
    EXPECT_TRUE(rig_->home.WaitForLogCount("Connection Closed Gracefully.", gracefully + 1));

    // The flag is cleared on another connection; the first one is then closed
    // after its next reply.
    IssueRequest clear;
    clear.keepConnection = "0";
    EXPECT_EQ(Exchange(rig_->server->Port(), clear.Xml()).bytes, kIssueFailed);
    first.Send(ReadRequest());
    EXPECT_EQ(first.Receive().bytes, kReadFailed);
    EXPECT_TRUE(first.WaitClosed(10s));
}

TEST_F(Intake, TwelfthChildDecidesKeepConnection)
{
    struct Case {
        std::optional<std::string> child;
        bool before, after;
    };
    const Case cases[] = {
        {"1", false, true},         {"true", false, true},        {"TRUE", false, true}, {"-5", false, true},
        {"0", true, false},         {"false", true, false},       {"abc", true, false},  {"", true, false},
        {std::nullopt, true, true}, {std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child.value_or("(absent)") + (c.before ? " after keep" : " after close"));
        IssueRequest set;
        set.keepConnection = c.before ? "1" : "0";
        EXPECT_EQ(Exchange(rig_->server->Port(), set.Xml()).bytes, kIssueFailed);

        IssueRequest probe;
        probe.keepConnection = c.child;
        PmsConnection connection(rig_->server->Port());
        connection.Send(probe.Xml());
        EXPECT_EQ(connection.Receive().bytes, kIssueFailed);
        if (c.after) {
            connection.Send(ReadRequest());
            EXPECT_EQ(connection.Receive().bytes, kReadFailed) << "connection should stay open";
        } else {
            EXPECT_TRUE(connection.WaitClosed(10s)) << "connection should be closed";
        }
    }
}

TEST(IntakeLifecycle, TermSignalClosesOpenConnectionsAndExitsZero)
{
    E2eRig rig(WithoutDriver());
    PmsConnection idle(rig.server->Port());
    PmsConnection partial(rig.server->Port());
    partial.SendRaw("<DoorRequest type=");
    EXPECT_EQ(rig.Send(ReadRequest()).bytes, kReadFailed);

    const int status = rig.server->Stop();
    EXPECT_EQ(DescribeStatus(status), "exited with 0");
    EXPECT_TRUE(idle.WaitClosed(1s));
    EXPECT_TRUE(partial.WaitClosed(1s));
    // The adapter is closed last: without a driver handle there is nothing to release.
    const auto entries = rig.home.Log().entries;
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().text, "卸载接口失败");
}

TEST(IntakeLifecycle, PortInUseIsReportedAndExitsOne)
{
    ServerHome home;
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    const uint16_t port = ntohs(address.sin_port);

    LockgateServer::WriteOptions(home, WithoutDriver(), home.Path("encoder"), port);
    ChildProcess lockgate(LockgateProgram(), {"--headless", "--home", home.Dir().string()},
                          home.Path("lockgate.stderr"));
    const auto status = lockgate.WaitExit(20s);
    close(holder);
    ASSERT_TRUE(status.has_value()) << "lockgate kept running without its port";
    EXPECT_EQ(DescribeStatus(*status), "exited with 1");
    // Without a driver the start-up says so first; the last line is the port's.
    const std::string errors = ReadFile(home.Path("lockgate.stderr"));
    EXPECT_NE(errors.find("lockgate: Could not bind socket. Address and port are already in use. TCP port " +
                          std::to_string(port) + " on 0.0.0.0 ([SysOption] DoorlockPortNo in "),
              std::string::npos)
        << errors;
}

} // namespace
