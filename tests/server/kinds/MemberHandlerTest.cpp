#include <string>
#include <vector>

#include "KindsTestSupport.h"
#include "LockgateErrorUnit.h"
#include "MemberMessageHandlerUnit.h"
#include "ProcessWideUnit.h"

namespace {

// The texts that vary in a reply, in the order of its elements. They are held already escaped,
// since MemberReply pastes them in unchanged.
struct MemberFields {
    std::string Code, Message, CardNo, ExpireDate, GuestName, Score, Password;
};

// Fills the fields by position and leaves the last four empty: an answer other than a successful
// read carries no card details.
MemberFields Outcome(const std::string& code, const std::string& message, const std::string& cardNo = "")
{
    return {code, message, cardNo, "", "", "", ""};
}

// The elements are present even when their text is empty, and RequestID stays empty, so a
// comparison with this text also fixes element order and the absence of whitespace.
std::string MemberReply(const MemberFields& f)
{
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + f.Code + "</ResultCode><ResultMessage>" +
           f.Message + "</ResultMessage><CardNo>" + f.CardNo + "</CardNo><ExpireDate>" + f.ExpireDate +
           "</ExpireDate><GuestName>" + f.GuestName + "</GuestName><Score>" + f.Score + "</Score><Password>" +
           f.Password + "</Password></DoorResponse>";
}

// The escaped ampersand shows both directions: the handler reads "C&1", logs it in that form, and
// escapes it again as "C&amp;1" in the reply.
const std::string WriteRequest =
    R"(<Request type="WriteMemberCard"><a>x</a><b>C&amp;1</b><c>t1</c><d>t2</d><e>t3</e></Request>)";
// The empty first child still counts as position 0, which puts the read switch at position 1.
const std::string ReadRequest = R"(<Request type="ReadMemberCard"><a/><b>0</b></Request>)";
const std::string PrintRequest =
    R"(<Request type="PrintMemberCard"><a/><b>8888</b><c>余额:300</c></Request>)";

// Yes and No are what an installed device answers; Absent means that no device is selected at all.
// The cases expect the same failure reply for No and Absent.
enum class Device { Yes, No, Absent };

struct MemberCase {
    const char* Name;
    const std::string* Request;
    Device State;
    MemberFields Reply;
    // The second log entry, after the received request. It holds plain text, so the card number
    // appears here unescaped.
    std::string LogLine;
};

// The fake device fills all its read outputs, on failure too.
const MemberFields ReadByDevice = {"200",           "读卡成功", "M-77",       "2027-01-31",
                                   "张三 &amp; Co", "300",      "pw&lt;1&gt;"};

// ReadByDevice is copied into this table during start-up. Within one source file such objects are
// initialised from top to bottom, so it has to stay defined above.
const std::vector<MemberCase> MemberCases = {
    {"WriteYes", &WriteRequest, Device::Yes, Outcome("200", "写卡成功", "C&amp;1"), "写卡成功,卡号为:C&1"},
    {"WriteNo", &WriteRequest, Device::No, Outcome("500", "写卡失败", "C&amp;1"), "写卡失败,卡号为:C&1"},
    {"WriteAbsent", &WriteRequest, Device::Absent, Outcome("500", "写卡失败", "C&amp;1"),
     "写卡失败,卡号为:C&1"},
    {"ReadYes", &ReadRequest, Device::Yes, ReadByDevice, "读卡成功，卡号为：M-77"},
    {"ReadNo", &ReadRequest, Device::No, Outcome("500", "读卡失败"), "读卡失败"},
    {"ReadAbsent", &ReadRequest, Device::Absent, Outcome("500", "读卡失败"), "读卡失败"},
    // A print answer carries no card number although the request has one.
    {"PrintYes", &PrintRequest, Device::Yes, Outcome("200", "打印卡成功"), "打印卡成功"},
    {"PrintNo", &PrintRequest, Device::No, Outcome("500", "打印卡失败"), "打印卡失败"},
    {"PrintAbsent", &PrintRequest, Device::Absent, Outcome("500", "打印卡失败"), "打印卡失败"},
};

class MemberOutcomeTest : public KindsTest, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(MemberOutcomeTest, AnswersAndLogsTheOutcome)
{
    const MemberCase& c = GetParam();
    TFakeMember device;
    device.Answer = c.State == Device::Yes;
    SelectMemberInterface(c.State == Device::Absent ? nullptr : &device);
    StartListener();
    // A NUL ends the request on the wire. It is added as a one-character string because appending
    // the literal "\0" would add nothing.
    const TExchange exchange = Exchange(*c.Request + std::string(1, '\0'));

