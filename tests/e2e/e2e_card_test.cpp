// Issue, read and erase through TCP with the encoder simulator behind the
// server: the reply bytes, the card image the simulator keeps, the log
// entries and the issue records, for success and for each way the encoder
// can fail.
#include <gtest/gtest.h>

#include "CardImage.h"
#include "DoorRequests.h"
#include "E2eServer.h"
#include "StoreReader.h"

using namespace e2e;

namespace {

// The default IssueRequest: building 1, floor 2, room 3, TheStay(), a new
// card (lost flag set), for information code 0102030405060708090A0B
// (system code 0x070A).
PackedStay IssuedStay()
{
    PackedStay stay;
    stay.start = TheStay().checkIn;
    stay.end = TheStay().checkOut;
    return stay;
}
const std::string kIssuedBlock0 = GuestBlockHex(IssuedStay(), 0);
const std::string kIssuedBlock1 = GuestBlockHex(IssuedStay(), 1);
const char* const kErasedBlock0 = "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
const char* const kErasedBlock1 = "00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00";
const int64_t kIssuedCardNo = CardNumber(TheStay().checkIn, "1", "2", "3");
const std::string kIssuedCardText = std::to_string(kIssuedCardNo);

unsigned SimRequests(EncoderSim& sim)
{
    const std::string status = sim.Command("status");
    const auto at = status.find("requests=");
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(status.substr(at + 9)));
}

std::vector<Row> IssueRecords(const ServerHome& home)
{
    return QueryRows(home.Path("Client.db"), "select * from T_IssueCardRecord order by rowid");
}

class CardOperations : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LockgateConfig config;
        config.saveDoorlockRecord = true;
        rig_ = new E2eRig(config);
    }
    static void TearDownTestSuite()
    {
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override
    {
        // Every test starts from a freshly prepared card.
        MakeCard(rig_->home, rig_->CardFile(), kInfoCode, kGuestSector);
        rig_->sim->Place(rig_->CardFile());
    }

    static E2eRig* rig_;
};

E2eRig* CardOperations::rig_ = nullptr;

TEST_F(CardOperations, IssueReadEraseOneCardThroughTheWire)
{
    E2eRig& rig = *rig_;
    IssueRequest issue;
    issue.guestName = "Li &amp; 李雷";
    const std::string issueXml = issue.Xml();
    const std::string issued = DoorResponse("200", "发卡成功", kIssuedCardNo);

    const Reply reply = Serve(rig, issueXml);
    EXPECT_TRUE(reply.terminated);
    EXPECT_EQ(reply.bytes, issued);
    EXPECT_EQ(BlockHex(rig.CardFile(), 1, 0), kIssuedBlock0);
    EXPECT_EQ(BlockHex(rig.CardFile(), 1, 1), kIssuedBlock1);
    EXPECT_EQ(
        RequestLog(rig.home, issueXml),
        (std::vector<std::string>{ReceivedEntry(issueXml), "执行操作->", "发卡成功,卡号为:" + kIssuedCardText,
                                  "房间(3)发卡成功", "返回数据:" + issued, "完成一次操作"}));

    const auto records = IssueRecords(rig.home);
    ASSERT_EQ(records.size(), 1u);
    const Row& row = records[0];
    EXPECT_EQ(row.at("RegisterId").text, "R1");
    EXPECT_EQ(row.at("CardNo").text, kIssuedCardText);
    EXPECT_EQ(row.at("RoomNo").text, "123");
    EXPECT_EQ(row.at("CardType").text, "1");
    EXPECT_DOUBLE_EQ(row.at("LastCheckInTime").real, TheStay().checkIn.DayCount());
    EXPECT_DOUBLE_EQ(row.at("CheckInTime").real, TheStay().checkIn.DayCount());
    EXPECT_DOUBLE_EQ(row.at("CheckOutTime").real, TheStay().checkOut.DayCount());
    EXPECT_EQ(row.at("IsCopy").real, 0);
    // The guest's name arrives in the database as the hotel system sent it,
    // entity resolved and Chinese characters intact.
    EXPECT_EQ(row.at("GuestName").text, "Li & 李雷");
    EXPECT_NEAR(row.at("OpratingTime").real, NowDayCount(), 60.0 / 86400);

    const std::string read = DoorResponse("200", "读卡成功", kIssuedCardNo);
    EXPECT_EQ(Serve(rig, ReadRequest()).bytes, read);
    EXPECT_EQ(RequestLog(rig.home, ReadRequest()),
              (std::vector<std::string>{
                  ReceivedEntry(ReadRequest()), "执行操作->", "读卡成功,卡号为:" + kIssuedCardText,
                  "读卡成功，卡号为：" + kIssuedCardText, "返回数据:" + read, "完成一次操作"}));

    const std::string erased = DoorResponse("200", "注销卡成功 ", 0);
    EXPECT_EQ(Serve(rig, EraseRequest()).bytes, erased);
    EXPECT_EQ(BlockHex(rig.CardFile(), 1, 0), kErasedBlock0);
    EXPECT_EQ(BlockHex(rig.CardFile(), 1, 1), kErasedBlock1);
    EXPECT_EQ(RequestLog(rig.home, EraseRequest()),
              (std::vector<std::string>{ReceivedEntry(EraseRequest()), "执行操作->", "注销卡成功", "成功！",
                                        "注销卡成功", "返回数据:" + erased, "完成一次操作"}));

    // An erased card reads as a blank card: success with card number 0.
    EXPECT_EQ(Serve(rig, ReadRequest()).bytes, DoorResponse("200", "读卡成功", 0));
}

