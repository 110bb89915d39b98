// The door-lock test dialog: its initial texts, the write procedure with the
// room-table and issue-record rules, and its errors; against a recording
// adapter, and against the real adapter on the encoder simulator.
#include <gtest/gtest.h>

#include <filesystem>

#include <QCheckBox>
#include <QLineEdit>
#include <QLocale>

#include <sqlite3.h>

#include <optional>

#include "BaseDoorlockUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "DoorlockTestFormUnit.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "ProcessWideUnit.h"
#include "Simulator.h"
#include "SysOptionUnit.h"
#include "VexaV3DoorlockUnit.h"
#include "WindowTestSupport.h"

namespace {

// Builds a time with the milliseconds set to zero, so that it matches texts that end at the
// seconds.
TDateTime At(int year, int month, int day, int hour, int minute, int second = 0)
{
    return EncodeDateTime({year, month, day, hour, minute, second, 0});
}

// Takes the place of an adapter, keeps the arguments of each write and answers as the test has
// set. It lets the dialog's rules be checked without an encoder.
class TRecordingDoorlock : public TBaseDoorlock {
public:
    // Filled by position from the arguments of WriteCardData, so the order of the members must
    // follow that call.
    struct TWrite {
        std::string RegisterId, Building, Floor, Room, Guest;
        TDateTime Start, Start2, End, End2;
        bool IsCopy;
    };

    bool WriteCardData(const std::string& RegisterId, const std::string& BuildingCode,
                       const std::string& FloorCode, const std::string& RoomCode,
                       const std::string& GuestName, TDateTime StartTime, TDateTime StartTime2,
                       TDateTime EndTime, TDateTime EndTime2, bool IsCopy, int64_t& CardNo) override
    {
        // Recorded before the answer is decided, so a refused write can be inspected as well.
        Writes.push_back({RegisterId, BuildingCode, FloorCode, RoomCode, GuestName, StartTime, StartTime2,
                          EndTime, EndTime2, IsCopy});
        // Set on success alone; a refused write leaves the caller's value as it was. The number
        // has 18 digits and needs 64 bits. It equals what the real adapter logs for the dialog's
        // initial codes and check-in time.
        if (Answer)
            CardNo = 201305061430000101;
        return Answer;
    }

    bool Answer = true;
    std::vector<TWrite> Writes;
};

// A record store of its own, and the rows read straight from its file.
class TTestStore {
public:
    explicit TTestStore(const std::string& path) : Path(path), Store(path, 2, LogFile)
    {
        TDoorlockRecordManager::CreateDatabase(path);
        Store.Open();
    }

    // Gives no value when the room has no row. A failed query looks the same, because Query then
    // returns no rows.
    std::optional<std::string> RoomTime(const std::string& roomNo) const
    {
        auto rows = Query("select LastCheckInTime from T_Room where RoomNo='" + roomNo + "'");
        if (rows.empty())
            return std::nullopt;
        // The time is stored as a number. Turning it into text lets tests compare to the second
        // instead of comparing floating-point values.
        return DateTimeToStr({std::stod(rows[0][0])});
    }

    // CardNo, RoomNo, CardType, the three times, IsCopy, GuestName, RegisterId, OpratingTime.
    std::vector<std::vector<std::string>> IssueRows() const
    {
        auto rows =
            Query("select CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, "
                  "GuestName, RegisterId, OpratingTime from T_IssueCardRecord order by Id");
        // The listed columns are the four times, stored as numbers and converted to text here. A
        // null or empty time would make std::stod throw and so fail the test.
        for (auto& row : rows)
            for (int column : {3, 4, 5, 9})
                row[column] = DateTimeToStr({std::stod(row[column])});
        return rows;
    }

    std::string Path;
    TDoorlockRecordManager Store;

private:
    // Reads through a connection of its own, so it sees what has really reached the file and not
    // what the store may hold in memory. If the file cannot be opened or the statement not
    // prepared, the result is empty.
    std::vector<std::vector<std::string>> Query(const std::string& sql) const
    {
        sqlite3* db = nullptr;
        std::vector<std::vector<std::string>> rows;
        // Read-only mode also keeps SQLite from creating the file when it is missing.
        if (sqlite3_open_v2(Path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    std::vector<std::string> row;
                    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                        // SQLite returns a null pointer for a NULL value, which becomes an empty
                        // string. The text belongs to the statement and lasts until the next step
                        // at most, so it is copied at once.
                        auto* text = sqlite3_column_text(statement, i);
                        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
                    }
                    rows.push_back(row);
                }
            // Must come before the close, which SQLite refuses while a statement is open.
            // Finalizing the null pointer left by a failed prepare does nothing.
            sqlite3_finalize(statement);
        }
        // SQLite wants the handle closed even when opening it failed.
        sqlite3_close(db);
        return rows;
    }
};

