// The room-key service on the card issuer: bodies as the hotel system sends
// them, answered as roomKeysOutboundDetails, with an encoder of the test's
// own behind the encoder pool, a real SQLite store and a clock that stands
// where the test puts it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "BaseDoorlockUnit.h"
#include "CardIssuerUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "EncoderPoolUnit.h"
#include "Fakes.h"
#include "LogFileUnit.h"
#include "RoomKeyRequestUnit.h"
#include "RoomKeyServiceUnit.h"
#include "RoomMapUnit.h"
#include "StoreReader.h"
#include "SysOptionUnit.h"
#include "TempDir.h"
#include "Wait.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

TDateTime At(int year, int month, int day, int hour, int minute, int second = 0)
{
    return EncodeDateTime({year, month, day, hour, minute, second, 0});
}

// Writes the card it is given, with the number its start and room make, and
// counts whatever the service asks of it. Held, it keeps a card in progress
// until the test lets it go. Called on the pool's worker.
class TTestEncoder : public TBaseDoorlock {
public:
    bool OpenPort() override { return true; }
    bool ClosePort() override { return true; }
    TDeviceResult WriteGuestCard(const TGuestCard& card, int64_t& cardNo) override
    {
        std::unique_lock lock(mutex_);
        ++operations_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        written_.push_back(card);
        const TDateTimeParts start = DecodeDateTime(card.StartTime);
        cardNo = ComposeCardNo(start.Year, start.Month, start.Day, start.Hour, start.Minute, card.Room.Key());
        return TDeviceResult::Done();
    }
    TDeviceResult ReadGuestCard(TCardContents&, int64_t&) override { return Count(); }
    bool EraseCardData() override { return Count().Ok(); }

