// The card issuer as an object: a scripted device, a real SQLite store in a
// temporary folder and a clock that stands where the test puts it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "CardIssuerUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "DoorlockTestSupport.h"
#include "Fakes.h"
#include "LogFileUnit.h"

namespace {

using TKind = TCardOutcomeKind;

// Writes what it is given, or answers as scripted without writing.
class TScriptedDevice : public TBaseDoorlock {
public:
    TDeviceResult::TKind answer = TDeviceResult::TKind::Done;
    std::vector<TGuestCard> written;

    TDeviceResult WriteGuestCard(const TGuestCard& card, int64_t& cardNo) override
    {
        if (answer != TDeviceResult::TKind::Done)
            return {answer, answer == TDeviceResult::TKind::Busy ? "busy" : "No card", 5, "lay a card"};
        written.push_back(card);
        const TDateTimeParts start = DecodeDateTime(card.StartTime);
        cardNo = ComposeCardNo(start.Year, start.Month, start.Day, start.Hour, start.Minute, card.Room.Key());
        return TDeviceResult::Done();
    }
};

class CardIssuerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TDoorlockRecordManager::CreateDatabase(dbPath);
        store.Open();
        rules.UseNativeDoorlockDb = true;
        rules.SaveDoorlockRecord = true;
        rules.EncoderWait = std::chrono::milliseconds(200);
    }
    TCardOutcome Issue(const TCardRequest& request)
    {
        const TCardIssuer issuer(rules, &store, globals.logFile.get(), clock);
        return issuer.Issue(&device, request);
    }
    TCardOutcome Remove(const std::string& building, const std::string& floor, const std::string& room)
    {
        const TCardIssuer issuer(rules, &store, globals.logFile.get(), clock);
        return issuer.RemoveKeys(TCardRoom::Parse(building, floor, room));
    }
    static TCardRequest Stay(TDateTime in, TDateTime out, bool copy = false, std::string room = "03")
    {
        TCardRequest request;
        request.RegisterId = "R1";
        request.GuestName = "Guest";
        request.Room = TCardRoom::Parse("1", "2", room);
        request.CheckInTime = in;
        request.CheckOutTime = out;
        request.IsCopy = copy;
        return request;
    }
    // Nothing of the request reached the encoder, the room table or the records.
    void ExpectNothingWritten(const std::string& roomNo = "1203")
    {
        EXPECT_TRUE(device.written.empty());
        EXPECT_EQ(RoomTimeInFile(dbPath, roomNo), std::nullopt);
        EXPECT_TRUE(IssueRowsInFile(dbPath).empty());
    }

    DoorlockGlobals globals;
    std::string dbPath = globals.folder.File("Client.db");
    TDoorlockRecordManager store{dbPath, 1, globals.logFile.get()};
    TScriptedDevice device;
    testsupport::TFakeClock clock{At(2027, 1, 3, 9, 30, 20)};
    TCardRules rules;
};

// Where the card starts and ends, for new cards and copies, with the delays
// either way and with or without the room table.
struct StartCase {
    const char* name;
    bool native;
    int delay, delay2;
    bool copy;
    std::optional<TDateTime> roomTime; // the room's row before the request
    TDateTime start, end;              // of the card written
    std::optional<TDateTime> roomAfter;
};

class CardIssuerStartTest : public CardIssuerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CardIssuerStartTest, StartsAndEndsTheCardByTheRules)
{
    const StartCase& c = GetParam();
    rules.UseNativeDoorlockDb = c.native;
    rules.DelayMinutes = c.delay;
    rules.DelayMinutes2 = c.delay2;
    if (c.roomTime) {
        ASSERT_TRUE(store.InsertRoom("1203", *c.roomTime));
    }
    const TCardOutcome outcome = Issue(Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0), c.copy));
    ASSERT_EQ(outcome.Kind, TKind::Written) << outcome.Reason;
    ASSERT_EQ(device.written.size(), 1u);
    EXPECT_EQ(device.written[0].StartTime.Value, c.start.Value);
    EXPECT_EQ(device.written[0].EndTime.Value, c.end.Value);
    EXPECT_EQ(device.written[0].IsCopy, c.copy);
    EXPECT_EQ(outcome.Start.Value, c.start.Value);
    EXPECT_EQ(RoomTimeInFile(dbPath, "1203"), c.roomAfter ? std::optional(c.roomAfter->Value) : std::nullopt);
    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].CardNo, std::to_string(outcome.CardNo));
    EXPECT_EQ(rows[0].LastCheckInTime, c.start.Value);
    EXPECT_EQ(rows[0].IsCopy, c.copy ? 1 : 0);
    EXPECT_EQ(rows[0].OpratingTime, At(2027, 1, 3, 9, 30, 20).Value);
}