// The dialog's clock stands at 2013-05-06 15:30:00.
TDateTime OpeningTime()
{
    return At(2013, 5, 6, 15, 30);
}

QString Text(QWidget* form, const char* name)
{
    return Control<QLineEdit>(form, name)->text();
}

// A foreign locale for the length of a test: the dialog's texts must not follow it.
class TForeignLocale {
public:
    // Declare it ahead of the form, so that the locale already applies while the form builds its
    // texts. The destructor sets the C locale and does not bring back an earlier default.
    TForeignLocale() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    ~TForeignLocale() { QLocale::setDefault(QLocale::c()); }
};

} // namespace

// The check-in box starts one hour before the dialog's clock and the check-out box two days after
// it.
TEST(DoorlockTestForm, OpensWithTheDesignedTextsAndTheTimesAroundNow)
{
    struct TCase {
        TDateTime now;
        QString checkIn, checkOut;
    };
    TForeignLocale german;
    TTestHome home;
    TTestStore store(home.File("Client.db"));
    TRecordingDoorlock device;
    // The second case crosses the end of the year on check-out. The third goes back from 00:20 on
    // 1 March to 23:20 on 29 February, as 2012 is a leap year.
    for (const TCase& c :
         {TCase{OpeningTime(), QStringLiteral("2013-05-06 14:30:00"), QStringLiteral("2013-05-08 15:30:00")},
          TCase{At(2013, 12, 31, 23, 5, 9), QStringLiteral("2013-12-31 22:05:09"),
                QStringLiteral("2014-01-02 23:05:09")},
          TCase{At(2012, 3, 1, 0, 20), QStringLiteral("2012-02-29 23:20:00"),
                QStringLiteral("2012-03-03 00:20:00")}}) {
        // The clock is passed in as a function, which makes the initial times predictable. The
        // lambda refers to the loop variable, and the form does not outlive the pass.
        TDoorlockTestForm form(device, store.Store, *home.SysOption, [&c] { return c.now; });
        EXPECT_EQ(form.windowTitle(), QStringLiteral("测试"));
        EXPECT_EQ(Text(&form, "CheckInDateTimeTxt"), c.checkIn);
        EXPECT_EQ(Text(&form, "CheckOutDateTimeTxt"), c.checkOut);
        EXPECT_EQ(Text(&form, "RoomBuildingCodeTxt"), QStringLiteral("00"));
        EXPECT_EQ(Text(&form, "RoomFloorCodeTxt"), QStringLiteral("01"));
        EXPECT_EQ(Text(&form, "RoomNoTxt"), QStringLiteral("01"));
        EXPECT_EQ(Text(&form, "CardNoTxt"), QString());
        EXPECT_FALSE(Control<QCheckBox>(&form, "IsCopyCheckBox")->isChecked());
    }
}

namespace {

struct TWriteCase {
    const char* name;
    // The first two are options, isCopy is the state of the check box, and written is what the
    // device answers.
    bool useNativeDb, saveRecord, isCopy, written;
    // No value means that the room has no row before the write.
    std::optional<std::string> roomTimeBefore;
    std::string start;                         // the card's start time
    std::optional<std::string> roomTimeAfter;  // T_Room of "000101" afterwards
    std::optional<std::string> recordedCardNo; // the issue record, when one is added
};

// GoogleTest finds this function by the type's namespace and then prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const TWriteCase& c, std::ostream* out)
{
    *out << c.name;
}

class DoorlockTestFormWriteTest : public ::testing::TestWithParam<TWriteCase> {};

std::string CaseName(const ::testing::TestParamInfo<TWriteCase>& info)
{
    return info.param.name;
}

} // namespace

