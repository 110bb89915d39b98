#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "KindsTestSupport.h"
#include "ProcessWideUnit.h"
#include "SysOptionUnit.h"

namespace {

// The kinds of these tests find their devices by themselves.
const TKindContext& NoContext()
{
    static const TKindContext context;
    return context;
}

struct SelectCase {
    const char* Name;
    std::function<void()> Select;
    int32_t Kind;
    std::string StartMessage;
    int32_t DefaultPort;
    std::string Title;
    // A request the kind answers, and the start of its answer.
    std::string Request;
    // Empty means that no bytes at all are expected back; otherwise only this prefix is compared
    // and the rest of the answer is left open.
    std::string ReplyStart;
};

// The selectors are given null devices, which is why the member and hand rows expect a 500 answer
// rather than a success.
const std::vector<SelectCase> SelectCases = {
    {"Police", [] { SelectPoliceInterface(nullptr); }, 2, "公安接口监听服务器已经启动...", 8885,
     "CorvaneXentra公安接口", "", ""},
    {"Member", [] { SelectMemberInterface(nullptr); }, 3, "会员卡接口监听服务器已经启动...", 8883,
     "CorvaneXentra会员卡接口", "<r type='PrintMemberCard'><a/><b/><c/></r>",
     "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>打印卡失败"},
    {"Hand", [] { SelectHandInterface(nullptr); }, 4, "手牌接口监听服务器已经启动...", 8886,
     "CorvaneXentra手牌接口", "<r type='ReadHand'/>",
     "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>读手牌卡失败"},
};

// KindsTest brings the private folder, log and listener; the parameter interface brings one row of
// the table.
class KindSelectTest : public KindsTest, public ::testing::WithParamInterface<SelectCase> {};

// Selecting a kind decides what the shell takes from it: port, start
// message, title and the handler of every request.
TEST_P(KindSelectTest, SelectedKindServesItsOwnRequests)
{
    const SelectCase& c = GetParam();
    // 1 is not the number of any row, so the check after Select fails if the selector leaves
    // InterfaceKind alone.
    InterfaceKind = 1;
    c.Select();
    EXPECT_EQ(InterfaceKind, c.Kind);
    EXPECT_EQ(ListenerPortForKind(InterfaceKind, TSysOption("unused.ini")), c.DefaultPort);
    EXPECT_EQ(InterfaceTitle(InterfaceKind), c.Title);
    StartListener();
    // The whole vector is compared, so the start message must be the only line in the memo.
    EXPECT_EQ(Memo.Lines, std::vector<std::string>{c.StartMessage});
    // The zero byte ends the request. It is built with a count because appending the literal "\0"
    // would add nothing, a C string being empty at its first zero.
    const TExchange exchange = Exchange(c.Request + std::string(1, '\0'));
    EXPECT_TRUE(exchange.Closed);
    if (c.ReplyStart.empty()) {
        // The police kind without a device answers nothing.
        EXPECT_EQ(exchange.Bytes, "");
    } else {
        // rfind with position 0 can match only at the very start, so the result 0 means "begins
        // with ReplyStart".
        EXPECT_EQ(exchange.Bytes.rfind(c.ReplyStart, 0), 0u) << exchange.Bytes;
    }
    ASSERT_FALSE(LogEntries().empty());
    // The logged text ends with the request itself, without the terminating zero byte.
    EXPECT_EQ(LogEntries()[0], "收到消息: \r\n" + c.Request);
}

// The row's Name becomes the suffix of the test name, so it must be unique and made of characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Kinds, KindSelectTest, ::testing::ValuesIn(SelectCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.Name); });

// Every kind's handler comes from the kind table, whichever kind is served.
TEST(KindTableTest, EveryKindHasItsHandler)
{
    testsupport::TFakeMemo memo;
    for (TInterfaceKind each : {TInterfaceKind::Police, TInterfaceKind::Member, TInterfaceKind::Hand}) {
        const auto kind = static_cast<int32_t>(each);
        const THandlerFactory factory = HandlerFactoryForKind(kind, NoContext());
        ASSERT_TRUE(factory) << kind;
        EXPECT_NE(factory(memo), nullptr) << kind;
    }
}

} // namespace

namespace {

// Kinds 2 to 4 close the connection after every reply, so a second request
// sent together with the first is never served.
TEST_F(KindsTest, OnlyTheFirstOfTwoRequestsSentTogetherIsServed)
{
    TFakePolice police;
    police.Guest = SampleGuest();
    TFakeMember member;
    TFakeHand hand;
    struct TCase {
        std::function<void()> Select;
        std::string Request;
    };
    const std::vector<TCase> cases = {
        {[&] { SelectPoliceInterface(&police); }, "<q/>"},
        {[&] { SelectMemberInterface(&member); }, "<r type='PrintMemberCard'><a/><b>1</b><c>x</c></r>"},
        {[&] { SelectHandInterface(&hand); }, "<r type='IssueHand'/>"},
    };
    for (const TCase& c : cases) {
        c.Select();
        StartListener();
        // Drops what the earlier rows and this start have logged, so the count below covers this
        // exchange alone.
        std::filesystem::remove(Log->FileName);
        const TExchange exchange = Exchange(c.Request + '\0' + c.Request + '\0');
        EXPECT_TRUE(exchange.Closed) << InterfaceKind;
        ASSERT_FALSE(exchange.Bytes.empty()) << InterfaceKind;
        // The first zero byte must also be the last byte received, which means exactly one
        // terminated reply. The check for emptiness above keeps size() - 1 from wrapping around.
        EXPECT_EQ(exchange.Bytes.find('\0'), exchange.Bytes.size() - 1) << InterfaceKind;
        const std::vector<std::string> entries = LogEntries();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "收到消息: \r\n" + c.Request), 1)
            << InterfaceKind;
        // Stops this kind before the next is selected. Left to the assignment in StartListener,
        // the old listener would still exist while its successor is being built.
        Listener.reset();
    }
    // The fakes live through the whole loop, so a total of one call each shows that no second
    // request got through in any row.
    EXPECT_EQ(police.Asked, 1);
    EXPECT_EQ(member.Prints.size(), 1u);
    EXPECT_EQ(hand.Calls.size(), 1u);
}

} // namespace
