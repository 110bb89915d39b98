#include <string>
#include <vector>

#include "KindsTestSupport.h"
#include "LockgateErrorUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "ProcessWideUnit.h"

namespace {

// The text expected for SampleGuest(). SalutationID is not copied from the guest but worked out
// from GenderID, here 1 + 1 = 2.
const std::string SampleGuestText =
    "<Guest><RoomNo>0101</RoomNo><EnterTime>2026-12-18 14:00:00</EnterTime><IdCardTypeID>11</IdCardTypeID>"
    "<IdCardNo>110101199001011234</IdCardNo><Name>李四</Name><Nationality>CHN</Nationality>"
    "<GenderID>1</GenderID><SalutationID>2</SalutationID><CountryCode>156</CountryCode>"
    "<ProvinceCode>11</ProvinceCode><Address>北京市东城区</Address><Birthday>1990-01-01</Birthday></Guest>";

using PoliceHandlerTest = KindsTest;

TEST_F(PoliceHandlerTest, AnswersWithTheCurrentGuestWhateverTheRequest)
{
    TFakePolice device;
    device.Guest = SampleGuest();
    SelectPoliceInterface(&device);
    StartListener();
    const std::string reply = "<PoliceResponse>" + SampleGuestText + "</PoliceResponse>";
    // The request is not parsed, so empty text, plain text, another kind's request and a bare line
    // break must all get the same answer. The empty one is still logged, as the heading with
    // nothing after it.
    for (const std::string& request : {std::string(), std::string("not xml at all"),
                                       std::string("<r type='IssueCard'/>"), std::string("\r\n")}) {
        std::filesystem::remove(Log->FileName);
        const TExchange exchange = Exchange(request + std::string(1, '\0'));
        EXPECT_EQ(exchange.Bytes, reply + std::string(1, '\0')) << request;
        EXPECT_TRUE(exchange.Closed);
        EXPECT_EQ(LogEntries(),
                  (std::vector<std::string>{"收到消息: \r\n" + request, "返回结果: \r\n" + reply}));
    }
    // The device is asked once per request, not once per listener, so a changed guest would show
    // in the next answer.
    EXPECT_EQ(device.Asked, 4);
    EXPECT_EQ(Memo.Lines, std::vector<std::string>{"公安接口监听服务器已经启动..."});
}

TEST_F(PoliceHandlerTest, NoCurrentGuestGivesTheEmptyResponse)
{
    TFakePolice device;
    SelectPoliceInterface(&device);
    StartListener();
    const TExchange exchange = Exchange(std::string("<Query/>") + '\0');
    EXPECT_EQ(exchange.Bytes, std::string("<PoliceResponse></PoliceResponse>") + '\0');
    // 16 bytes for the opening tag, 17 for the closing tag and 1 for the ending NUL.
    EXPECT_EQ(exchange.Bytes.size(), 34u);
    EXPECT_TRUE(exchange.Closed);
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n<Query/>",
                                                      "返回结果: \r\n<PoliceResponse></PoliceResponse>"}));
}

TEST_F(PoliceHandlerTest, SalutationIsGenderPlusOne)
{
    // GenderID goes out as it was written while the salutation is its number plus one: "0x0A" is
    // 10, which gives 11. The last case needs arithmetic wider than 32 bits, as 2147483647 + 1
    // does not fit a signed 32-bit integer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1", "2"}, {"0", "1"}, {"-1", "0"}, {"0x0A", "11"}, {"2147483647", "2147483648"}};
    for (const auto& [gender, salutation] : cases) {
        TPoliceGuest guest = SampleGuest();
        guest.GenderID = gender;
        const std::string text = TPoliceMessageHandler::GuestToXml(guest);
        EXPECT_NE(
            text.find("<GenderID>" + gender + "</GenderID><SalutationID>" + salutation + "</SalutationID>"),
            std::string::npos)
            << text;
    }
}

TEST_F(PoliceHandlerTest, IdCardTypeIsAlwaysEleven)
{
    // Whatever the guest holds is replaced, so even "<x>" leaves no trace in the report.
    for (const std::string held : {"", "99", "11", "<x>"}) {
        TPoliceGuest guest = SampleGuest();
        guest.IdCardTypeID = held;
        const std::string text = TPoliceMessageHandler::GuestToXml(guest);
        EXPECT_NE(text.find("</EnterTime><IdCardTypeID>11</IdCardTypeID><IdCardNo>"), std::string::npos)
            << held;
    }
}

TEST_F(PoliceHandlerTest, GuestTextsCannotChangeTheReportStructure)
{
    TPoliceGuest guest = SampleGuest();
    // Unescaped, this name would close its element and add a second RoomNo. The quotes in the
    // address stay as they are, since they have no special meaning in element text.
    guest.Name = "</Name><RoomNo>9</RoomNo>";
    guest.Address = "A & B's \"house\"";
    const std::string text = TPoliceMessageHandler::GuestToXml(guest);
    EXPECT_NE(text.find("<Name>&lt;/Name&gt;&lt;RoomNo&gt;9&lt;/RoomNo&gt;</Name>"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<Address>A &amp; B's \"house\"</Address>"), std::string::npos) << text;
}

// No device, or a guest whose GenderID is no number: nothing is sent, and
// the listener logs the error after the handler's first entry.
TEST_F(PoliceHandlerTest, FailuresStopBeforeAnythingIsSent)
{
    TFakePolice badGender;
    badGender.Guest = SampleGuest();
    badGender.Guest->GenderID = "male";
    // A missing device is an error here, unlike an installed device without a guest, which gives
    // the empty response.
    const std::vector<std::pair<TBasePolice*, std::string>> cases = {
        {nullptr, "公安接口设备未安装"}, {&badGender, "'male' is not a valid integer value"}};
    for (const auto& [device, error] : cases) {
        SelectPoliceInterface(device);
        StartListener();
        std::filesystem::remove(Log->FileName);
        const TExchange exchange = Exchange(std::string("<q/>") + '\0');
        EXPECT_EQ(exchange.Bytes, "");
        EXPECT_TRUE(exchange.Closed);
        EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n<q/>", error}));
    }
}

TEST_F(PoliceHandlerTest, FailedWriteIsNotLogged)
{
    TFakePolice device;
    PoliceDevice = &device;
    testsupport::TFakeConnection connection(/*failWrites=*/true);
    EXPECT_NO_THROW(TPoliceMessageHandler(Memo, CurrentKinds()).HandleMessage(connection, "<q/>"));
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n<q/>",
                                                      "返回结果: \r\n<PoliceResponse></PoliceResponse>"}));
}

TEST_F(PoliceHandlerTest, TestTextIsTheBareGuestText)
{
    EXPECT_EQ(PoliceTestText(PoliceDevice), std::nullopt);
    TFakePolice device;
    PoliceDevice = &device;
    EXPECT_EQ(PoliceTestText(PoliceDevice), std::nullopt);
    device.Guest = SampleGuest();
    EXPECT_EQ(PoliceTestText(PoliceDevice), SampleGuestText);
    device.Guest->GenderID = "";
    EXPECT_THROW(PoliceTestText(PoliceDevice), ELockgateError);
    TBasePolice base;
    PoliceDevice = &base;
    EXPECT_EQ(PoliceTestText(PoliceDevice), std::nullopt);
}

} // namespace