// Without the room table, the card starts at the time in the check-in box, copy or not. With it, a
// new card starts at the clock time less the delay, and a copy takes the time stored for the room.
// The room's row changes after a successful write alone, while the issue record depends on the
// save option and not on the outcome.
TEST_P(DoorlockTestFormWriteTest, FollowsTheRoomTableAndRecordRules)
{
    const TWriteCase& c = GetParam();
    TForeignLocale german;
    TTestHome home;
    home.SysOption->UseNativeDoorlockDb = c.useNativeDb;
    home.SysOption->SaveDoorlockRecord = c.saveRecord;
    // With the clock at 15:30, a start worked out from now is 15:20, clearly different from the
    // 14:30 in the check-in box.
    home.SysOption->DelayMinutes = 10;
    TTestStore store(home.File("Client.db"));
    if (c.roomTimeBefore) {
        // The key is the building, floor and room codes joined together: "00", "01" and "01" give
        // "000101".
        ASSERT_TRUE(store.Store.InsertRoom("000101", StrToDateTime(*c.roomTimeBefore)));
    }
    TRecordingDoorlock device;
    device.Answer = c.written;
    TBoxRecorder boxes;
    TDoorlockTestForm form(device, store.Store, *home.SysOption, OpeningTime);
    form.show();
    Control<QCheckBox>(&form, "IsCopyCheckBox")->setChecked(c.isCopy);
    Click(&form, "WriteCardBtn");

    EXPECT_TRUE(boxes.Boxes.empty());
    ASSERT_EQ(device.Writes.size(), 1u);
    const auto& write = device.Writes[0];
    EXPECT_EQ(write.RegisterId, "");
    EXPECT_EQ(write.Building + "|" + write.Floor + "|" + write.Room, "00|01|01");
    EXPECT_EQ(write.Guest, "Test");
    EXPECT_EQ(write.IsCopy, c.isCopy);
    EXPECT_EQ(DateTimeToStr(write.Start), c.start);
    // The second start and end times repeat the first ones exactly, so the raw values are
    // compared, not their texts.
    EXPECT_EQ(write.Start2.Value, write.Start.Value);
    EXPECT_EQ(DateTimeToStr(write.End), "2013-05-08 15:30:00");
    EXPECT_EQ(write.End2.Value, write.End.Value);
    EXPECT_EQ(store.RoomTime("000101"), c.roomTimeAfter);
    const auto rows = store.IssueRows();
    // Cases without an expected number must leave the record table empty; the return keeps the
    // checks below from reading a row that is not there.
    if (!c.recordedCardNo) {
        EXPECT_TRUE(rows.empty());
        return;
    }
    ASSERT_EQ(rows.size(), 1u);
    // LastCheckInTime holds the start written to the card, while CheckInTime keeps what the box
    // says, 14:30, even when the card starts at 15:20. The last value is the dialog's clock.
    const std::vector<std::string> expected = {*c.recordedCardNo,
                                               "000101",
                                               "1",
                                               c.start,
                                               "2013-05-06 14:30:00",
                                               "2013-05-08 15:30:00",
                                               c.isCopy ? "1" : "0",
                                               "Test",
                                               "",
                                               "2013-05-06 15:30:00"};
    EXPECT_EQ(rows[0], expected);
}

// A copy for a room without a row has no time to take over, so it is treated like a new card:
// start 15:20 and a new row. In the failed write the start is also 15:20, but the room keeps 08:00
// from 1 May and the record carries card number 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoorlockTestFormWriteTest,
    ::testing::Values(TWriteCase{"WithoutRoomTableFromTheCheckInBox", false, true, false, true, std::nullopt,
                                 "2013-05-06 14:30:00", std::nullopt, "201305061430000101"},
                      TWriteCase{"WithoutRoomTableACopyToo", false, false, true, true, "2013-05-01 08:00:00",
                                 "2013-05-06 14:30:00", "2013-05-01 08:00:00", std::nullopt},
                      TWriteCase{"NewCardFromNowLessDelayStoredForTheRoom", true, false, false, true,
                                 "2013-05-01 08:00:00", "2013-05-06 15:20:00", "2013-05-06 15:20:00",
                                 std::nullopt},
                      TWriteCase{"NewCardForANewRoomAddsTheRow", true, true, false, true, std::nullopt,
                                 "2013-05-06 15:20:00", "2013-05-06 15:20:00", "201305061430000101"},
                      TWriteCase{"CopyTakesTheRoomsTimeAndLeavesIt", true, true, true, true,
                                 "2013-05-01 08:00:00", "2013-05-01 08:00:00", "2013-05-01 08:00:00",
                                 "201305061430000101"},
                      TWriteCase{"CopyForARoomWithoutRowAddsItFromNow", true, false, true, true, std::nullopt,
                                 "2013-05-06 15:20:00", "2013-05-06 15:20:00", std::nullopt},
                      TWriteCase{"FailedWriteStillRecordedWithCardNoZero", true, true, false, false,
                                 "2013-05-01 08:00:00", "2013-05-06 15:20:00", "2013-05-01 08:00:00", "0"}),
    CaseName);

