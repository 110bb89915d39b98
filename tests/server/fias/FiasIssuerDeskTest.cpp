// The FIAS desk on the card issuer: the key records read as the link reads
// them, carried out on fake encoders with a real SQLite store and a clock
// that stands where the test puts it, and answered as the link answers.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <optional>

#include "BaseDoorlockUnit.h"
#include "CardIssuerUnit.h"
#include "CardOperationUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "Fakes.h"
#include "FiasIssuerDeskUnit.h"
#include "FiasKeyRecordUnit.h"
#include "LogFileUnit.h"
#include "StoreReader.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

namespace {

TDateTime At(int year, int month, int day, int hour, int minute, int second = 0)
{
    return EncodeDateTime({year, month, day, hour, minute, second, 0});
}

// Writes and reads as the test scripts it, and keeps what it was given.
class TFakeEncoder : public TBaseDoorlock {
public:
    TDeviceResult::TKind writeAnswer = TDeviceResult::TKind::Done;
    std::string advice;
    std::vector<TGuestCard> written;
    TDeviceResult readResult = TDeviceResult::Done();
    TCardContents contents;
    int64_t readCardNo = 0;
    bool opened = false, closed = false;

    bool OpenPort() override { return opened = true; }
    bool ClosePort() override { return closed = true; }
    TDeviceResult WriteGuestCard(const TGuestCard& card, int64_t& cardNo) override
    {
        if (writeAnswer != TDeviceResult::TKind::Done)
            return {writeAnswer, "the encoder's own words", 5, advice};
        written.push_back(card);
        const TDateTimeParts start = DecodeDateTime(card.StartTime);
        cardNo = ComposeCardNo(start.Year, start.Month, start.Day, start.Hour, start.Minute, card.Room.Key());
        TDeviceResult done = TDeviceResult::Done();
        if (card.ReadSerial)
            done.CardSerial = 0x04A1B2C3;
        return done;
    }
    TDeviceResult ReadGuestCard(TCardContents& read, int64_t& cardNo) override
    {
        read = contents;
        cardNo = readCardNo;
        return readResult;
    }
};

const char kRooms[] = "roomId,building,floor,room\n415,1,2,03\n416,1,2,04\nA7,9,9,9\n";

// Public, so that the cases of the outcome table can set the scene.
class FiasIssuerDeskTest : public ::testing::Test {
public:
    FiasIssuerDeskTest()
    {
        TDoorlockRecordManager::CreateDatabase(dbPath);
        store.Open();
        rules.UseNativeDoorlockDb = true;
        rules.SaveDoorlockRecord = true;
        rules.EncoderWait = std::chrono::milliseconds(200);
        MakeDesk();
    }

    void MakeDesk(bool readSerial = true)
    {
        desk.reset();
        issuer = std::make_unique<TCardIssuer>(rules, &store, log.get(), clock, journal);
        encoders.clear();
        const auto factory = [this](const TEncoderOption&) {
            auto device = std::make_unique<TFakeEncoder>();
            encoders.push_back(device.get());
            return device;
        };
        desk = std::make_unique<TFiasIssuerDesk>(*issuer, TRoomMap::Parse(kRooms, "RoomMap.csv"),
                                                 std::vector<TEncoderOption>{{"1", {}}, {"2", {}}}, factory,
                                                 readSerial);
    }

    // The record as the link reads it, given to the desk, and its answer as
    // the link writes it.
    // fits: the desk's own words fit into CT (with an RN and KC of the
    // protocol's lengths); the link would cut them otherwise.
    TFiasRecord Ask(const std::string& text, bool fits = true)
    {
        std::string why;
        const auto record = ParseFiasRecord(text, why);
        EXPECT_TRUE(record) << why;
        const TFiasKeyOrder order = ReadKeyOrder(*record, desk->EncoderIds());
        EXPECT_NE(order.Kind, TFiasKeyOrder::TKind::Refuse) << text << ": " << order.Refusal.ClerkText;
        TFiasKeyAnswer answer;
        if (order.Kind == TFiasKeyOrder::TKind::MakeKey)
            answer = desk->MakeKey(order.Request);
        else if (order.Kind == TFiasKeyOrder::TKind::DeleteKeys)
            answer = desk->DeleteKeys(order.Request);
        else
            answer = desk->ReadKey(order.Request);
        if (fits) {
            EXPECT_LE(answer.ClerkText.size(), FiasClerkTextBytes) << answer.ClerkText;
        }
        return KeyAnswerRecord(*record, answer, TFiasAnswerFormat{}, clock.Now());
    }