    EXPECT_EQ(exchange.Bytes, MemberReply(c.Reply) + std::string(1, '\0'));
    EXPECT_TRUE(exchange.Closed);
    // Comparing the whole list also proves that nothing else was logged.
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + *c.Request, c.LogLine}));
    EXPECT_EQ(device.Calls.size(), c.State == Device::Absent ? 0u : 1u);
    // The memo holds just the start message; the outcome of a request goes to the log alone.
    EXPECT_EQ(Memo.Lines, std::vector<std::string>{"会员卡接口监听服务器已经启动..."});
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Member, MemberOutcomeTest, ::testing::ValuesIn(MemberCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.Name); });

using MemberHandlerTest = KindsTest;

// Each child gets the same tag, so a test built on this passes only if the handler goes by
// position. Texts are inserted as they are and must already be valid XML.
std::string Children(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& text : texts) {
        out += "<p>" + text + "</p>";
    }
    return out;
}

TEST_F(MemberHandlerTest, WriteHandsPositionsOneToFourAndTheChannelToTheDevice)
{
    struct Case {
        std::vector<std::string> Texts;
        int32_t Channel;
    };
    const std::vector<Case> cases = {
        {{"x", "C1", "a", "b", "c"}, -1},
        {{"x", "C1", "a", "b", "c", "11"}, 11},
        {{"x", "C1", "a", "b", "c", "0x10"}, 16},
        {{"x", "C1", "a", "b", "c", "eleven"}, -1},
        {{"x", "C1", "a", "b", "c", "11", "99"}, 11},
    };
    for (const Case& c : cases) {
        TFakeMember device;
        MemberDevice = &device;
        testsupport::TFakeConnection connection;
        TMemberMessageHandler(Memo, CurrentKinds())
            .HandleMessage(connection, "<r type='WriteMemberCard'>" + Children(c.Texts) + "</r>");
        ASSERT_EQ(device.Writes.size(), 1u) << c.Texts.size();
        EXPECT_EQ(device.Writes[0].CardNo, "C1");
        EXPECT_EQ(device.Writes[0].Text1, "a");
        EXPECT_EQ(device.Writes[0].Text2, "b");
        EXPECT_EQ(device.Writes[0].Text3, "c");
        EXPECT_EQ(device.Writes[0].Channel, c.Channel) << c.Texts.size();
    }
}

TEST_F(MemberHandlerTest, ReadTakesTheSwitchAndTheChannelByPosition)
{
    struct Case {
        std::vector<std::string> Texts;
        bool ReadFlag;
        int32_t Channel;
    };
    const std::vector<Case> cases = {
        {{"", "1"}, true, -1},       {{"", "0"}, false, -1},      {{"", "2"}, false, -1},
        {{"", "1", "11"}, true, 11}, {{"", "0", "x"}, false, -1}, {{"", "$1"}, true, -1},
    };
    for (const Case& c : cases) {
        TFakeMember device;
        MemberDevice = &device;
        testsupport::TFakeConnection connection;
        TMemberMessageHandler(Memo, CurrentKinds())
            .HandleMessage(connection, "<r type='ReadMemberCard'>" + Children(c.Texts) + "</r>");
        ASSERT_EQ(device.Reads.size(), 1u) << c.Texts[1];
        EXPECT_EQ(device.Reads[0].ReadFlag, c.ReadFlag) << c.Texts[1];
        EXPECT_EQ(device.Reads[0].Channel, c.Channel) << c.Texts[1];
        EXPECT_TRUE(device.Reads[0].OutputsEmptyOnEntry);
    }
}

TEST_F(MemberHandlerTest, PrintHandsTheCardNumberAndTheText)
{
    TFakeMember device;
    MemberDevice = &device;
    testsupport::TFakeConnection connection;
    TMemberMessageHandler(Memo, CurrentKinds())
        .HandleMessage(
            connection,
            "<r type='PrintMemberCard'><a/><b>88888888</b><c>\r\n当前消费:100&#13;&#10;卡内余额:300</c></r>");
    ASSERT_EQ(device.Prints.size(), 1u);
    EXPECT_EQ(device.Prints[0].CardNo, "88888888");
    EXPECT_EQ(device.Prints[0].Text, "\n当前消费:100\r\n卡内余额:300");
}