TEST(DoorlockTestForm, AnUnreadableDateShowsTheErrorAndWritesNoCard)
{
    TTestHome home;
    home.SysOption->SaveDoorlockRecord = true;
    home.SysOption->UseNativeDoorlockDb = true;
    TTestStore store(home.File("Client.db"));
    TRecordingDoorlock device;
    // An empty text, slashes for hyphens, a day that does not exist and a plain word. The first
    // entry names std::pair because the compiler takes the element type from it; the bare braces
    // after it have none.
    for (const auto& [box, text] : {std::pair{"CheckInDateTimeTxt", ""},
                                    {"CheckInDateTimeTxt", "2013/05/06 14:30:00"},
                                    {"CheckOutDateTimeTxt", "2013-02-30 10:00:00"},
                                    {"CheckOutDateTimeTxt", "morgen"}}) {
        // A new recorder and form on each pass, so exactly one box is expected and the other date
        // box holds its valid initial text.
        TBoxRecorder boxes;
        TDoorlockTestForm form(device, store.Store, *home.SysOption, OpeningTime);
        form.show();
        TypeInto(&form, box, QString::fromUtf8(text));
        Click(&form, "WriteCardBtn");
        ASSERT_EQ(boxes.Boxes.size(), 1u) << text;
        EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("错误"));
        EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.Boxes[0].Text,
                  QStringLiteral("'%1' is not a valid date and time").arg(QString::fromUtf8(text)));
        EXPECT_TRUE(form.isVisible());
    }
    // Checked after all passes with both options switched on, so an unreadable date must stop the
    // procedure before the device, the record and the room table.
    EXPECT_TRUE(device.Writes.empty());
    EXPECT_TRUE(store.IssueRows().empty());
    EXPECT_EQ(store.RoomTime("000101"), std::nullopt);
}

// A copy needs the start time of the room's current card: when the room
// table cannot be read (its database has gone), no card is made with
// another start; the error box says why.
TEST(DoorlockTestForm, CopyWhoseRoomTableCannotBeReadShowsTheErrorAndWritesNoCard)
{
    TTestHome home;
    home.SysOption->UseNativeDoorlockDb = true;
    TTestStore store(home.File("Client.db"));
    ASSERT_TRUE(store.Store.InsertRoom("000101", StrToDateTime("2013-05-01 08:00:00")));
    // The row is inserted first and the file removed afterwards. A room that merely had no row
    // would get a card starting from now, so this separates a failed read from an empty answer.
    std::filesystem::remove(home.File("Client.db"));
    TRecordingDoorlock device;
    TBoxRecorder boxes;
    TDoorlockTestForm form(device, store.Store, *home.SysOption, OpeningTime);
    form.show();
    Control<QCheckBox>(&form, "IsCopyCheckBox")->setChecked(true);
    Click(&form, "WriteCardBtn");
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("错误"));
    // The fixed beginning is enough here; what follows it is not compared.
    EXPECT_TRUE(boxes.Boxes[0].Text.startsWith(QStringLiteral("The room table could not be read")))
        << boxes.Boxes[0].Text.toStdString();
    EXPECT_TRUE(device.Writes.empty());
}

namespace {

// Given both to the options and to the prepared card, so that the adapter and the card agree on
// it.
const std::string InformationCode = "0102030405060708090A0B";

TAdapterContext LoggingTo(TLogFile* log)
{
    TAdapterContext context;
    context.Log = log;
    return context;
}

// The real adapter on a simulated encoder with a prepared card on it.
class DoorlockTestFormOnEncoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        adapter.SetEncoderSettings({InformationCode, simulator.LinkPath(), 1});
        home.SysOption->SaveDoorlockRecord = true;
        simulator.Start();
        simulator.PlaceCard(encodersim::MifareCard::Prepared(InformationCode, 1));
        ASSERT_TRUE(adapter.OpenPort());
        form.show();
    }
    void TearDown() override { adapter.ClosePort(); }

    TTestHome home;
    encodersim::Simulator simulator{home.File("encoder")};
    TVexaV3Doorlock adapter{LoggingTo(home.LogFile.get())};
    TTestStore store{home.File("Client.db")};
    TDoorlockTestForm form{adapter, store.Store, *home.SysOption, OpeningTime};
    TBoxRecorder boxes;
};

} // namespace