    std::vector<e2e::Row> IssueRows() const
    {
        return e2e::QueryRows(dbPath, "select * from T_IssueCardRecord order by rowid");
    }
    std::string Log() const { return testsupport::ReadFileBytes(dir.File("fias.log")); }
    // Another program's write lock on the database until the test ends.
    void LockDatabase()
    {
        sqlite3_open(dbPath.c_str(), &locker);
        sqlite3_exec(locker, "begin exclusive", nullptr, nullptr, nullptr);
    }
    ~FiasIssuerDeskTest() override
    {
        held.reset();
        if (locker) {
            sqlite3_exec(locker, "rollback", nullptr, nullptr, nullptr);
            sqlite3_close(locker);
        }
    }

    testsupport::TTempDir dir{"fias-desk"};
    std::string dbPath = dir.File("Client.db");
    TSysOption logOptions{dir.File("Option.ini")};
    std::unique_ptr<TLogFile> log = std::make_unique<TLogFile>(dir.File("fias.log"), &logOptions);
    TDoorlockRecordManager store{dbPath, 1, log.get()};
    testsupport::TFakeClock clock{At(2027, 1, 3, 9, 30, 20)};
    TCardRules rules;
    // Where the issuer's front ends report their card operations; none unless a test sets one.
    TCardJournalSink* journal = nullptr;
    std::unique_ptr<TCardIssuer> issuer;
    std::vector<TFakeEncoder*> encoders;
    std::unique_ptr<TFiasIssuerDesk> desk;
    // A card in progress elsewhere for room 415.
    std::optional<TDoorlockRecordManager::RoomTransaction> held;
    sqlite3* locker = nullptr;
};

const char kNew[] = "KR|WS7|KC1|KTN|RN415|G#90031|GA270103|GD270105|DT11:00|GNDoe, Jane|DA270103|TI093000|";
const char kCopy[] = "KR|WS8|KC2|KTD|RN415|G#90031|GA270103|GD270105|DT11:00|GNDoe, John|DA270103|TI093100|";

} // namespace

// A new card starts when it is made and ends on GD at DT; its copy on the
// other encoder has the same start and number. The records carry G# and GN,
// and GA as the request's check-in; $2 is the card's serial number.
TEST_F(FiasIssuerDeskTest, NewCardAndItsCopyShareTheRoomsStart)
{
    const TFiasRecord made = Ask(kNew);
    EXPECT_EQ(made.Get("AS"), "OK");
    EXPECT_EQ(made.Get("CT"), "Key made, card 2027010309301203");
    EXPECT_EQ(made.Get("$2"), "04A1B2C3");
    ASSERT_EQ(encoders[0]->written.size(), 1u);
    const TGuestCard& card = encoders[0]->written[0];
    EXPECT_TRUE(card.ReadSerial);
    EXPECT_FALSE(card.IsCopy);
    EXPECT_EQ(card.RegisterId, "90031");
    EXPECT_EQ(card.GuestName, "Doe, Jane");
    EXPECT_EQ(card.Room.Key(), "1203");
    EXPECT_DOUBLE_EQ(card.StartTime.Value, At(2027, 1, 3, 9, 30, 20).Value);
    EXPECT_DOUBLE_EQ(card.EndTime.Value, At(2027, 1, 5, 11, 0).Value);

    clock.Set(At(2027, 1, 3, 16, 45));
    const TFiasRecord copy = Ask(kCopy);
    EXPECT_EQ(copy.Get("AS"), "OK");
    EXPECT_EQ(copy.Get("CT"), "Copy made, card 2027010309301203");
    ASSERT_EQ(encoders[1]->written.size(), 1u);
    EXPECT_TRUE(encoders[1]->written[0].IsCopy);
    EXPECT_DOUBLE_EQ(CardMinute(encoders[1]->written[0].StartTime).Value, CardMinute(card.StartTime).Value);

    const auto rows = IssueRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("RegisterId").text, "90031");
    EXPECT_EQ(rows[0].at("GuestName").text, "Doe, Jane");
    EXPECT_EQ(rows[0].at("CardNo").text, "2027010309301203");
    EXPECT_DOUBLE_EQ(rows[0].at("CheckInTime").real, At(2027, 1, 3, 0, 0).Value);
    EXPECT_DOUBLE_EQ(rows[0].at("CheckOutTime").real, At(2027, 1, 5, 11, 0).Value);
    EXPECT_EQ(rows[1].at("GuestName").text, "Doe, John");
    EXPECT_EQ(rows[1].at("IsCopy").real, 1);
    const std::string logged = Log();
    EXPECT_NE(logged.find("房间(415)发卡成功"), std::string::npos) << logged;
}