    void Hold()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    int Operations() const
    {
        std::lock_guard lock(mutex_);
        return operations_;
    }
    std::vector<TGuestCard> Written() const
    {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    TDeviceResult Count()
    {
        std::lock_guard lock(mutex_);
        ++operations_;
        return {TDeviceResult::TKind::Failed, "not asked for by these tests", -1, {}};
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int operations_ = 0;
    std::vector<TGuestCard> written_;
};

const TDateTime kNow = At(2027, 1, 3, 9, 30, 20);
const TDateTime kCheckIn = At(2027, 1, 3, 14, 0);
const TDateTime kCheckOut = At(2027, 1, 5, 12, 0);
const std::string kRoomKey = "1203"; // room 101 on the card
const std::string kCardOfNow = "2027010309301203";

// A request of the hotel system for room 101 on encoder ENC-A.
json Body(const std::string& keyType, std::optional<TDateTime> start = kCheckIn, TDateTime end = kCheckOut,
          TDateTime requested = kNow)
{
    json body = {{"keyType", keyType},
                 {"encoderId", "ENC-A"},
                 {"encoderTerminal", "FrontDesk-1"},
                 {"roomKeyType", "HardKey"},
                 {"keyUserType", "Guest"},
                 {"keyRequestTime", ContractDateTime(requested)},
                 {"roomId", "101"},
                 {"keyValidityEnd", ContractDateTime(end)},
                 {"reservationIdList", {{{"id", "RSV-4711"}, {"type", "Reservation"}}}}};
    if (start)
        body["keyValidityStart"] = ContractDateTime(*start);
    return body;
}

std::string Code(const json& answer)
{
    return answer.value("responseCode", "");
}

std::string Text(const json& answer)
{
    return answer.value("responseText", "");
}

class RoomKeyServiceTest : public ::testing::Test {
protected:
    RoomKeyServiceTest()
    {
        TDoorlockRecordManager::CreateDatabase(dbPath);
        store.Open();
        rules.UseNativeDoorlockDb = true;
        rules.SaveDoorlockRecord = true;
        rules.EncoderWait = 200ms;
    }
    // A card held in progress ends before the pool waits for its worker.
    ~RoomKeyServiceTest() override
    {
        if (encoder)
            encoder->Release();
    }

    // Made on first use, so that a test may set the rules first.
    TRoomKeyService& Service()
    {
        if (!service) {
            issuer = std::make_unique<TCardIssuer>(rules, &store, log.get(), clock);
            pool =
                std::make_unique<TEncoderPool>(std::vector<std::string>{"ENC-A"}, [this](const std::string&) {
                    auto device = std::make_unique<TTestEncoder>();
                    encoder = device.get();
                    return device;
                });
            service = std::make_unique<TRoomKeyService>(rooms, *pool, *issuer);
        }
        return *service;
    }
    // The next Service() is made with the rules as they are then.
    void Restart()
    {
        service.reset();
        pool.reset();
        encoder = nullptr;
    }
    json Send(const json& body, TRoomKeyService::Clock::time_point received = TRoomKeyService::Clock::now())
    {
        return json::parse(Service().Handle(body.dump(), received));
    }

    std::optional<double> RoomTime() const
    {
        const auto rows =
            e2e::QueryRows(dbPath, "select LastCheckInTime from T_Room where RoomNo='" + kRoomKey + "'");
        if (rows.empty() || rows[0].at("LastCheckInTime").type == SQLITE_NULL)
            return std::nullopt;
        return rows[0].at("LastCheckInTime").real;
    }
    std::vector<e2e::Row> IssueRows() const
    {
        return e2e::QueryRows(dbPath, "select * from T_IssueCardRecord order by rowid");
    }
    // The encoder did nothing, and nothing reached the room table or the records.
    void ExpectEncoderUntouched() const
    {
        EXPECT_EQ(encoder->Operations(), 0);
        EXPECT_EQ(RoomTime(), std::nullopt);
        EXPECT_TRUE(IssueRows().empty());
    }

    testsupport::TTempDir dir{"room-key-service"};
    std::string dbPath = dir.File("Client.db");
    TSysOption logOptions{dir.File("Option.ini")};
    std::unique_ptr<TLogFile> log = std::make_unique<TLogFile>(dir.File("roomkeys.log"), &logOptions);
    // Without a busy time-out, a write the test locks out fails at once.
    TDoorlockRecordManager store{dbPath, 0, log.get()};
    testsupport::TFakeClock clock{kNow};
    TCardRules rules;
    TRoomMap rooms = TRoomMap::Parse("roomId,building,floor,room\n101,1,2,03\n", "RoomMap.csv");
    std::unique_ptr<TCardIssuer> issuer;
    TTestEncoder* encoder = nullptr;
    // After the issuer: its jobs end before it goes.
    std::unique_ptr<TEncoderPool> pool;
    std::unique_ptr<TRoomKeyService> service;
};

// The second key of a stay, two hours after its New. A copy (Duplicate,
// ReEncode, a sharer's New) is the room's current card again: its start and
// number, written as a copy (the adapter leaves the lost flag clear, so the
// guest's other cards go on opening the door), the room's time unchanged.
// Lost and a New of its own make a new card, which replaces the room's time.
struct KeyTypeCase {
    const char* name;
    const char* keyType;
    bool sharer;
    bool copy;
};

class RoomKeyKeyTypeTest : public RoomKeyServiceTest, public ::testing::WithParamInterface<KeyTypeCase> {};

TEST_P(RoomKeyKeyTypeTest, SecondKeyOfTheStay)
{
    const KeyTypeCase& c = GetParam();
    const json first = Send(Body("New"));
    ASSERT_EQ(Code(first), "OK") << first.dump();
    ASSERT_EQ(Text(first), "Card " + kCardOfNow + " for room 101 written on encoder ENC-A.");

    const TDateTime later = At(2027, 1, 3, 11, 45, 10);
    clock.Set(later);
    json body = Body(c.keyType);
    if (c.sharer)
        body["guestShareFlag"] = true;
    const json second = Send(body);
    ASSERT_EQ(Code(second), "OK") << second.dump();

    const std::vector<TGuestCard> written = encoder->Written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].IsCopy, c.copy);
    const TDateTime start = c.copy ? kNow : later;
    EXPECT_EQ(DateTimeToStr(written[1].StartTime), DateTimeToStr(start));
    EXPECT_EQ(DateTimeToStr(written[1].EndTime), DateTimeToStr(kCheckOut));
    const std::string number = c.copy ? kCardOfNow : "2027010311451203";
    EXPECT_EQ(Text(second), "Card " + number + " for room 101 written on encoder ENC-A.");
    EXPECT_EQ(second.value("keyValidityStart", ""), ContractDateTime(CardMinute(start)));
    EXPECT_EQ(second.value("keyValidityEnd", ""), ContractDateTime(kCheckOut));
    EXPECT_EQ(RoomTime(), start.Value);
    const auto rows = IssueRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].at("CardNo").text, number);
    EXPECT_EQ(rows[1].at("IsCopy").real, c.copy ? 1 : 0);
    EXPECT_EQ(rows[1].at("RegisterId").text, "RSV-4711");
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, RoomKeyKeyTypeTest,
                         ::testing::Values(KeyTypeCase{"Duplicate", "Duplicate", false, true},
                                           KeyTypeCase{"ReEncode", "ReEncode", false, true},
                                           KeyTypeCase{"NewForASharer", "New", true, true},
                                           KeyTypeCase{"Lost", "Lost", false, false},
                                           KeyTypeCase{"New", "New", false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Another program holds the database's write lock while a card is made. The
// card is on the encoder, so its number is answered whatever the room table
// did, and nothing more is done to the card. Where the room's time could not
// be stored (a New) the room's later copies would not match: RY, so that the
// clerk makes a New key.
struct LockedStoreCase {
    const char* name;
    const char* keyType;
    std::optional<TDateTime> roomTime;
    const char* code;
    std::string text;
};

class RoomKeyLockedStoreTest : public RoomKeyServiceTest,
                               public ::testing::WithParamInterface<LockedStoreCase> {};

TEST_P(RoomKeyLockedStoreTest, CardWrittenWhileTheStoreIsLocked)
{
    const LockedStoreCase& c = GetParam();
    if (c.roomTime) {
        ASSERT_TRUE(store.InsertRoom(kRoomKey, *c.roomTime));
    }
    Service();
    json answer;
    {
        const e2e::DatabaseLock lock(dbPath);
        answer = Send(Body(c.keyType));
    }
    EXPECT_EQ(Code(answer), c.code) << answer.dump();
    EXPECT_EQ(Text(answer), c.text);
    EXPECT_EQ(answer.value("noOfKeys", 0), 1);
    const std::vector<TGuestCard> written = encoder->Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(encoder->Operations(), 1) << "the card was touched again";
    EXPECT_EQ(answer.value("keyValidityStart", ""), ContractDateTime(CardMinute(written[0].StartTime)));
    EXPECT_EQ(RoomTime(), c.roomTime ? std::optional(c.roomTime->Value) : std::nullopt);
    EXPECT_TRUE(store.HasWaitingRecords()) << "the issue record is lost";
}

const std::string kNotRecorded =
    "Card " + kCardOfNow +
    " was written, but the room table could not be updated, so its copies would not "
    "match. Make a New key; the log has the reason.";

INSTANTIATE_TEST_SUITE_P(
    Cards, RoomKeyLockedStoreTest,
    ::testing::Values(LockedStoreCase{"New", "New", At(2027, 1, 1, 8, 0), "RY", kNotRecorded},
                      LockedStoreCase{"DuplicateOfARoomWithItsTime", "Duplicate", At(2027, 1, 1, 8, 0), "OK",
                                      "Card 2027010108001203 for room 101 written on encoder ENC-A."}),
    [](const auto& p) { return std::string(p.param.name); });

// A copy for a room that has no time would give the room its start: with
// the store locked that start cannot be stored, so no card is made and the
// clerk is told to try again.
TEST_F(RoomKeyServiceTest, CopyForARoomWithoutATimeWhileTheStoreIsLockedIsRYWithNoCard)
{
    Service();
    json answer;
    {
        const e2e::DatabaseLock lock(dbPath);
        answer = Send(Body("Duplicate"));
    }
    EXPECT_EQ(Code(answer), "RY") << answer.dump();
    EXPECT_EQ(
        Text(answer).rfind("No card was written: the door-lock system's record store does not answer", 0), 0u)
        << Text(answer);
    EXPECT_EQ(encoder->Operations(), 0);
    EXPECT_EQ(RoomTime(), std::nullopt);
    EXPECT_FALSE(store.HasWaitingRecords());
}

// The card started on the encoder but had not ended when the answer was
// due: it may be half made, so the clerk is told to read it before trying
// again, not that the request cannot be served. The card goes on to its end.
TEST_F(RoomKeyServiceTest, CardThatOutlastsTheAnswerBudgetIsRY)
{
    // The encoder's turn is no shorter than what is left of the budget: the
    // card starts at once and runs out of time on the encoder.
    rules.EncoderWait = 2s;
    Service();
    encoder->Hold();
    // Received so long ago that half a second of the budget is left.
    const auto received = TRoomKeyService::Clock::now() - TRoomKeyService::AnswerBudget + 500ms;
    const json answer = Send(Body("New"), received);
    EXPECT_EQ(Code(answer), "RY") << answer.dump();
    EXPECT_EQ(Text(answer), "Encoder ENC-A did not finish in time. Read the card before trying again.");
    EXPECT_EQ(encoder->Operations(), 1);

    encoder->Release();
    EXPECT_TRUE(testsupport::WaitFor([&] { return IssueRows().size() == 1; }));
    EXPECT_EQ(RoomTime(), kNow.Value);
}

// A request that does not get the encoder within the encoder wait never
// reached it: BY, try again; the card in progress is answered as written.
TEST_F(RoomKeyServiceTest, RequestThatWaitsPastItsTurnIsBY)
{
    Service();
    encoder->Hold();
    auto first = std::async(std::launch::async, [this] { return Send(Body("New")); });
    ASSERT_TRUE(testsupport::WaitFor([&] { return encoder->Operations() == 1; }));
    const json waiting = Send(Body("Duplicate"));
    EXPECT_EQ(Code(waiting), "BY") << waiting.dump();
    EXPECT_EQ(Text(waiting), "Encoder ENC-A is busy with another card. Try again in a moment.");
    encoder->Release();
    EXPECT_EQ(Code(first.get()), "OK");
    EXPECT_EQ(encoder->Operations(), 1);
    EXPECT_EQ(IssueRows().size(), 1u);
}

// A stay whose card would end at or before its start: no card, no room
// time, no record. The hotel system's clock may run ahead of ours, so a
// stay that ends when it was asked for would still end after our now.
struct DeadStayCase {
    const char* name;
    std::optional<TDateTime> start;
    TDateTime end;
    TDateTime requested;
};

class RoomKeyDeadStayTest : public RoomKeyServiceTest, public ::testing::WithParamInterface<DeadStayCase> {};

TEST_P(RoomKeyDeadStayTest, StayOfNoLengthIsURWithTheEncoderUntouched)
{
    const DeadStayCase& c = GetParam();
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "with the room table" : "without the room table");
        rules.UseNativeDoorlockDb = native;
        Restart();
        const json answer = Send(Body("New", c.start, c.end, c.requested));
        EXPECT_EQ(Code(answer), "UR") << answer.dump();
        EXPECT_EQ(Text(answer), "The end of the stay (keyValidityEnd) is not after its start.");
        ExpectEncoderUntouched();
    }
}

INSTANTIATE_TEST_SUITE_P(Stays, RoomKeyDeadStayTest,
                         ::testing::Values(DeadStayCase{"EndAtItsStart", kCheckIn, kCheckIn, kNow},
                                           DeadStayCase{"EndAtTheRequestWithoutAStart", std::nullopt,
                                                        At(2027, 1, 3, 9, 40), At(2027, 1, 3, 9, 40)},
                                           DeadStayCase{"EndBeforeItsStart", kCheckIn, At(2027, 1, 3, 13, 59),
                                                        kNow}),
                         [](const auto& p) { return std::string(p.param.name); });

// A minute of stay is enough for a card.
TEST_F(RoomKeyServiceTest, StayOfAMinuteGetsItsCard)
{
    const json answer = Send(Body("New", kCheckIn, AddMinutes(kCheckIn, 1)));
    EXPECT_EQ(Code(answer), "OK") << answer.dump();
    ASSERT_EQ(encoder->Written().size(), 1u);
    EXPECT_EQ(DateTimeToStr(encoder->Written()[0].EndTime), DateTimeToStr(AddMinutes(kCheckIn, 1)));
}

} // namespace