TEST_F(DoorlockTestFormOnEncoder, WritesACardWithTheInitialCodesFromTheCheckInTime)
{
    Click(&form, "WriteCardBtn");
    EXPECT_TRUE(boxes.Boxes.empty());
    EXPECT_NE(home.LogText().find("发卡成功,卡号为:201305061430000101"), std::string::npos) << home.LogText();
    const auto rows = store.IssueRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "201305061430000101");
    // The card number shows only after a read, composed from the card.
    EXPECT_EQ(Text(&form, "CardNoTxt"), QString());
    Click(&form, "ReadCardBtn");
    // The date and time are followed by the codes as numbers, without leading zeros: 00, 01 and 01
    // come back as 0, 1 and 1. So the text ends in "011", where the recorded number ends in
    // "000101".
    EXPECT_EQ(Text(&form, "CardNoTxt"), QStringLiteral("201305061430011"));
}

TEST_F(DoorlockTestFormOnEncoder, ReadWithoutACardShowsZero)
{
    simulator.RemoveCard();
    // Text typed beforehand proves that the failed read really puts "0" in the box and does not
    // just leave it alone.
    TypeInto(&form, "CardNoTxt", QStringLiteral("123"));
    Click(&form, "ReadCardBtn");
    EXPECT_EQ(Text(&form, "CardNoTxt"), QStringLiteral("0"));
    EXPECT_NE(home.LogText().find("读卡失败："), std::string::npos) << home.LogText();
    EXPECT_TRUE(boxes.Boxes.empty());
}

TEST_F(DoorlockTestFormOnEncoder, ABadCodeEndsTheWriteWithTheErrorAndNoRecord)
{
    struct TCase {
        QString building, floor, room;
    };
    // "0a" is not a number and the empty code has no value. 256 is one more than a byte can hold,
    // though its card number would fit. In the last case 12 digits of date and time plus 11 digits
    // of codes make 23.
    for (const TCase& c : {TCase{QStringLiteral("00"), QStringLiteral("01"), QStringLiteral("0a")},
                           TCase{QStringLiteral(""), QStringLiteral("01"), QStringLiteral("01")},
                           // Numbers the card cannot hold: a code above one byte, a card
                           // number of more than 19 digits.
                           TCase{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("256")},
                           TCase{QStringLiteral("0000"), QStringLiteral("0000"), QStringLiteral("001")}}) {
        boxes.Boxes.clear();
        simulator.PlaceCard(encodersim::MifareCard::Prepared(InformationCode, 1));
        // Kept to show that a refused write leaves the card untouched, with no part of it written
        // before the error.
        const auto before = simulator.Card()->Bytes();
        TypeInto(&form, "RoomBuildingCodeTxt", c.building);
        TypeInto(&form, "RoomFloorCodeTxt", c.floor);
        TypeInto(&form, "RoomNoTxt", c.room);
        Click(&form, "WriteCardBtn");
        ASSERT_EQ(boxes.Boxes.size(), 1u) << c.room.toStdString();
        EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("错误"));
        // The cases fail for different reasons, so the wording is left open.
        EXPECT_FALSE(boxes.Boxes[0].Text.isEmpty());
        EXPECT_EQ(simulator.Card()->Bytes(), before) << c.room.toStdString();
        EXPECT_TRUE(store.IssueRows().empty());
        EXPECT_TRUE(form.isVisible());
    }
}

// With the port closed, a read shows "0" just as it does without a card. Opening it again from the
// same form must be enough for a write and a read to work.
TEST_F(DoorlockTestFormOnEncoder, PortButtonsReleaseAndRemakeTheDriver)
{
    Click(&form, "ClosePortBtn");
    Click(&form, "ReadCardBtn");
    EXPECT_EQ(Text(&form, "CardNoTxt"), QStringLiteral("0"));
    Click(&form, "OpenPortBtn");
    Click(&form, "WriteCardBtn");
    Click(&form, "ReadCardBtn");
    EXPECT_EQ(Text(&form, "CardNoTxt"), QStringLiteral("201305061430011"));
    const std::string log = home.LogText();
    EXPECT_NE(log.find("卸载接口成功"), std::string::npos) << log;
}