// Without $2 declared the serial number is not asked of the encoder.
TEST_F(FiasIssuerDeskTest, NoSerialIsReadWhenItIsNotDeclared)
{
    MakeDesk(false);
    const TFiasRecord made = Ask(kNew);
    EXPECT_EQ(made.Get("AS"), "OK");
    EXPECT_FALSE(made.Has("$2"));
    ASSERT_EQ(encoders[0]->written.size(), 1u);
    EXPECT_FALSE(encoders[0]->written[0].ReadSerial);
}

// What the card rules, the encoder and the store make of a request, as AS
// and the clerk's CT.
struct OutcomeCase {
    const char* name;
    const char* request;
    std::function<void(FiasIssuerDeskTest&)> before; // the situation
    const char* status;
    const char* text;
    bool written; // a card went to encoder 1
};

class FiasIssuerOutcomeTest : public FiasIssuerDeskTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(FiasIssuerOutcomeTest, EveryOutcomeHasItsStatusAndText)
{
    const OutcomeCase& c = GetParam();
    if (c.before)
        c.before(*this);
    const std::size_t before = encoders[0]->written.size();
    const TFiasRecord answer = Ask(c.request);
    EXPECT_EQ(answer.Get("AS"), c.status);
    EXPECT_EQ(answer.Get("CT"), c.text);
    EXPECT_EQ(encoders[0]->written.size() > before, c.written);
    EXPECT_EQ(answer.Has("$2"), std::string(c.status) == "OK");
    EXPECT_EQ(answer.Get("WS"), "7");
    EXPECT_EQ(answer.Get("G#"), "90031");
}