const TDateTime kNow = At(2027, 1, 3, 9, 30, 20);

INSTANTIATE_TEST_SUITE_P(
    Rules, CardIssuerStartTest,
    ::testing::Values(StartCase{"NewStartsNowLessTheDelay", true, 10, 30, false, std::nullopt,
                                AddMinutes(kNow, -10), At(2027, 1, 5, 12, 30), AddMinutes(kNow, -10)},
                      StartCase{"NewReplacesTheRoomsTime", true, 0, 0, false, At(2027, 1, 1, 8, 0), kNow,
                                At(2027, 1, 5, 12, 0), kNow},
                      StartCase{"CopyTakesTheRoomsTime", true, 10, 0, true, At(2027, 1, 1, 8, 0),
                                At(2027, 1, 1, 8, 0), At(2027, 1, 5, 12, 0), At(2027, 1, 1, 8, 0)},
                      StartCase{"CopyOfANewRoomStartsNowAndAddsIt", true, 10, 0, true, std::nullopt,
                                AddMinutes(kNow, -10), At(2027, 1, 5, 12, 0), AddMinutes(kNow, -10)},
                      StartCase{"NegativeDelays", true, -30, -60, false, std::nullopt, AddMinutes(kNow, 30),
                                At(2027, 1, 5, 11, 0), AddMinutes(kNow, 30)},
                      StartCase{"WithoutTheTableTheCheckInLessTheDelay", false, 10, 15, true,
                                At(2027, 1, 1, 8, 0), At(2027, 1, 3, 13, 50), At(2027, 1, 5, 12, 15),
                                At(2027, 1, 1, 8, 0)}),
    [](const auto& p) { return std::string(p.param.name); });

// Requests no card can serve: refused before anything is written, with the
// reason logged.
struct RefusedCase {
    const char* name;
    TCardRequest request;
    int delay2;
    const char* why; // a part of the reason
};

class CardIssuerRefusalTest : public CardIssuerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CardIssuerRefusalTest, RefusesBeforeAnythingIsWritten)
{
    const RefusedCase& c = GetParam();
    rules.DelayMinutes2 = c.delay2;
    const TCardOutcome outcome = Issue(c.request);
    EXPECT_EQ(outcome.Kind, TKind::Refused);
    EXPECT_NE(outcome.Reason.find(c.why), std::string::npos) << outcome.Reason;
    EXPECT_EQ(outcome.CardNo, 0);
    ExpectNothingWritten(c.request.Room.Key());
    const std::vector<std::string> entries = globals.LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], "发卡失败：" + outcome.Reason);
}