// The number a write reports keeps the codes as sent, leading zeros and
// all; the number a read reports is built from the card's plain numbers.
// The stay's month and day have one digit, so that their padding shows.
TEST_F(CardOperations, CardNumbersOfWriteAndReadFollowTheirOwnRules)
{
    struct Case {
        std::string building, floor, room, checkInTime;
        int hour, minute;          // of the card's start
        std::string written, read; // the codes' part of each number
    };
    const Case cases[] = {
        {"00", "01", "01", "15:30:59", 15, 30, "000101", "011"},
        {"1", "2", "3", "15:30:00", 15, 30, "123", "123"},
        {"12", "0", "255", "00:05", 0, 5, "120255", "120255"},
    };
    const Stay stay = OneDigitStay();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.building + "/" + c.floor + "/" + c.room + " " + c.checkInTime);
        IssueRequest issue;
        issue.building = c.building;
        issue.floor = c.floor;
        issue.room = c.room;
        issue.SetStay(stay);
        issue.checkInTime = c.checkInTime;
        const std::string date = StayTime::At(stay.checkIn.day, c.hour, c.minute).CardDate();
        EXPECT_EQ(Serve(*rig_, issue.Xml()).bytes,
                  DoorResponse("200", "发卡成功", std::stoll(date + c.written)));
        EXPECT_EQ(Serve(*rig_, ReadRequest()).bytes,
                  DoorResponse("200", "读卡成功", std::stoll(date + c.read)));
    }
}

struct EncoderFailure {
    const char* name;
    const char* status; // the driver's text in the adapter's log line
    const char* advice; // the clerk's words in the line after it
    // Puts the encoder into the failing state; answers the card file on
    // the encoder, empty when there is none.
    std::string (*arrange)(E2eRig& rig);
};

std::string RemoveCard(E2eRig& rig)
{
    rig.sim->Remove();
    return "";
}

std::string PlaceForeignCard(E2eRig& rig)
{
    const std::string foreign = rig.home.Path("foreign.mfd");
    MakeCard(rig.home, foreign, "0102030405060708FF0AFF", kGuestSector); // another agent id
    rig.sim->Place(foreign);
    return foreign;
}

