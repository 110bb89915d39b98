// An encoder that misbehaves during a card operation, seen from the hotel
// system: the answer on the wire, the card image the simulator keeps (as
// `encodersim show` prints it), the issue records and the room table. No
// case may answer "200" for a card that is not on the encoder, nor leave a
// record or a room time that no card carries.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "CardImage.h"
#include "DoorRequests.h"
#include "E2eServer.h"
#include "StoreReader.h"

using namespace e2e;

namespace {

// The encoder writes a copy of the stay into sector 2 as well.
constexpr int kSectors = 0x0201;

std::vector<Row> Rows(const ServerHome& home, const std::string& sql)
{
    return QueryRows(home.Path("Client.db"), sql);
}

// Rows as text, so that a whole table compares at once.
std::string Render(const std::vector<Row>& rows)
{
    std::string text;
    for (const Row& row : rows) {
        for (const auto& [column, cell] : row)
            text += column + "=" + cell.text + " ";
        text += "\n";
    }
    return text;
}

std::size_t RecordsWithACard(const ServerHome& home)
{
    std::size_t n = 0;
    for (const Row& row : Rows(home, "select CardNo from T_IssueCardRecord"))
        n += row.at("CardNo").text != "0";
    return n;
}

std::string Show(const ServerHome& home, const std::string& cardFile)
{
    std::vector<std::string> lines;
    EXPECT_EQ(RunToEnd(EncodersimProgram(), {"show", cardFile}, home, &lines), 0);
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

unsigned StatusNumber(EncoderSim& sim, const std::string& name)
{
    const std::string status = sim.Command("status");
    const auto at = status.find(name + "=");
    return at == std::string::npos ? 0u
                                   : static_cast<unsigned>(std::stoul(status.substr(at + name.size() + 1)));
}

// The card number of a "<DoorResponse>", -1 when there is none.
int64_t CardNoOf(const std::string& reply)
{
    std::smatch m;
    return std::regex_search(reply, m, std::regex("<CardNo>(-?[0-9]+)</CardNo>")) ? std::stoll(m[1]) : -1;
}

enum class Operation { Issue, Erase };

struct FaultCase {
    const char* name;
    Operation operation;
    std::string faults;  // the simulator's fault options while the request runs
    IssueRequest issue;  // for Operation::Issue
    std::string code;    // ResultCode of the answer
    std::string logLine; // the adapter's line for the operation, empty: not checked
    bool guestWritten;   // sector 1 blocks 0 and 1 changed
    bool secondWritten;  // sector 2 block 0 changed
    bool cardStays;      // the card is still on the encoder afterwards
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

IssueRequest Room(const std::string& room)
{
    IssueRequest issue;
    issue.room = room;
    return issue;
}

class EncoderFaults : public ::testing::TestWithParam<FaultCase> {
protected:
    static void SetUpTestSuite()
    {
        LockgateConfig config;
        config.sector = kSectors;
        config.saveDoorlockRecord = true;
        config.useNativeDoorlockDb = true;
        rig_ = new E2eRig(config);
    }
    static void TearDownTestSuite()
    {
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override
    {
        MakeCard(rig_->home, rig_->CardFile(), kInfoCode, kGuestSector);
        rig_->sim->Place(rig_->CardFile());
        rig_->sim->Command("faults");
    }

    static E2eRig* rig_;
};

E2eRig* EncoderFaults::rig_ = nullptr;

TEST_P(EncoderFaults, TheAnswerTellsWhatIsOnTheCard)
{
    const FaultCase& c = GetParam();
    E2eRig& rig = *rig_;
    std::string request = c.issue.Xml();
    if (c.operation == Operation::Erase) {
        // Something to erase: a card made while the encoder behaves.
        ASSERT_NE(Serve(rig, IssueRequest{}.Xml()).bytes.find("<ResultCode>200</ResultCode>"),
                  std::string::npos);
        request = EraseRequest();
    }
    const std::string imageBefore = Show(rig.home, rig.CardFile());
    const std::string guest0 = BlockHex(rig.CardFile(), 1, 0);
    const std::string guest1 = BlockHex(rig.CardFile(), 1, 1);
    const std::string second = BlockHex(rig.CardFile(), 2, 0);
    const std::string roomsBefore = Render(Rows(rig.home, "select * from T_Room order by RoomNo"));
    const std::size_t carded = RecordsWithACard(rig.home);

    rig.sim->Command("faults " + c.faults);
    const Reply reply = Serve(rig, request);
    rig.sim->Command("faults");

    EXPECT_TRUE(reply.terminated);
    const bool issue = c.operation == Operation::Issue;
    const std::string message =
        c.code == "200" ? (issue ? "发卡成功" : "注销卡成功 ") : (issue ? "发卡失败" : "注销卡失败 ");
    if (c.code == "200") {
        EXPECT_GT(CardNoOf(reply.bytes), issue ? 0 : -1) << reply.bytes;
        EXPECT_EQ(reply.bytes, DoorResponse("200", message, CardNoOf(reply.bytes)));
    } else {
        EXPECT_EQ(reply.bytes, DoorResponse(c.code, message, 0));
    }
    if (!c.logLine.empty()) {
        const auto log = RequestLog(rig.home, request);
        EXPECT_NE(std::find(log.begin(), log.end(), c.logLine), log.end()) << "no line " << c.logLine;
    }

    EXPECT_EQ(BlockHex(rig.CardFile(), 1, 0) != guest0, c.guestWritten);
    EXPECT_EQ(BlockHex(rig.CardFile(), 1, 1) != guest1, c.guestWritten);
    EXPECT_EQ(BlockHex(rig.CardFile(), 2, 0) != second, c.secondWritten);
    if (!c.guestWritten && !c.secondWritten) {
        EXPECT_EQ(Show(rig.home, rig.CardFile()), imageBefore);
    }
    EXPECT_EQ(rig.sim->Command("status").find("card=yes") != std::string::npos, c.cardStays);

    // A card issued is recorded with its number and moves the room's time;
    // a failure leaves neither (a failed issue is recorded with number 0).
    const bool issued = issue && c.code == "200";
    EXPECT_EQ(RecordsWithACard(rig.home), carded + (issued ? 1 : 0));
    if (!issued) {
        EXPECT_EQ(Render(Rows(rig.home, "select * from T_Room order by RoomNo")), roomsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderFaults,
    ::testing::Values(
        FaultCase{"GuestWriteRefused",
                  Operation::Issue,
                  "--refuse write@1",
                  {},
                  "500",
                  "发卡失败：Write port failure",
                  false,
                  false,
                  true},
        FaultCase{"CardTakenOffBetweenReadAndWrite",
                  Operation::Issue,
                  "--remove-after read",
                  {},
                  "500",
                  "发卡失败：Write port failure",
                  false,
                  false,
                  false},
        FaultCase{"SecondSectorWriteRefused",
                  Operation::Issue,
                  "--refuse write@2",
                  {},
                  "500",
                  "发卡失败：Write port failure",
                  true,
                  false,
                  true},
        FaultCase{"CardTakenOffAfterTheGuestWrite",
                  Operation::Issue,
                  "--remove-after write@1",
                  {},
                  "500",
                  "发卡失败：Write port failure",
                  true,
                  false,
                  false},
        FaultCase{"EraseRefused",
                  Operation::Erase,
                  "--refuse write@1",
                  {},
                  "500",
                  "注销卡失败：Write port failure",
                  false,
                  false,
                  true},
        FaultCase{"CardTakenOffBeforeTheErase",
                  Operation::Erase,
                  "--remove-after read",
                  {},
                  "500",
                  "注销卡失败：Write port failure",
                  false,
                  false,
                  false},
        FaultCase{"RoomCodeBeyondAByte", Operation::Issue, "", Room("256"), "500", "", false, false, true},
        FaultCase{"NegativeRoomCode", Operation::Issue, "", Room("-1"), "500", "", false, false, true},
        // The signal's answer never decides: the card is made.
        FaultCase{"SignalRefused", Operation::Issue, "--refuse signal", {}, "200", "", true, true, true}),
    [](const auto& c) { return std::string(c.param.name); });

// An answer that comes after the driver gave up on it is not the answer to
// the next request: the signal that closes an issue answers after the
// exchange's time-out, and the read right after it must still get the card.
TEST(LateAnswer, IsNotTakenForTheNextRequest)
{
    E2eRig rig({}, {"--late", "signal", "4500"});
    const auto started = Clock::now();
    const Reply issued = Serve(rig, IssueRequest{}.Xml());
    EXPECT_GE(Clock::now() - started, 2900ms) << "the signal's answer was waited for";
    const int64_t cardNo = CardNoOf(issued.bytes);
    EXPECT_EQ(issued.bytes, DoorResponse("200", "发卡成功", cardNo));
    ASSERT_GT(cardNo, 0);

    // The read is sent while the late answer is still on its way.
    EXPECT_EQ(StatusNumber(*rig.sim, "answers"), 2u) << "read and write answered, the signal not yet";
    const Reply read = Serve(rig, ReadRequest());
    EXPECT_EQ(read.bytes, DoorResponse("200", "读卡成功", cardNo));
    EXPECT_NE(FindEntry(rig.home.Log().entries, "读卡成功,卡号为:" + std::to_string(cardNo)),
              std::string::npos);
}

// A read that the encoder answers after the driver gave up on it: the clerk
// lays the next card and reads again while that answer may still be on its
// way. Whatever the gap, the second read never reports the first card.
struct LateReadGap {
    const char* name;
    std::chrono::milliseconds gap; // from the failure's reply to the next read
};

void PrintTo(const LateReadGap& c, std::ostream* os)
{
    *os << c.name;
}

class LateReadAnswer : public ::testing::TestWithParam<LateReadGap> {
protected:
    static void SetUpTestSuite()
    {
        rig_ = new E2eRig();
        second_ = rig_->home.Path("second.mfd");
        MakeCard(rig_->home, second_, kInfoCode, kGuestSector);
        // Two cards of two rooms, so that their numbers differ.
        firstNo_ = IssuedCardNo("3");
        rig_->sim->Place(second_);
        secondNo_ = IssuedCardNo("4");
    }
    static void TearDownTestSuite()
    {
        delete rig_;
        rig_ = nullptr;
    }
    // Issues a card for the room onto the card on the encoder; answers the
    // number a read of it reports.
    static int64_t IssuedCardNo(const std::string& room)
    {
        EXPECT_NE(Serve(*rig_, Room(room).Xml()).bytes.find("<ResultCode>200</ResultCode>"),
                  std::string::npos);
        const int64_t cardNo = CardNoOf(Serve(*rig_, ReadRequest()).bytes);
        EXPECT_GT(cardNo, 0);
        return cardNo;
    }

    static E2eRig* rig_;
    static std::string second_;
    static int64_t firstNo_;
    static int64_t secondNo_;
};

E2eRig* LateReadAnswer::rig_ = nullptr;
std::string LateReadAnswer::second_;
int64_t LateReadAnswer::firstNo_ = 0;
int64_t LateReadAnswer::secondNo_ = 0;

TEST_P(LateReadAnswer, IsNeverTakenForTheNextCard)
{
    E2eRig& rig = *rig_;
    ASSERT_NE(firstNo_, secondNo_);
    rig.sim->Place(rig.CardFile());
    // Half a second past the driver's reply time-out.
    rig.sim->Command("faults --late read 3500");
    EXPECT_EQ(Serve(rig, ReadRequest()).bytes, DoorResponse("500", "读卡失败", 0));
    rig.sim->Command("faults");
    rig.sim->Place(second_);
    // The gap is the clerk's pace, not a wait for something to happen.
    std::this_thread::sleep_for(GetParam().gap);

    const Reply read = Serve(rig, ReadRequest());
    EXPECT_NE(CardNoOf(read.bytes), firstNo_) << "the first card's number reported for the second";
    EXPECT_EQ(read.bytes, DoorResponse("200", "读卡成功", secondNo_));
    // The late answer has come and gone, so the next read is ordinary.
    EXPECT_EQ(Serve(rig, ReadRequest()).bytes, DoorResponse("200", "读卡成功", secondNo_));
}

INSTANTIATE_TEST_SUITE_P(Gaps, LateReadAnswer,
                         ::testing::Values(LateReadGap{"AtOnce", 0ms}, LateReadGap{"After200ms", 200ms},
                                           LateReadGap{"After400ms", 400ms}, LateReadGap{"After700ms", 700ms},
                                           LateReadGap{"After1200ms", 1200ms},
                                           LateReadGap{"After3s", 3000ms}),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