const OutcomeCase kOutcomes[] = {
    {"Written", kNew, nullptr, "OK", "Key made, card 2027010309301203", true},
    {"DeadStay", "KR|WS7|KC1|KTN|RN415|G#90031|GA270101|GD270103|DT09:00|", nullptr, "UR",
     "Stay has ended: check GD and DT", false},
    {"EndsBeforeItStarts", "KR|WS7|KC1|KTN|RN415|G#90031|GA270110|GD270108|DT11:00|",
     [](FiasIssuerDeskTest& t) {
         t.rules.UseNativeDoorlockDb = false;
         t.MakeDesk();
     },
     "UR", "Departure is not after the start", false},
    {"StartBeforeTheCardsYears", "KR|WS7|KC1|KTN|RN415|G#90031|GA000101|GD270108|DT11:00|",
     [](FiasIssuerDeskTest& t) {
         t.rules.UseNativeDoorlockDb = false;
         t.rules.DelayMinutes = 60;
         t.MakeDesk();
     },
     "UR", "Stay dates outside the card's years", false},
    {"CopyAfterDelete", "KR|WS7|KC1|KTD|RN415|G#90031|GD270105|DT11:00|",
     [](FiasIssuerDeskTest& t) {
         t.Ask(kNew);
         t.Ask("KD|WS7|KC1|RN415|G#90031|");
     },
     "UR", "Keys deleted: make a new key (KTN)", false},
    {"EncoderBusy", kNew,
     [](FiasIssuerDeskTest& t) { t.encoders[0]->writeAnswer = TDeviceResult::TKind::Busy; }, "BY",
     "Encoder 1 is busy, try again", false},
    {"RoomBusy", kNew, [](FiasIssuerDeskTest& t) { t.held.emplace(t.store, "1203"); }, "BY",
     "Room 415 is busy, try again", false},
    {"NoCardOnTheEncoder", kNew,
     [](FiasIssuerDeskTest& t) {
         t.encoders[0]->writeAnswer = TDeviceResult::TKind::Failed;
         t.encoders[0]->advice = EncoderAdvice(5);
     },
     "RY", "No card on the encoder: lay one on it", false},
    {"EncoderSilent", kNew,
     [](FiasIssuerDeskTest& t) {
         t.encoders[0]->writeAnswer = TDeviceResult::TKind::Failed;
         t.encoders[0]->advice = EncoderAdvice(3);
     },
     "RY", "Encoder does not answer: check cable", false},
    {"EncoderFailedWithoutAdvice", kNew,
     [](FiasIssuerDeskTest& t) { t.encoders[0]->writeAnswer = TDeviceResult::TKind::Failed; }, "RY",
     "Card not written: check the encoder", false},
    {"StoreUnreadable", "KR|WS7|KC1|KTD|RN415|G#90031|GD270105|DT11:00|",
     [](FiasIssuerDeskTest& t) { std::filesystem::remove(t.dbPath); }, "RY", "Record store down, try again",
     false},
    {"WrittenNotRecorded", kNew, [](FiasIssuerDeskTest& t) { t.LockDatabase(); }, "RY",
     "Card 2027010309301203 not recorded", true},
    {"OneShot", "KR|WS7|KC1|KTO|RN415|G#90031|GD270105|DT11:00|", nullptr, "UR",
     "One-shot keys are not supported", false},
    {"Suite", "KR|WS7|KC1|KTN|RN415|G#90031|GD270105|DT11:00|SI415;416|", nullptr, "UR",
     "A card opens one room, not a suite", false},
    {"UnknownRoom", "KR|WS7|KC1|KTN|RN999|G#90031|GD270105|DT11:00|", nullptr, "UR",
     "Room 999 is not in the room map", false},
    {"NoDeparture", "KR|WS7|KC1|KTN|RN415|G#90031|DT11:00|", nullptr, "UR", "No departure date (GD) given",
     false},
    {"NoCheckOutTime", "KR|WS7|KC1|KTN|RN415|G#90031|GD270105|", nullptr, "UR",
     "No check-out time (DT) given", false}};

INSTANTIATE_TEST_SUITE_P(Outcomes, FiasIssuerOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeCase>& p) {
                             return std::string(p.param.name);
                         });