TCardRequest StayIn(const std::string& building, const std::string& floor, const std::string& room,
                    TDateTime out)
{
    TCardRequest request;
    request.Room = TCardRoom::Parse(building, floor, room);
    request.CheckInTime = At(2027, 1, 3, 14, 0);
    request.CheckOutTime = out;
    return request;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CardIssuerRefusalTest,
    ::testing::Values(
        // The card ends in the minute it was made, or before it.
        RefusedCase{"EndsBeforeItsStart", StayIn("1", "2", "3", At(2027, 1, 2, 12, 0)), 0,
                    "not after its start"},
        RefusedCase{"EndsInItsStartMinute", StayIn("1", "2", "3", At(2027, 1, 3, 9, 30, 59)), 0,
                    "not after its start"},
        // The delay moves an end that is still to come before the start.
        RefusedCase{"DelayMovesTheEndBack", StayIn("1", "2", "3", At(2027, 1, 3, 10, 0)), -31,
                    "not after its start"},
        RefusedCase{"Room256", StayIn("1", "2", "256", At(2027, 1, 5, 12, 0)), 0, "Room code '256'"},
        RefusedCase{"CardNumberOf20Digits", StayIn("100", "100", "100", At(2027, 1, 5, 12, 0)), 0,
                    "at most 19 digits"},
        RefusedCase{"EndAfter2127", StayIn("1", "2", "3", At(2128, 1, 1, 0, 0)), 0, "The end 2128-01-01"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CardIssuerTest, StayThatHasEndedIsRefusedWithoutTheTableToo)
{
    rules.UseNativeDoorlockDb = false;
    const TCardOutcome outcome = Issue(Stay(At(2026, 12, 18, 14, 0), At(2026, 12, 20, 12, 0)));
    EXPECT_EQ(outcome.Kind, TKind::Refused);
    EXPECT_NE(outcome.Reason.find("the stay ended at 2026-12-20 12:00 (it is 2027-01-03 09:30:20 now)"),
              std::string::npos)
        << outcome.Reason;
    ExpectNothingWritten();
}

TEST_F(CardIssuerTest, CodesAtTheirLimitsAreWritten)
{
    TCardRequest request = StayIn("255", "0", "255", At(2027, 1, 5, 12, 0));
    const TCardOutcome outcome = Issue(request);
    ASSERT_EQ(outcome.Kind, TKind::Written) << outcome.Reason;
    EXPECT_EQ(outcome.CardNo, 2027010309302550255);
}

// The encoder's failures are told apart; a card that was not written still
// gets its record (number 0) and leaves the room's time alone.
TEST_F(CardIssuerTest, EncoderFailuresAreToldApartAndRecordedWithNumberZero)
{
    ASSERT_TRUE(store.InsertRoom("1203", At(2027, 1, 1, 8, 0)));
    for (const auto& [answer, kind] : {std::pair{TDeviceResult::TKind::Busy, TKind::EncoderBusy},
                                       std::pair{TDeviceResult::TKind::Failed, TKind::EncoderFailed}}) {
        device.answer = answer;
        const TCardOutcome outcome = Issue(Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0)));
        EXPECT_EQ(outcome.Kind, kind);
        EXPECT_EQ(outcome.CardNo, 0);
        EXPECT_FALSE(outcome.CardWritten());
    }
    EXPECT_EQ(RoomTimeInFile(dbPath, "1203"), At(2027, 1, 1, 8, 0).Value);
    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].CardNo, "0");
    EXPECT_EQ(rows[1].CardNo, "0");
}

TEST_F(CardIssuerTest, NoDeviceIsAnEncoderFailure)
{
    const TCardIssuer issuer(rules, &store, globals.logFile.get(), clock);
    const TCardOutcome outcome = issuer.Issue(nullptr, Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0)));
    EXPECT_EQ(outcome.Kind, TKind::EncoderFailed);
}

// A copy whose room table cannot be read has no start that would match the
// guest's other cards: nothing is written.
TEST_F(CardIssuerTest, CopyWhoseRoomTableCannotBeReadWritesNothing)
{
    std::filesystem::remove(dbPath);
    const TCardOutcome outcome = Issue(Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0), true));
    EXPECT_EQ(outcome.Kind, TKind::StoreUnreadable);
    EXPECT_TRUE(device.written.empty());
}

// Another program holds the database's write lock: the card is written, its
// number is known, and the outcome says that the room's time was not stored.
TEST_F(CardIssuerTest, CardWhoseRoomUpdateFailsIsWrittenButNotRecorded)
{
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    const TCardOutcome outcome = Issue(Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0)));
    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(outcome.Kind, TKind::WrittenNotRecorded);
    EXPECT_EQ(outcome.CardNo, 2027010309301203);
    EXPECT_TRUE(outcome.CardWritten());
    EXPECT_NE(outcome.Reason.find("card 2027010309301203 was written"), std::string::npos) << outcome.Reason;
    EXPECT_EQ(device.written.size(), 1u);
    EXPECT_EQ(RoomTimeInFile(dbPath, "1203"), std::nullopt);
    // The refused record waits in the spool for the store.
    EXPECT_TRUE(store.HasWaitingRecords());
}

// A copy made while another program holds the database's write lock. A copy
// of a room that has its time changes nothing in the room table: it is
// written with the room's start and answered as written. A copy of a room
// without a time gives the room the card's start; when that cannot be
// stored, the next copy would start at another minute, so the card is
// written but not recorded. Either way the issue record waits in the spool
// and goes into the store once, when the lock has gone.
struct LockedCopyCase {
    const char* name;
    std::optional<TDateTime> roomTime;
    TKind kind;
    TDateTime start;
};

class CardIssuerLockedCopyTest : public CardIssuerTest,
                                 public ::testing::WithParamInterface<LockedCopyCase> {};

