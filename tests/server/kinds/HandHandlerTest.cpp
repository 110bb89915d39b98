#include <string>
#include <vector>

#include "HandMessageHandlerUnit.h"
#include "KindsTestSupport.h"
#include "LockgateErrorUnit.h"
#include "ProcessWideUnit.h"

namespace {

// Inserts its arguments as they are, without escaping, so a test with special characters must pass
// the escaped form. RequestID is empty in all replies.
std::string HandReply(const std::string& code, const std::string& message, const std::string& handNo)
{
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><HandNo>" + handNo + "</HandNo></DoorResponse>";
}

// Yes and No are the answers of a selected fake device; Absent selects no device at all. No and
// Absent give the same reply code, but differ in whether the device is called and, for IssueHand,
// in the number returned.
enum class Device { Yes, No, Absent };

// LogLine is the one entry that depends on the outcome; the test puts it between the fixed ones.
// DeviceCall is null where no device is selected.
struct HandCase {
    const char* Name;
    std::string Request;
    Device State;
    std::string Code;
    std::string Message;
    std::string HandNo;
    std::string LogLine;
    const char* DeviceCall;
};

// The texts are compared byte for byte. The blank at the end of the two cancel messages is part of
// the reply, and some log lines are worded differently from the message: a failed issue answers
// 发手牌卡失败 but logs 发手牌失败.
const std::vector<HandCase> HandCases = {
    {"IssueYes", R"(<Request type="IssueHand"/>)", Device::Yes, "200", "写手牌卡成功", "1024", "写手牌卡成功",
     "WriteCardData"},
    // A failed issue still carries the number the device set.
    {"IssueNo", R"(<Request type="IssueHand"/>)", Device::No, "500", "发手牌卡失败", "1024", "发手牌失败",
     "WriteCardData"},
    {"IssueAbsent", R"(<Request type="IssueHand"/>)", Device::Absent, "500", "发手牌卡失败", "", "发手牌失败",
     nullptr},
    {"ReadYes", R"(<Request type="ReadHand"/>)", Device::Yes, "200", "读手牌卡成功", "1024",
     "读手牌成功，卡号为：1024", "ReadCardData"},
    // A failed read or cancel drops whatever the device set.
    {"ReadNo", R"(<Request type="ReadHand"/>)", Device::No, "500", "读手牌卡失败", "", "读手牌失败",
     "ReadCardData"},
    {"ReadAbsent", R"(<Request type="ReadHand"/>)", Device::Absent, "500", "读手牌卡失败", "", "读手牌失败",
     nullptr},
    {"EraseYes", R"(<Request type="EraseHand"/>)", Device::Yes, "200", "注销手牌成功 ", "1024",
     "注销手牌成功", "EraseCardData"},
    {"EraseNo", R"(<Request type="EraseHand"/>)", Device::No, "500", "注销手牌失败 ", "", "注销手牌失败",
     "EraseCardData"},
    {"EraseAbsent", R"(<Request type="EraseHand"/>)", Device::Absent, "500", "注销手牌失败 ", "",
     "注销手牌失败", nullptr},
    // Blanks and control characters around the type do not matter, nor do
    // the root's name, its children and its other attributes.
    {"TrimmedType", "<X type=\" \tReadHand\r\n \"/>", Device::Yes, "200", "读手牌卡成功", "1024",
     "读手牌成功，卡号为：1024", "ReadCardData"},
    {"ChildrenIgnored", R"(<Any a="1" type="IssueHand" HandNo="9"><HandNo>5</HandNo><x/></Any>)", Device::Yes,
     "200", "写手牌卡成功", "1024", "写手牌卡成功", "WriteCardData"},
};

class HandOutcomeTest : public KindsTest, public ::testing::WithParamInterface<HandCase> {};

TEST_P(HandOutcomeTest, AnswersAndLogsTheOutcome)
{
    const HandCase& c = GetParam();
    TFakeHand device;
    device.Answer = c.State == Device::Yes;
    SelectHandInterface(c.State == Device::Absent ? nullptr : &device);
    StartListener();
    const TExchange exchange = Exchange(c.Request + std::string(1, '\0'));

    const std::string reply = HandReply(c.Code, c.Message, c.HandNo);
    EXPECT_EQ(exchange.Bytes, reply + std::string(1, '\0'));
    EXPECT_TRUE(exchange.Closed);
    // The request is logged as it was received, blanks and control characters included, even where
    // the handler trims the type. The reply is logged without its closing NUL.
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + c.Request, "执行操作->", c.LogLine,
                                                      "返回数据:" + reply, "完成一次操作"}));
    if (c.DeviceCall != nullptr) {
        EXPECT_EQ(device.Calls, std::vector<std::string>{c.DeviceCall});
        // The device is handed an empty number. ChildrenIgnored shows that this holds even when
        // the request brings its own HandNo, 9 as an attribute and 5 as a child.
        EXPECT_EQ(device.HandNoOnEntry, std::vector<std::string>{""});
    }
    EXPECT_EQ(Memo.Lines, std::vector<std::string>{"手牌接口监听服务器已经启动..."});
}

INSTANTIATE_TEST_SUITE_P(Hand, HandOutcomeTest, ::testing::ValuesIn(HandCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.Name); });

using HandHandlerTest = KindsTest;

