#include <string>
#include <vector>

#include "KindsTestSupport.h"
#include "LockgateErrorUnit.h"
#include "PoliceMessageHandlerUnit.h"

namespace {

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
    PoliceDevice = &device;
    const std::string reply = "<PoliceResponse>" + SampleGuestText + "</PoliceResponse>";
    for (const std::string& request : {std::string(), std::string("not xml at all"),
                                       std::string("<r type='IssueCard'/>"), std::string("\r\n")}) {
        std::filesystem::remove(Log->FileName);
        TCapturingConnection connection;
        TPoliceMessageHandler(Memo).HandleMessage(connection, request);
        ASSERT_EQ(connection.Writes.size(), 1u) << request;
        EXPECT_EQ(connection.Writes[0], reply + std::string(1, '\0')) << request;
        EXPECT_EQ(LogEntries(),
                  (std::vector<std::string>{"收到消息: \r\n" + request, "返回结果: \r\n" + reply}));
    }
    EXPECT_EQ(device.Asked, 4);
    EXPECT_TRUE(Memo.Lines.empty());
}

TEST_F(PoliceHandlerTest, NoCurrentGuestGivesTheEmptyResponse)
{
    TFakePolice device;
    PoliceDevice = &device;
    TCapturingConnection connection;
    TPoliceMessageHandler(Memo).HandleMessage(connection, "<Query/>");
    const std::string bytes = std::string("<PoliceResponse></PoliceResponse>") + '\0';
    ASSERT_EQ(connection.Writes.size(), 1u);
    EXPECT_EQ(connection.Writes[0], bytes);
    EXPECT_EQ(connection.Writes[0].size(), 34u);
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n<Query/>",
                                                      "返回结果: \r\n<PoliceResponse></PoliceResponse>"}));
}

TEST_F(PoliceHandlerTest, SalutationIsGenderPlusOne)
{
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
    guest.Name = "</Name><RoomNo>9</RoomNo>";
    guest.Address = "A & B's \"house\"";
    const std::string text = TPoliceMessageHandler::GuestToXml(guest);
    EXPECT_NE(text.find("<Name>&lt;/Name&gt;&lt;RoomNo&gt;9&lt;/RoomNo&gt;</Name>"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<Address>A &amp; B&apos;s &quot;house&quot;</Address>"), std::string::npos) << text;
}

TEST_F(PoliceHandlerTest, FailuresStopBeforeAnythingIsSent)
{
    TFakePolice badGender;
    badGender.Guest = SampleGuest();
    badGender.Guest->GenderID = "male";
    for (TBasePolice* device : {static_cast<TBasePolice*>(nullptr), static_cast<TBasePolice*>(&badGender)}) {
        PoliceDevice = device;
        std::filesystem::remove(Log->FileName);
        TCapturingConnection connection;
        EXPECT_THROW(TPoliceMessageHandler(Memo).HandleMessage(connection, "<q/>"), ELockgateError);
        EXPECT_TRUE(connection.Writes.empty());
        EXPECT_EQ(LogEntries(), std::vector<std::string>{"收到消息: \r\n<q/>"});
    }
}

TEST_F(PoliceHandlerTest, FailedWriteIsNotLogged)
{
    TFakePolice device;
    PoliceDevice = &device;
    TCapturingConnection connection(/*failWrites=*/true);
    EXPECT_NO_THROW(TPoliceMessageHandler(Memo).HandleMessage(connection, "<q/>"));
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n<q/>",
                                                      "返回结果: \r\n<PoliceResponse></PoliceResponse>"}));
}

TEST_F(PoliceHandlerTest, TestTextIsTheBareGuestText)
{
    EXPECT_EQ(PoliceTestText(), std::nullopt);
    TFakePolice device;
    PoliceDevice = &device;
    EXPECT_EQ(PoliceTestText(), std::nullopt);
    device.Guest = SampleGuest();
    EXPECT_EQ(PoliceTestText(), SampleGuestText);
    device.Guest->GenderID = "";
    EXPECT_THROW(PoliceTestText(), ELockgateError);
    TBasePolice base;
    PoliceDevice = &base;
    EXPECT_EQ(PoliceTestText(), std::nullopt);
}

} // namespace