TEST_P(CardIssuerLockedCopyTest, CopyWhileAnotherProgramHoldsTheWriteLock)
{
    const LockedCopyCase& c = GetParam();
    if (c.roomTime) {
        ASSERT_TRUE(store.InsertRoom("1203", *c.roomTime));
    }
    // Without a busy time-out the locked writes fail at once.
    TDoorlockRecordManager quick{dbPath, 0, globals.logFile.get()};
    quick.Open();
    const TCardIssuer issuer(rules, &quick, globals.logFile.get(), clock);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    const TCardOutcome outcome =
        issuer.Issue(&device, Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0), true));
    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_EQ(outcome.Kind, c.kind) << outcome.Reason;
    ASSERT_EQ(device.written.size(), 1u);
    EXPECT_TRUE(device.written[0].IsCopy);
    EXPECT_EQ(DateTimeToStr(device.written[0].StartTime), DateTimeToStr(c.start));
    EXPECT_TRUE(outcome.CardWritten());
    EXPECT_EQ(outcome.CardNo,
              ComposeCardNo(2027, 1, DecodeDateTime(c.start).Day, DecodeDateTime(c.start).Hour,
                            DecodeDateTime(c.start).Minute, "1203"));
    EXPECT_EQ(RoomTimeInFile(dbPath, "1203"), c.roomTime ? std::optional(c.roomTime->Value) : std::nullopt);
    EXPECT_TRUE(quick.HasWaitingRecords());
    EXPECT_TRUE(IssueRowsInFile(dbPath).empty());

    ASSERT_TRUE(quick.WriteSpooledRecords());
    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].CardNo, std::to_string(outcome.CardNo));
    EXPECT_EQ(rows[0].IsCopy, 1);
    EXPECT_EQ(rows[0].LastCheckInTime, c.start.Value);
}

INSTANTIATE_TEST_SUITE_P(Rooms, CardIssuerLockedCopyTest,
                         ::testing::Values(LockedCopyCase{"RoomWithItsTime", At(2027, 1, 1, 8, 0),
                                                          TKind::Written, At(2027, 1, 1, 8, 0)}),
                         [](const auto& p) { return std::string(p.param.name); });

// A copy for a room without a time would give the room its start; while
// another program holds the write lock that start cannot be stored, so no
// card is made (a later copy would start at another minute and shut this one
// out): the store's failure, nothing written, no room, no record waiting.
TEST_F(CardIssuerTest, CopyForARoomWithoutATimeWritesNothingWhileTheStoreIsLocked)
{
    TDoorlockRecordManager quick{dbPath, 0, globals.logFile.get()};
    quick.Open();
    const TCardIssuer issuer(rules, &quick, globals.logFile.get(), clock);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    const TCardOutcome outcome =
        issuer.Issue(&device, Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0), true));
    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_EQ(outcome.Kind, TKind::StoreUnreadable) << outcome.Reason;
    EXPECT_NE(outcome.Reason.find("the start of room 1203 could not be stored"), std::string::npos)
        << outcome.Reason;
    ExpectNothingWritten();
    EXPECT_FALSE(quick.HasWaitingRecords());
    // Once the store is free the same copy is made and gives the room its start.
    const TCardOutcome later =
        issuer.Issue(&device, Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0), true));
    EXPECT_EQ(later.Kind, TKind::Written) << later.Reason;
    EXPECT_EQ(RoomTimeInFile(dbPath, "1203"), std::optional(At(2027, 1, 3, 9, 30, 20).Value));
}

// While another card for the room is in progress past the encoder wait,
// nothing is written; once it ends the same request succeeds.
TEST_F(CardIssuerTest, RoomHeldPastTheWaitWritesNothing)
{
    std::optional<TDoorlockRecordManager::RoomTransaction> held;
    held.emplace(store, "1203");
    const TCardOutcome outcome = Issue(Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0)));
    EXPECT_EQ(outcome.Kind, TKind::RoomBusy);
    ExpectNothingWritten();
    held.reset();
    EXPECT_EQ(Issue(Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0))).Kind, TKind::Written);
}

// A front end whose answer is due sooner caps the wait for the room below the
// encoder wait, and the reason says which wait ran out.
TEST_F(CardIssuerTest, RoomWaitOfTheRequestCapsTheEncoderWait)
{
    rules.EncoderWait = std::chrono::seconds(60);
    std::optional<TDoorlockRecordManager::RoomTransaction> held;
    held.emplace(store, "1203");
    TCardRequest request = Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0));
    request.RoomWait = std::chrono::milliseconds(100);
    const auto asked = std::chrono::steady_clock::now();
    const TCardOutcome outcome = Issue(request);
    EXPECT_EQ(outcome.Kind, TKind::RoomBusy);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    EXPECT_NE(outcome.Reason.find("time left before the answer is due (100 ms)"), std::string::npos)
        << outcome.Reason;
    ExpectNothingWritten();
}