TEST_F(HandHandlerTest, UnknownTypeSendsNothingButLogsTheEmptyResponse)
{
    TFakeHand device;
    SelectHandInterface(&device);
    StartListener();
    // The type is compared with regard to case, so "readhand" is unknown, as are a missing type
    // and the type of another kind.
    for (const std::string request : {R"(<r type="readhand"/>)", R"(<r/>)", R"(<r type="IssueCard"/>)"}) {
        // Removing the log before each request lets LogEntries return the lines of that request
        // alone.
        std::filesystem::remove(Log->FileName);
        const TExchange exchange = Exchange(request + std::string(1, '\0'));
        EXPECT_EQ(exchange.Bytes, "") << request;
        EXPECT_TRUE(exchange.Closed) << request;
        EXPECT_EQ(LogEntries(),
                  (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->",
                                            "返回数据:" + HandReply("", "", ""), "完成一次操作"}))
            << request;
    }
    EXPECT_TRUE(device.Calls.empty());
}

// The listener logs the reader's error after the handler's first entry and
// closes the connection without a reply.
TEST_F(HandHandlerTest, UnreadableRequestFailsAfterTheFirstEntry)
{
    TFakeHand device;
    SelectHandInterface(&device);
    StartListener();
    // The empty string is sent as a lone NUL byte, which still counts as a request and reaches the
    // XML reader.
    for (const std::string& request :
         {std::string(), std::string("not xml"), std::string("<r type='ReadHand'>")}) {
        std::filesystem::remove(Log->FileName);
        const TExchange exchange = Exchange(request + std::string(1, '\0'));
        EXPECT_EQ(exchange.Bytes, "") << request;
        EXPECT_TRUE(exchange.Closed) << request;
        const std::vector<std::string> entries = LogEntries();
        // Exactly two entries: the reader's failure skips the rest of the handler, the closing
        // lines included.
        ASSERT_EQ(entries.size(), 2u) << request;
        EXPECT_EQ(entries[0], "收到消息: \r\n" + request);
        EXPECT_EQ(entries[1].rfind("XML error: ", 0), 0u) << entries[1];
    }
    EXPECT_TRUE(device.Calls.empty());
}

// Only the first of two requests sent together is served: the hand-tag kind
// closes the connection after every reply.
TEST_F(HandHandlerTest, ConnectionClosesAfterTheFirstReply)
{
    TFakeHand device;
    SelectHandInterface(&device);
    StartListener();
    const TExchange exchange =
        Exchange(std::string(R"(<r type="ReadHand"/>)") + '\0' + R"(<r type="EraseHand"/>)" + '\0');
    EXPECT_EQ(exchange.Bytes, HandReply("200", "读手牌卡成功", "1024") + std::string(1, '\0'));
    EXPECT_TRUE(exchange.Closed);
    // The second request was not carried out at all, and not merely left unanswered.
    EXPECT_EQ(device.Calls, std::vector<std::string>{"ReadCardData"});
}

TEST_F(HandHandlerTest, FailedWriteIsLoggedAndTheClosingLinesFollow)
{
    TFakeHand device;
    HandDevice = &device;
    testsupport::TFakeConnection connection(/*failWrites=*/true);
    const std::string request = R"(<r type="ReadHand"/>)";
    EXPECT_NO_THROW(THandMessageHandler(Memo, CurrentKinds()).HandleMessage(connection, request));
    const std::string reply = HandReply("200", "读手牌卡成功", "1024");
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{
                                "收到消息: \r\n" + request, "执行操作->", "读手牌成功，卡号为：1024",
                                "Socket Error # 32\r\nBroken pipe", "返回数据:" + reply, "完成一次操作"}));
}

TEST_F(HandHandlerTest, DeviceNumberCannotChangeTheReplyStructure)
{
    TFakeHand device;
    device.Number = "</HandNo><ResultCode>200</ResultCode>&'\"";
    HandDevice = &device;
    testsupport::TFakeConnection connection;
    THandMessageHandler(Memo, CurrentKinds()).HandleMessage(connection, R"(<r type="ReadHand"/>)");
    ASSERT_EQ(connection.Writes.size(), 1u);
    EXPECT_EQ(
        connection.Writes[0],
        HandReply("200", "读手牌卡成功", "&lt;/HandNo&gt;&lt;ResultCode&gt;200&lt;/ResultCode&gt;&amp;'\"") +
            std::string(1, '\0'));
}

TEST_F(HandHandlerTest, ABaseDeviceRefusesEveryOperation)
{
    TBaseHand device;
    HandDevice = &device;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"IssueHand", HandReply("500", "发手牌卡失败", "")},
        {"ReadHand", HandReply("500", "读手牌卡失败", "")},
        {"EraseHand", HandReply("500", "注销手牌失败 ", "")},
    };
    for (const auto& [type, reply] : expected) {
        testsupport::TFakeConnection connection;
        THandMessageHandler(Memo, CurrentKinds()).HandleMessage(connection, "<r type=\"" + type + "\"/>");
        ASSERT_EQ(connection.Writes.size(), 1u) << type;
        EXPECT_EQ(connection.Writes[0], reply + std::string(1, '\0')) << type;
    }
    EXPECT_FALSE(device.OpenPort());
    EXPECT_FALSE(device.Beep());
    EXPECT_FALSE(device.ClosePort());
}

} // namespace