// Requests that lack a required position, or whose read switch is not a
// number, fail before the device is asked and before anything is sent.
TEST_F(MemberHandlerTest, IncompleteRequestsFailWithoutAReply)
{
    // Positions count from zero, so a write with four children lacks position 4. Even one leading
    // blank makes the switch invalid. The last two entries fail in the XML reader, before any
    // position is looked up.
    const std::vector<std::string> requests = {
        "<r type='WriteMemberCard'>" + Children({"x", "C1", "a", "b"}) + "</r>",
        "<r type='WriteMemberCard'/>",
        "<r type='ReadMemberCard'>" + Children({"x"}) + "</r>",
        "<r type='ReadMemberCard'>" + Children({"x", "a"}) + "</r>",
        "<r type='ReadMemberCard'>" + Children({"x", ""}) + "</r>",
        "<r type='ReadMemberCard'>" + Children({"x", " 1"}) + "</r>",
        "<r type='PrintMemberCard'>" + Children({"x", "C1"}) + "</r>",
        "",
        "<r type='ReadMemberCard'>",
    };
    // Running without a device as well shows that a bad request is not answered with the "500"
    // reply that a missing device gives.
    for (bool installed : {true, false}) {
        TFakeMember device;
        SelectMemberInterface(installed ? &device : nullptr);
        StartListener();
        for (const std::string& request : requests) {
            std::filesystem::remove(Log->FileName);
            const TExchange exchange = Exchange(request + std::string(1, '\0'));
            EXPECT_EQ(exchange.Bytes, "") << request;
            EXPECT_TRUE(exchange.Closed) << request;
            const std::vector<std::string> entries = LogEntries();
            // Exactly the request and one error; the check also guards the index below.
            ASSERT_EQ(entries.size(), 2u) << request;
            EXPECT_EQ(entries[0], "收到消息: \r\n" + request);
        }
        EXPECT_TRUE(device.Calls.empty());
    }
}

// The error the listener logs names what was wrong.
TEST_F(MemberHandlerTest, ErrorsSayWhatIsWrong)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<r type='WriteMemberCard'>" + Children({"x", "C1", "a", "b"}) + "</r>",
         "XML error: the request has no child element at position 4"},
        {"<r type='ReadMemberCard'>" + Children({"x", "a"}) + "</r>", "'a' is not a valid integer value"},
    };
    // With no device selected, the logged error must still be the one about the request.
    SelectMemberInterface(nullptr);
    StartListener();
    for (const auto& [request, error] : cases) {
        std::filesystem::remove(Log->FileName);
        EXPECT_EQ(Exchange(request + std::string(1, '\0')).Bytes, "");
        EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + request, error}));
    }
}

TEST_F(MemberHandlerTest, UnknownTypeIsNotAnswered)
{
    TFakeMember device;
    MemberDevice = &device;
    const std::string request = "<r type='writemembercard'>" + Children({"x", "C1", "a", "b", "c"}) + "</r>";
    testsupport::TFakeConnection connection;
    TMemberMessageHandler(Memo, CurrentKinds()).HandleMessage(connection, request);
    EXPECT_TRUE(connection.Writes.empty());
    EXPECT_TRUE(device.Calls.empty());
    EXPECT_EQ(LogEntries(), std::vector<std::string>{"收到消息: \r\n" + request});
}

TEST_F(MemberHandlerTest, FailedWriteIsNotLogged)
{
    TFakeMember device;
    MemberDevice = &device;
    testsupport::TFakeConnection connection(/*failWrites=*/true);
    EXPECT_NO_THROW(TMemberMessageHandler(Memo, CurrentKinds()).HandleMessage(connection, PrintRequest));
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + PrintRequest, "打印卡成功"}));
}

TEST_F(MemberHandlerTest, ABaseDeviceRefusesEveryOperation)
{
    TBaseMember device;
    MemberDevice = &device;
    for (const std::string* request : {&WriteRequest, &ReadRequest, &PrintRequest}) {
        testsupport::TFakeConnection connection;
        TMemberMessageHandler(Memo, CurrentKinds()).HandleMessage(connection, *request);
        ASSERT_EQ(connection.Writes.size(), 1u);
        EXPECT_NE(connection.Writes[0].find("<ResultCode>500</ResultCode>"), std::string::npos) << *request;
    }
    EXPECT_FALSE(device.OpenPort());
    EXPECT_FALSE(device.ClosePort());
    EXPECT_FALSE(device.Reserved());
    EXPECT_FALSE(device.Beep());
    MemberDevice = nullptr; // the device ends with this test
}

} // namespace