TEST_F(CardOperations, EncoderFailuresAnswerFailureAndLogTheDriverText)
{
    const EncoderFailure failures[] = {
        {"no card on the encoder", "Decode data failure",
         "there is no card on the encoder, or it cannot be read: lay a guest card flat on the encoder and "
         "try "
         "again",
         RemoveCard},
        {"card of another hotel", "Agent id mismatch",
         "the card on the encoder is not one of this hotel's (another agent id): use one of the hotel's "
         "cards, "
         "or check PinCode",
         PlaceForeignCard},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const std::string cardFile = failure.arrange(*rig_);
        const std::string status = failure.status;
        const std::string advice = std::string("What to do: ") + failure.advice;
        const std::size_t recordsBefore = IssueRecords(rig_->home).size();
        const std::string cardBefore = cardFile.empty() ? "" : ReadFile(cardFile);

        const std::string issueXml = IssueRequest{}.Xml();
        const std::string issueFailed = DoorResponse("500", "发卡失败", 0);
        EXPECT_EQ(Serve(*rig_, issueXml).bytes, issueFailed);
        EXPECT_EQ(
            RequestLog(rig_->home, issueXml),
            (std::vector<std::string>{ReceivedEntry(issueXml), "执行操作->", "发卡失败：" + status, advice,
                                      "房间(3)发卡失败", "返回数据:" + issueFailed, "完成一次操作"}));
        // A failed issue is recorded too, with card number 0.
        const auto records = IssueRecords(rig_->home);
        ASSERT_EQ(records.size(), recordsBefore + 1);
        EXPECT_EQ(records.back().at("CardNo").text, "0");

        const std::string readFailed = DoorResponse("500", "读卡失败", 0);
        EXPECT_EQ(Serve(*rig_, ReadRequest()).bytes, readFailed);
        EXPECT_EQ(RequestLog(rig_->home, ReadRequest()),
                  (std::vector<std::string>{ReceivedEntry(ReadRequest()), "执行操作->", "读卡失败：" + status,
                                            advice, "读卡失败", "返回数据:" + readFailed, "完成一次操作"}));

        const std::string eraseFailed = DoorResponse("500", "注销卡失败 ", 0);
        EXPECT_EQ(Serve(*rig_, EraseRequest()).bytes, eraseFailed);
        EXPECT_EQ(
            RequestLog(rig_->home, EraseRequest()),
            (std::vector<std::string>{ReceivedEntry(EraseRequest()), "执行操作->", "注销卡失败：" + status,
                                      advice, "注销卡失败", "返回数据:" + eraseFailed, "完成一次操作"}));
        // Nothing was written to the card on the encoder.
        if (!cardFile.empty()) {
            EXPECT_EQ(ReadFile(cardFile), cardBefore);
        }
    }
}

TEST_F(CardOperations, CardOfAnotherKindReadsButIsNotOverwritten)
{
    const std::string staff = rig_->home.Path("kind32.mfd");
    MakeCard(rig_->home, staff, kInfoCode, kGuestSector, 32);
    rig_->sim->Place(staff);
    const std::string before = BlockHex(staff, 1, 0);

    EXPECT_EQ(Serve(*rig_, IssueRequest{}.Xml()).bytes, DoorResponse("500", "发卡失败", 0));
    EXPECT_EQ(Serve(*rig_, EraseRequest()).bytes, DoorResponse("500", "注销卡失败 ", 0));
    EXPECT_EQ(BlockHex(staff, 1, 0), before);
    EXPECT_NE(FindEntry(rig_->home.Log().entries, "发卡失败：Decode data failure"), std::string::npos);
    // Kind 32 is reported as card type 88 with no stay: number 0, success.
    EXPECT_EQ(Serve(*rig_, ReadRequest()).bytes, DoorResponse("200", "读卡成功", 0));
}