// Once a room's keys are removed, no copy is made until its next new card.
TEST_F(CardIssuerTest, RemovedKeysRefuseCopiesUntilTheNextNewCard)
{
    const TCardRequest copy = Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0), true);
    const TCardRequest fresh = Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0), false);
    ASSERT_EQ(Issue(fresh).Kind, TKind::Written);
    ASSERT_EQ(Remove("1", "2", "03").Kind, TKind::Written);
    const TCardOutcome refused = Issue(copy);
    EXPECT_EQ(refused.Kind, TKind::Refused);
    EXPECT_NE(refused.Reason.find("no active key to copy; order a new key"), std::string::npos)
        << refused.Reason;
    EXPECT_EQ(device.written.size(), 1u);
    // Another room is not marked.
    EXPECT_EQ(Issue(Stay(At(2027, 1, 3, 14, 0), At(2027, 1, 5, 12, 0), true, "04")).Kind, TKind::Written);
    ASSERT_EQ(Issue(fresh).Kind, TKind::Written);
    EXPECT_EQ(Issue(copy).Kind, TKind::Written);
}

// The store's answer table maps every outcome for every front end.
TEST(CardOutcomeAnswers, EveryFrontEndAnswersEveryOutcome)
{
    const struct {
        TKind kind;
        bool xml;
        const char* roomKey;
    } expected[] = {{TKind::Written, true, "OK"},
                    {TKind::Refused, false, "UR"},
                    {TKind::EncoderBusy, false, "BY"},
                    {TKind::RoomBusy, false, "BY"},
                    {TKind::EncoderFailed, false, "RY"},
                    {TKind::StoreUnreadable, false, "RY"},
                    {TKind::WrittenNotRecorded, false, "RY"}};
    for (const auto& e : expected) {
        const TCardOutcomeAnswer& answer = AnswerFor(e.kind);
        EXPECT_EQ(answer.Kind, e.kind);
        EXPECT_EQ(answer.XmlSucceeds, e.xml) << answer.Name;
        EXPECT_STREQ(answer.RoomKeyCode, e.roomKey) << answer.Name;
        EXPECT_STREQ(answer.FiasStatus, e.roomKey) << answer.Name;
    }
}

// Minutes where a slip in the date arithmetic shows: midnight, the end of a
// month, a leap day, and a copy made in the very minute the room's card started.
struct ClockCase {
    const char* name;
    TDateTime now;
    int delay;
    TDateTime start;
};

class CardIssuerClockTest : public CardIssuerTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(CardIssuerClockTest, NewCardAndItsCopyShareTheStartAtAnyMinute)
{
    const ClockCase& c = GetParam();
    clock.Set(c.now);
    rules.DelayMinutes = c.delay;
    const TDateTime out = AddMinutes(c.now, 3 * 1440);
    const TCardOutcome fresh = Issue(Stay(c.now, out));
    ASSERT_EQ(fresh.Kind, TKind::Written) << fresh.Reason;
    EXPECT_EQ(DateTimeToStr(fresh.Start), DateTimeToStr(c.start));
    const TCardOutcome copy = Issue(Stay(c.now, out, true));
    ASSERT_EQ(copy.Kind, TKind::Written) << copy.Reason;
    EXPECT_EQ(copy.CardNo, fresh.CardNo);
    EXPECT_EQ(copy.Start.Value, fresh.Start.Value);
}

INSTANTIATE_TEST_SUITE_P(
    Minutes, CardIssuerClockTest,
    ::testing::Values(ClockCase{"Midnight", At(2027, 1, 4, 0, 0), 0, At(2027, 1, 4, 0, 0)},
                      ClockCase{"DelayAcrossMidnight", At(2027, 1, 4, 0, 5), 10, At(2027, 1, 3, 23, 55)},
                      ClockCase{"EndOfAMonth", At(2027, 4, 30, 23, 59, 59), 0, At(2027, 4, 30, 23, 59, 59)},
                      ClockCase{"DelayIntoTheMonthBefore", At(2027, 3, 1, 0, 20), 30,
                                At(2027, 2, 28, 23, 50)},
                      ClockCase{"LeapDay", At(2028, 2, 29, 12, 0), 0, At(2028, 2, 29, 12, 0)},
                      ClockCase{"DelayIntoALeapDay", At(2028, 3, 1, 0, 0), 1, At(2028, 2, 29, 23, 59)}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