// A refusal before the card rules is logged with its reason, and the
// request's outcome as every front end logs it.
TEST_F(FiasIssuerDeskTest, RefusalsAreLoggedWithTheirReason)
{
    Ask("KR|WS7|KC1|KTO|RN415|G#90031|GD270105|DT11:00|");
    Ask("KR|WS7|KC1|KTN|RN415|G#90031|GA270101|GD270103|DT09:00|");
    // A room number made to look like another room's outcome in the log.
    Ask("KR|WS7|KC1|KTN|RN999)发卡成功 房间(416|G#90031|GD270105|DT11:00|", false);
    const std::string logged = Log();
    EXPECT_EQ(logged.find("房间(999)"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("房间(416)"), std::string::npos) << logged;
    EXPECT_NE(logged.find("房间(999?发卡成功 房间?416)发卡失败"), std::string::npos) << logged;
    EXPECT_NE(logged.find("one-shot keys are not supported by this encoder: a one-shot made as a guest card "
                          "would end the occupant's cards"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("发卡失败：the card would end at 2027-01-03 09:00"), std::string::npos) << logged;
    std::size_t failures = 0;
    for (std::size_t at = logged.find("房间(415)发卡失败"); at != std::string::npos;
         at = logged.find("房间(415)发卡失败", at + 1))
        ++failures;
    EXPECT_EQ(failures, 2u);
}

// KD marks the room: the cards already made are not touched (the locks are
// off-line), and copies are refused until the next new card.
TEST_F(FiasIssuerDeskTest, DeleteRecordsTheRemovalAndTouchesNoEncoder)
{
    ASSERT_EQ(Ask(kNew).Get("AS"), "OK");
    const TFiasRecord deleted = Ask("KD|WS7|KC1|RN415|G#90031|DA270103|TI100000|");
    EXPECT_EQ(deleted.Type, "KA");
    EXPECT_EQ(deleted.Get("AS"), "OK");
    EXPECT_EQ(deleted.Get("CT"), "Off-line locks: cards stay valid to end");
    EXPECT_EQ(encoders[0]->written.size(), 1u);
    EXPECT_EQ(Ask(kCopy).Get("AS"), "UR");
    EXPECT_EQ(Ask(kNew).Get("AS"), "OK");
    EXPECT_EQ(Ask(kCopy).Get("AS"), "OK");
    EXPECT_NE(Log().find("the cards already made stay valid until their end"), std::string::npos);

    EXPECT_EQ(Ask("KD|WS7|KC1|RN999|").Get("CT"), "Room 999 is not in the room map");
    held.emplace(store, "1203");
    const TFiasRecord busy = Ask("KD|WS7|KC1|RN415|");
    EXPECT_EQ(busy.Get("AS"), "BY");
    EXPECT_EQ(busy.Get("CT"), "Room 415 is busy, try again");
    held.reset();
    std::filesystem::remove(dbPath);
    EXPECT_EQ(Ask("KD|WS7|KC1|RN415|").Get("AS"), "RY");
}

// KZ answers what the card on the encoder holds: its room by the room map,
// its end as GD and DT.
TEST_F(FiasIssuerDeskTest, ReadAnswersTheCardsRoomAndEnd)
{
    TFakeEncoder& encoder = *encoders[1];
    encoder.contents.CardType = 1;
    encoder.contents.StayKnown = true;
    encoder.contents.StartTime = At(2027, 1, 3, 9, 30);
    encoder.contents.EndTime = At(2027, 1, 5, 11, 30);
    encoder.contents.BuildingNo = 1;
    encoder.contents.FloorNo = 2;
    encoder.contents.RoomNo = 4;
    encoder.readCardNo = 2027010309301204;
    const TFiasRecord read = Ask("KZ|KC2|WS7|DA270104|TI091500|");
    EXPECT_EQ(read.Type, "KZ");
    EXPECT_EQ(read.Get("AS"), "OK");
    EXPECT_EQ(read.Get("RN"), "416");
    EXPECT_EQ(read.Get("GD"), "270105");
    EXPECT_EQ(read.Get("DT"), "11:30");
    EXPECT_EQ(read.Get("CT"), "Read: card 2027010309301204");
    EXPECT_EQ(read.Get("KC"), "2");
    EXPECT_EQ(read.Get("WS"), "7");

    encoder.contents.RoomNo = 77;
    const TFiasRecord unmapped = Ask("KZ|KC2|WS7|");
    EXPECT_EQ(unmapped.Get("AS"), "UR");
    EXPECT_EQ(unmapped.Get("CT"), "Room 1-2-77 not in the room map");
    EXPECT_EQ(unmapped.Get("GD"), "270105");
    EXPECT_EQ(unmapped.Get("RN"), "");

    encoder.contents = TCardContents{};
    EXPECT_EQ(Ask("KZ|KC2|WS7|").Get("CT"), "No guest card on encoder 2");
    encoder.readResult = {TDeviceResult::TKind::Busy, "busy", -1, {}};
    EXPECT_EQ(Ask("KZ|KC2|WS7|").Get("AS"), "BY");
    encoder.readResult = {TDeviceResult::TKind::Failed, "no card", 5, EncoderAdvice(5)};
    const TFiasRecord failed = Ask("KZ|KC2|WS7|");
    EXPECT_EQ(failed.Get("AS"), "RY");
    EXPECT_EQ(failed.Get("CT"), "No card on the encoder: lay one on it");
}

// Each encoder's port is opened with the desk and closed with it.
TEST_F(FiasIssuerDeskTest, PortsAreOpenedWithTheDeskAndClosedWithIt)
{
    ASSERT_EQ(encoders.size(), 2u);
    EXPECT_EQ(desk->EncoderIds(), (std::vector<std::string>{"1", "2"}));
    for (TFakeEncoder* encoder : encoders) {
        EXPECT_TRUE(encoder->opened);
        EXPECT_FALSE(encoder->closed);
    }
    desk->Close();
    for (TFakeEncoder* encoder : encoders)
        EXPECT_TRUE(encoder->closed);
}

// A room held elsewhere is waited for only until the hotel system's key
// time-out is near, however long the encoder wait: the BY still reaches it.
TEST_F(FiasIssuerDeskTest, HeldRoomIsAnsweredBusyBeforeTheKeyTimeOut)
{
    rules.EncoderWait = std::chrono::seconds(60);
    MakeDesk();
    held.emplace(store, "1203");
    std::string why;
    const auto record = ParseFiasRecord(kNew, why);
    ASSERT_TRUE(record) << why;
    TFiasKeyOrder order = ReadKeyOrder(*record, desk->EncoderIds());
    ASSERT_EQ(order.Kind, TFiasKeyOrder::TKind::MakeKey);
    const auto asked = std::chrono::steady_clock::now();
    order.Request.Deadline = asked + std::chrono::milliseconds(1300);
    const TFiasKeyAnswer answer = desk->MakeKey(order.Request);
    EXPECT_EQ(answer.Status, TFiasAnswerStatus::Busy);
    // Far below the encoder wait of 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    EXPECT_TRUE(encoders[0]->written.empty());
    EXPECT_NE(Log().find("time left before the answer is due"), std::string::npos) << Log();
}

// What the console and the metrics count: every key record reports to the
// issuer's journal as the FIAS front end's, with its kind, encoder, room and
// outcome, whether the card was made, refused or deleted.
TEST_F(FiasIssuerDeskTest, EveryKeyRecordIsReportedToTheJournal)
{
    struct TRecordingSink : TCardJournalSink {
        void Began(const std::string& encoder) override { began.push_back(encoder); }
        void Ended(const TCardOperation& operation) override { ended.push_back(operation); }
        std::vector<std::string> began;
        std::vector<TCardOperation> ended;
    } sink;
    journal = &sink;
    MakeDesk();
    encoders[1]->contents.CardType = 1;
    encoders[1]->contents.StayKnown = true;
    encoders[1]->contents.StartTime = At(2027, 1, 3, 9, 30);
    encoders[1]->contents.EndTime = At(2027, 1, 5, 11, 0);
    encoders[1]->contents.BuildingNo = 1;
    encoders[1]->contents.FloorNo = 2;
    encoders[1]->contents.RoomNo = 3;
    Ask(kNew);
    Ask(kCopy);
    Ask("KD|WS7|KC1|RN415|");
    Ask(kCopy);
    Ask("KZ|KC2|WS7|");

    struct Expected {
        TCardOperationKind kind;
        const char* encoder;
        const char* room;
        TCardOutcomeKind outcome;
    };
    const Expected expected[] = {
        {TCardOperationKind::New, "1", "415", TCardOutcomeKind::Written},
        {TCardOperationKind::Copy, "2", "415", TCardOutcomeKind::Written},
        {TCardOperationKind::Erase, "", "415", TCardOutcomeKind::Written},
        {TCardOperationKind::Copy, "2", "415", TCardOutcomeKind::Refused},
        {TCardOperationKind::Read, "2", "", TCardOutcomeKind::Written},
    };
    ASSERT_EQ(sink.ended.size(), std::size(expected));
    EXPECT_EQ(sink.began.size(), sink.ended.size());
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const TCardOperation& op = sink.ended[i];
        EXPECT_EQ(op.FrontEnd, "fias");
        EXPECT_EQ(op.Kind, expected[i].kind);
        EXPECT_EQ(op.Encoder, expected[i].encoder);
        EXPECT_EQ(op.Outcome, expected[i].outcome) << op.Reason;
        if (expected[i].kind != TCardOperationKind::Read) {
            EXPECT_EQ(op.Room, expected[i].room);
        }
    }
    EXPECT_EQ(sink.ended[0].CardNo, sink.ended[1].CardNo);
    EXPECT_NE(sink.ended[0].CardNo, 0);
}