// Codes that are not whole numbers end the request with an error before the
// encoder is used: no reply, the connection closed, and the error's text in
// the log. (Numbers the card cannot hold are answered as a failure: the
// card-truth tests.)
TEST_F(CardOperations, CodesThatCannotMakeACardNumberEndTheRequest)
{
    struct Case {
        const char* name;
        std::string building, floor, room;
    };
    const Case cases[] = {
        {"letters in the building code", "A1", "2", "3"},
        {"blank room code", "1", "2", ""},
        {"fraction as floor code", "1", "2.5", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeCard(rig_->home, rig_->CardFile(), kInfoCode, kGuestSector);
        rig_->sim->Place(rig_->CardFile());
        const unsigned exchangesBefore = SimRequests(*rig_->sim);
        const std::string cardBefore = ReadFile(rig_->CardFile());
        const std::size_t recordsBefore = IssueRecords(rig_->home).size();

        IssueRequest issue;
        issue.building = c.building;
        issue.floor = c.floor;
        issue.room = c.room;
        const std::string xml = issue.Xml();
        PmsConnection connection(rig_->server->Port());
        connection.Send(xml);
        const Reply reply = connection.Receive();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");

        ASSERT_TRUE(
            rig_->home.WaitForLog([&](const auto&) { return RequestLog(rig_->home, xml).size() >= 3; }));
        const auto log = RequestLog(rig_->home, xml);
        EXPECT_EQ(log[1], "执行操作->");
        for (const auto& text : log) {
            EXPECT_EQ(text.rfind("发卡", 0), std::string::npos) << text;
            EXPECT_EQ(text.rfind("返回数据:", 0), std::string::npos) << text;
            EXPECT_NE(text, "完成一次操作");
        }
        EXPECT_FALSE(log.back().empty());
        EXPECT_EQ(IssueRecords(rig_->home).size(), recordsBefore) << "no record for a request that ended";
        EXPECT_EQ(ReadFile(rig_->CardFile()), cardBefore);
        EXPECT_EQ(SimRequests(*rig_->sim), exchangesBefore) << "the encoder was used";
    }
}

// A second sector in the high byte of Sector receives a copy of the stay.
TEST(CardWithSecondSector, IssueAndEraseWriteTheSecondSectorToo)
{
    LockgateConfig config;
    config.sector = 0x0201;
    E2eRig rig(config);
    EXPECT_EQ(Serve(rig, IssueRequest{}.Xml()).bytes, DoorResponse("200", "发卡成功", kIssuedCardNo));
    EXPECT_EQ(BlockHex(rig.CardFile(), 1, 0), kIssuedBlock0);
    EXPECT_EQ(BlockHex(rig.CardFile(), 2, 0), SecondSectorHex(IssuedStay()));
    EXPECT_EQ(Serve(rig, EraseRequest()).bytes, DoorResponse("200", "注销卡成功 ", 0));
    EXPECT_EQ(BlockHex(rig.CardFile(), 2, 0), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

// An encoder that never answers: each operation gives up after the
// exchange's time-out and says so. One case per operation, each in its own
// server, so that they run side by side.
class SilentEncoder : public ::testing::TestWithParam<int> {};

TEST_P(SilentEncoder, OperationFailsWithReadPortFailure)
{
    struct Case {
        std::string request, response, adapterLine;
    };
    const Case cases[] = {
        {IssueRequest{}.Xml(), DoorResponse("500", "发卡失败", 0), "发卡失败：Read port failure"},
        {ReadRequest(), DoorResponse("500", "读卡失败", 0), "读卡失败：Read port failure"},
        {EraseRequest(), DoorResponse("500", "注销卡失败 ", 0), "注销卡失败：Read port failure"},
    };
    const Case& c = cases[GetParam()];
    E2eRig rig({}, {"--silent"});
    const auto started = Clock::now();
    const Reply reply = rig.Send(c.request, 20s);
    const auto took = Clock::now() - started;
    EXPECT_EQ(reply.bytes, c.response);
    EXPECT_TRUE(reply.terminated);
    EXPECT_GE(took, 2500ms) << "the driver waits for its time-out";
    EXPECT_TRUE(rig.home.WaitForLogCount("完成一次操作", 1));
    EXPECT_NE(FindEntry(rig.home.Log().entries, c.adapterLine), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IssueReadErase, SilentEncoder, ::testing::Values(0, 1, 2));

} // namespace
