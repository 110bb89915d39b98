// Device texts that XML cannot carry as they are (control characters, bytes
// that are not UTF-8): every kind's reply stays a well-formed document, as
// expat reads it, with U+FFFD in their place and a log entry that names the
// element; a clean text goes out exactly as before.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ProcessWideUnit.h"
#include "KindsTestSupport.h"

namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

struct TextCase {
    const char* Name;
    std::string Device; // what the device hands back
    std::string Sent;   // the element's content in the reply
    bool Replaced;
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.Name;
}

const TextCase TextCases[] = {
    {"LoneLeadByte", "\xCE", R, true},
    {"ControlCharacter",
     "10\x01"
     "1",
     "10" + R + "1", true},
    {"Nul",
     std::string("10\0"
                 "1",
                 4),
     "10" + R + "1", true},
    {"Escape", "\x1B[2J", R + "[2J", true},
    {"SequenceCutShort", "\xE4\xB8", R + R, true},
    {"OverlongLessThan", "\xC0\xBC", R + R, true},
    {"Surrogate", "\xED\xA0\x80", R + R + R, true},
    {"NotACharacterFFFE", "a\xEF\xBF\xBE", "a" + R, true},
    {"AboveU10FFFF", "\xF4\x90\x80\x80", R + R + R + R, true},
    {"LatinOneByte", "Caf\xE9 & <b>", "Caf" + R + " &amp; &lt;b&gt;", true},
    // What XML carries goes out as it is: tab, line ends, DEL, any script.
    {"Clean", "0101\t\r\n\x7F 李四 😀 U+FFFD " + R + " O'Brien \"x\"",
     "0101\t\r\n\x7F 李四 😀 U+FFFD " + R + " O'Brien \"x\"", false},
};

// One kind with a device that hands back the text where the reply shows it.
struct TKind {
    const char* Element;
    std::function<void(const std::string& text)> Install;
    std::string Request;
    std::function<std::string(const std::string& sent)> Reply;
};

class ReplyTextTest : public KindsTest, public ::testing::WithParamInterface<TextCase> {
protected:
    TFakeHand hand;
    TFakeMember member;
    TFakePolice police;

    std::vector<TKind> Kinds()
    {
        return {
            {"HandNo",
             [this](const std::string& text) {
                 hand.Number = text;
                 SelectHandInterface(&hand);
             },
             R"(<r type="ReadHand"/>)",
             [](const std::string& sent) {
                 return "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
                        "读手牌卡成功</ResultMessage><HandNo>" +
                        sent + "</HandNo></DoorResponse>";
             }},
            {"GuestName",
             [this](const std::string& text) {
                 member.ReadGuestName = text;
                 SelectMemberInterface(&member);
             },
             R"(<r type="ReadMemberCard"><a/><b>1</b></r>)",
             [](const std::string& sent) {
                 return "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
                        "读卡成功</ResultMessage><CardNo>M-77</CardNo><ExpireDate>2027-01-31</ExpireDate>"
                        "<GuestName>" +
                        sent +
                        "</GuestName><Score>300</Score><Password>pw&lt;1&gt;</Password></DoorResponse>";
             }},
            {"RoomNo",
             [this](const std::string& text) {
                 police.Guest = SampleGuest();
                 police.Guest->RoomNo = text;
                 SelectPoliceInterface(&police);
             },
             "<q/>",
             [](const std::string& sent) {
                 return "<PoliceResponse><Guest><RoomNo>" + sent +
                        "</RoomNo><EnterTime>2026-12-18 14:00:00</EnterTime><IdCardTypeID>11</IdCardTypeID>"
                        "<IdCardNo>110101199001011234</IdCardNo><Name>李四</Name><Nationality>CHN</"
                        "Nationality>"
                        "<GenderID>1</GenderID><SalutationID>2</SalutationID><CountryCode>156</CountryCode>"
                        "<ProvinceCode>11</ProvinceCode><Address>北京市东城区</Address>"
                        "<Birthday>1990-01-01</Birthday></Guest></PoliceResponse>";
             }},
        };
    }
};

TEST_P(ReplyTextTest, ReplyIsWellFormedAndSaysWhatItReplaced)
{
    const TextCase& c = GetParam();
    for (const TKind& kind : Kinds()) {
        SCOPED_TRACE(kind.Element);
        kind.Install(c.Device);
        StartListener();
        std::filesystem::remove(Log->FileName);
        const TExchange exchange = Exchange(kind.Request + std::string(1, '\0'));
        ASSERT_FALSE(exchange.Bytes.empty());
        EXPECT_EQ(exchange.Bytes.back(), '\0');
        const std::string reply = exchange.Bytes.substr(0, exchange.Bytes.size() - 1);
        EXPECT_EQ(XmlProblem(reply), "") << reply;
        EXPECT_EQ(reply, kind.Reply(c.Sent));
        const std::string entry = std::string("The reply's ") + kind.Element +
                                  " held characters that XML cannot carry (control characters or bytes that "
                                  "are not UTF-8); each was sent as U+FFFD";
        const std::vector<std::string> entries = LogEntries();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), entry), c.Replaced ? 1 : 0)
            << ::testing::PrintToString(entries);
        Listener.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ReplyTextTest, ::testing::ValuesIn(TextCases),
                         [](const auto& c) { return std::string(c.param.Name); });

// Several elements of one reply: one entry names them all, in reply order.
TEST_F(ReplyTextTest, OneEntryNamesEveryElementThatNeededIt)
{
    police.Guest = SampleGuest();
    police.Guest->Name = "\x02";
    police.Guest->RoomNo = "\xFF";
    police.Guest->Address = "ok";
    SelectPoliceInterface(&police);
    StartListener();
    const TExchange exchange = Exchange(std::string("<q/>") + '\0');
    EXPECT_EQ(XmlProblem(exchange.Bytes.substr(0, exchange.Bytes.size() - 1)), "");
    const std::vector<std::string> entries = LogEntries();
    ASSERT_EQ(entries.size(), 3u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[1],
              "The reply's RoomNo, Name held characters that XML cannot carry (control characters "
              "or bytes that are not UTF-8); each was sent as U+FFFD");
    EXPECT_EQ(entries[2].rfind("返回结果: \r\n<PoliceResponse><Guest><RoomNo>" + R + "</RoomNo>", 0), 0u)
        << entries[2];
}

} // namespace
