// The encoder adapter against the real driver library and the in-process
// encoder simulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "DoorlockMessageHandlerUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "DoorlockTestSupport.h"
#include "Fakes.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "MessageHandlerUnit.h"
#include "OptionUnit.h"
#include "Simulator.h"
#include "SysOptionUnit.h"
#include "VexaV3DoorlockUnit.h"
#include "vexacard.h"

namespace {

// Eleven bytes as 22 hex digits. The same constant prepares the simulated card, fills
// Option->PinCode and opens the second handle in CardOnEncoder, so a change here reaches all
// three.
const std::string kInfo = "0102030405060708090A0B";
constexpr int kSector = 1;

TAdapterContext LoggingTo(TLogFile* log, std::vector<std::string> libraries = {})
{
    TAdapterContext context;
    context.Log = log;
    context.LibraryNames = std::move(libraries);
    return context;
}

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.Start();
        sim.PlaceCard(encodersim::MifareCard::Prepared(kInfo, kSector));
        adapter.SetEncoderSettings({kInfo, sim.LinkPath(), kSector});
    }
    void TearDown() override
    {
        // The handle belongs to the process; the next test starts without one.
        adapter.ClosePort();
        sim.Stop();
    }
    bool Write(const std::string& building, const std::string& floor, const std::string& room, bool isCopy,
               int64_t& cardNo)
    {
        return adapter.WriteCardData("REG-1", building, floor, room, "Guest", At(2013, 5, 6, 15, 30, 59),
                                     At(2013, 5, 6, 15, 30, 59), At(2013, 5, 8, 12, 0), At(2013, 5, 8, 12, 0),
                                     isCopy, cardNo);
    }
    // The card as the library reads it, past the adapter.
    GuestCardRecord CardOnEncoder()
    {
        DriverHandle* handle = DriverCreate(kInfo.c_str(), sim.LinkPath().c_str(), kSector);
        GuestCardRecord record{};
        EXPECT_EQ(ReadCardInfo(handle, &record), 0);
        DriverRefDeallocate(handle);
        return record;
    }
    std::string LastLog() const
    {
        const std::vector<std::string> entries = globals.LogEntries();
        return entries.empty() ? std::string() : entries.back();
    }

    DoorlockGlobals globals;
    encodersim::Simulator sim{globals.folder.File("encoder")};
    TVexaV3Doorlock adapter{LoggingTo(globals.logFile.get())};
};

TEST_F(AdapterTest, BindsTheDriverLibrary)
{
    EXPECT_TRUE(adapter.DriverLoaded());
    EXPECT_TRUE(globals.LogEntries().empty());
}

TEST_F(AdapterTest, OpenTwiceThenCloseReleasesOnce)
{
    // Both opens report success, yet only one handle is left to release: the first close succeeds
    // and the second finds nothing.
    EXPECT_TRUE(adapter.OpenPort());
    EXPECT_TRUE(adapter.OpenPort());
    EXPECT_TRUE(adapter.ClosePort());
    EXPECT_FALSE(adapter.ClosePort());
    EXPECT_EQ(globals.LogEntries(),
              (std::vector<std::string>{"接口加载成功", "接口加载成功", "卸载接口成功", "卸载接口失败"}));
}

// The unnamed namespace keeps this struct apart from the one of the same name in
// RecordStoreSettingsTest.cpp. The two would collide if both files were compiled as one unit.
struct SettingsCase {
    const char* name;
    std::string pinCode;
    bool usablePort;
};

// WithParamInterface adds only the parameter, so the fixture can derive from AdapterTest and reuse
// its SetUp. TestWithParam would bring in a second ::testing::Test base.
class AdapterSettingsTest : public AdapterTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(AdapterSettingsTest, UnusableSettingsLeaveNoHandleAndEveryCardOperationFails)
{
    ASSERT_TRUE(adapter.OpenPort());
    adapter.SetEncoderSettings({GetParam().pinCode, GetParam().usablePort ? sim.LinkPath() : "", kSector});
    // A failed open replaces the handle that was there.
    EXPECT_FALSE(adapter.OpenPort());
    int64_t cardNo = 7;
    EXPECT_FALSE(Write("00", "01", "01", false, cardNo));
    EXPECT_FALSE(adapter.ReadCardData(cardNo));
    EXPECT_FALSE(adapter.EraseCardData());
    EXPECT_EQ(cardNo, 7);
    EXPECT_FALSE(adapter.ClosePort());
    const std::string advice = "What to do: " + EncoderAdvice(VEXACARD_INVALID_PARAMETERS);
    EXPECT_EQ(globals.LogEntries(),
              (std::vector<std::string>{"接口加载成功", "接口加载失败", "发卡失败：Invalid parameters",
                                        advice, "读卡失败：Invalid parameters", advice,
                                        "注销卡失败：Invalid parameters", advice, "卸载接口失败"}));
    EXPECT_TRUE(sim.Requests().empty());
}

// ShortCode has 10 digits where the good code has 22. NotHex has the right length but ends in G,
// so length and digits are tested apart. NoPort keeps the good code and empties only the port
// name.
INSTANTIATE_TEST_SUITE_P(Settings, AdapterSettingsTest,
                         ::testing::Values(SettingsCase{"EmptyCode", "", true},
                                           SettingsCase{"ShortCode", "0102030405", true},
                                           SettingsCase{"NotHex", "0102030405060708090A0G", true},
                                           SettingsCase{"NoPort", kInfo, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The write reports the codes as given, the read the numbers on the card;
// seconds are dropped from the start time.
TEST_F(AdapterTest, WriteAndReadComposeTheirCardNumbers)
{
    ASSERT_TRUE(adapter.OpenPort());
    // The second pass writes over the card of the first. Both give the same numbers, and only
    // LostFlag tells them apart: 1 for a new card, 0 for a copy.
    for (const bool isCopy : {false, true}) {
        SCOPED_TRACE(isCopy ? "copy" : "new card");
        int64_t written = 0;
        ASSERT_TRUE(Write("00", "01", "01", isCopy, written));
        // The number is the start time to the minute followed by the code texts with their leading
        // zeros: 201305061530, then 00, 01 and 01.
        EXPECT_EQ(written, 201305061530000101);
        EXPECT_EQ(LastLog(), "发卡成功,卡号为:201305061530000101");

        int64_t read = 0;
        ASSERT_TRUE(adapter.ReadCardData(read));
        // The card holds the codes as numbers, so the leading zeros are gone: 201305061530, then
        // 0, 1 and 1. The two numbers agree only where the codes were written without leading
        // zeros.
        EXPECT_EQ(read, 201305061530011);
        EXPECT_EQ(LastLog(), "读卡成功,卡号为:201305061530011");

        const GuestCardRecord card = CardOnEncoder();
        EXPECT_EQ(card.StartYear, 2013);
        EXPECT_EQ(card.StartMinute, 30);
        EXPECT_EQ(card.FloorNo, 1);
        EXPECT_EQ(card.RoomNo, 1);
        EXPECT_EQ(card.LostFlag, isCopy ? 0 : 1);
        EXPECT_EQ(card.EndDay, 8);
        EXPECT_EQ(card.EndHour, 12);
    }
}

TEST_F(AdapterTest, EraseThenReadGivesABlankCardWithNumberZero)
{
    ASSERT_TRUE(adapter.OpenPort());
    int64_t cardNo = 0;
    ASSERT_TRUE(Write("1", "2", "3", false, cardNo));
    EXPECT_EQ(cardNo, 201305061530123);
    ASSERT_TRUE(adapter.EraseCardData());
    EXPECT_EQ(LastLog(), "注销卡成功");
    // Set to something other than zero, so that the 0 below must come from the read. A blank card
    // is a successful read, not a failure.
    cardNo = 9;
    EXPECT_TRUE(adapter.ReadCardData(cardNo));
    EXPECT_EQ(cardNo, 0);
    EXPECT_EQ(LastLog(), "读卡成功,卡号为:0");
}

struct CodeCase {
    const char* name;
    std::string building, floor, room;
};

class AdapterBadCodeTest : public AdapterTest, public ::testing::WithParamInterface<CodeCase> {};

// Texts that are no number raise an exception instead of returning false, and the adapter logs
// nothing for them: the entry of OpenPort remains the only one.
TEST_P(AdapterBadCodeTest, RaisesBeforeTheEncoderIsUsed)
{
    ASSERT_TRUE(adapter.OpenPort());
    const CodeCase& c = GetParam();
    int64_t cardNo = 7;
    EXPECT_THROW(Write(c.building, c.floor, c.room, false, cardNo), ELockgateError);
    EXPECT_EQ(cardNo, 7);
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_EQ(globals.LogEntries(), std::vector<std::string>{"接口加载成功"});
}

// A sign alone or a trailing blank makes the text no number at all, so it raises. "+1" and " 1"
// can be read as numbers and belong to the refusals further down, which return false and log a
// reason. 2147483648 is one more than a signed 32-bit integer holds, so it raises too, while 256
// is only refused.
INSTANTIATE_TEST_SUITE_P(
    Codes, AdapterBadCodeTest,
    ::testing::Values(CodeCase{"Letters", "A1", "01", "01"}, CodeCase{"Empty", "00", "", "01"},
                      CodeCase{"Blank", "00", " ", "01"}, CodeCase{"TrailingBlank", "00", "01", "1 "},
                      CodeCase{"SignAlone", "+", "01", "01"}, CodeCase{"Hex", "0x1", "01", "01"},
                      CodeCase{"Fraction", "1.0", "01", "01"},
                      CodeCase{"Above32Bits", "00", "01", "2147483648"}),
    [](const auto& p) { return std::string(p.param.name); });

// Values that are numbers but that the card cannot hold: each code has one
// byte, the years 2000 to 2127, and the card number at most 19 digits. The
// write fails before the encoder is used and the log names the value.
struct RefusedCase {
    // One write with codes and dates that parse but do not fit. logged is matched anywhere after
    // the prefix, so a case fixes the value named and not the whole wording.
    const char* name;
    std::string building, floor, room;
    TDateTime start, end;
    std::string logged; // a part of the adapter's "发卡失败：" line
};

class AdapterRefusalTest : public AdapterTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(AdapterRefusalTest, FailsBeforeTheEncoderIsUsed)
{
    ASSERT_TRUE(adapter.OpenPort());
    const RefusedCase& c = GetParam();
    // This read goes through the simulator, so its requests are cleared before the write under
    // test.
    const GuestCardRecord before = CardOnEncoder();
    sim.ClearRequests();
    int64_t cardNo = 7;
    EXPECT_FALSE(adapter.WriteCardData("REG-1", c.building, c.floor, c.room, "Guest", c.start, c.start, c.end,
                                       c.end, false, cardNo));
    EXPECT_EQ(cardNo, 7);
    // Must stay ahead of the CardOnEncoder call at the end, which sends requests of its own.
    EXPECT_TRUE(sim.Requests().empty());
    const std::string line = LastLog();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("发卡失败：", 0), 0u) << line;
    EXPECT_NE(line.find(c.logged), std::string::npos) << line;
    EXPECT_EQ(CardOnEncoder().StartYear, before.StartYear);
}

const TDateTime kStart = At(2013, 5, 6, 15, 30, 59);
const TDateTime kEnd = At(2013, 5, 8, 12, 0);

// 256 is the first code beyond one byte. For the length, the start time takes 12 digits and the
// codes add theirs: 10, 100 and 100 make 12 + 2 + 3 + 3 = 20, one too many, although each code
// fits its byte. The years are tried just outside both ends, 1999 and 2128, and the start is
// checked as well as the end.
INSTANTIATE_TEST_SUITE_P(
    Values, AdapterRefusalTest,
    ::testing::Values(RefusedCase{"Room1000", "1", "2", "1000", kStart, kEnd, "Room code '1000'"},
                      RefusedCase{"Room256", "1", "2", "256", kStart, kEnd, "Room code '256'"},
                      RefusedCase{"BuildingMinusOne", "-1", "2", "3", kStart, kEnd, "Building code '-1'"},
                      RefusedCase{"Floor300", "1", "300", "3", kStart, kEnd, "Floor code '300'"},
                      RefusedCase{"TwentyTwoDigits", "100", "100", "100", kStart, kEnd, "at most 19 digits"},
                      RefusedCase{"TwentyDigits", "10", "100", "100", kStart, kEnd, "at most 19 digits"},
                      RefusedCase{"LeadingBlank", " 1", "01", "01", kStart, kEnd, "no blank or sign"},
                      RefusedCase{"Sign", "00", "+1", "01", kStart, kEnd, "no blank or sign"},
                      RefusedCase{"EndBefore2000", "1", "2", "3", kStart, At(1999, 12, 31, 12, 0),
                                  "The end 1999-12-31 12:00"},
                      RefusedCase{"StartBefore2000", "1", "2", "3", At(1999, 5, 6, 15, 30), kEnd,
                                  "The start 1999-05-06 15:30"},
                      RefusedCase{"EndAfter2127", "1", "2", "3", kStart, At(2128, 1, 1, 12, 0),
                                  "The end 2128-01-01 12:00"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(AdapterTest, LastYearsTheCardHoldsAreWritten)
{
    ASSERT_TRUE(adapter.OpenPort());
    int64_t cardNo = 0;
    // Both year limits and the largest one-byte code at once. The room stays at "1" because 12 + 3
    // + 3 + 1 digits already make 19; a third 255 would be refused for its length.
    ASSERT_TRUE(adapter.WriteCardData("REG-1", "255", "255", "1", "Guest", At(2000, 1, 1, 0, 0),
                                      At(2000, 1, 1, 0, 0), At(2127, 12, 31, 23, 59),
                                      At(2127, 12, 31, 23, 59), false, cardNo));
    const GuestCardRecord card = CardOnEncoder();
    EXPECT_EQ(card.BuildingNo, 255);
    EXPECT_EQ(card.StartYear, 2000);
    EXPECT_EQ(card.EndYear, 2127);
    EXPECT_EQ(card.EndMonth, 12);
}

TEST_F(AdapterTest, NineteenDigitsStillFit)
{
    ASSERT_TRUE(adapter.OpenPort());
    int64_t cardNo = 0;
    EXPECT_TRUE(Write("100", "100", "1", false, cardNo));
    // 201305061530, then 100, 100 and 1. The largest signed 64-bit integer also has 19 digits and
    // starts with 9, so a number starting with a year from 2000 to 2127 still fits.
    EXPECT_EQ(cardNo, 2013050615301001001);
}

TEST_F(AdapterTest, FailedCardOperationsLogTheLibrarysText)
{
    ASSERT_TRUE(adapter.OpenPort());
    sim.RemoveCard();
    int64_t cardNo = 7;
    EXPECT_FALSE(Write("00", "01", "01", false, cardNo));
    EXPECT_FALSE(adapter.ReadCardData(cardNo));
    EXPECT_FALSE(adapter.EraseCardData());
    EXPECT_EQ(cardNo, 7);

    // Each failure in the driver's words, then in the clerk's: no card lies
    // on the encoder.
    const std::vector<std::string> entries = globals.LogEntries();
    ASSERT_EQ(entries.size(), 7u);
    const std::pair<const char*, std::string> lines[] = {
        {"发卡失败：", entries[1]}, {"读卡失败：", entries[3]}, {"注销卡失败：", entries[5]}};
    for (const auto& [prefix, entry] : lines) {
        ASSERT_TRUE(entry.starts_with(prefix)) << entry;
        const std::string text = entry.substr(std::string(prefix).size());
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, "OK");
    }
    for (const std::size_t i : {2u, 4u, 6u})
        EXPECT_EQ(entries[i], "What to do: " + EncoderAdvice(VEXACARD_DECODE_FAILURE)) << entries[i];
}

// Under systemd the journal gets each entry with its level: a failed card
// operation is an error there, a card made is not.
TEST_F(AdapterTest, FailedCardOperationsAreErrorsAndCardsMadeAreNot)
{
    struct Capture : TLogSink {
        std::vector<std::pair<TLogLevel, std::string>>* seen;
        void Write(TLogLevel level, const std::string& text) override { seen->emplace_back(level, text); }
    };
    std::vector<std::pair<TLogLevel, std::string>> seen;
    auto capture = std::make_unique<Capture>();
    capture->seen = &seen;
    TLogFile journalled(TLogFolder{globals.folder.Path()}, globals.sysOption.get(), {}, std::move(capture));
    TVexaV3Doorlock journalling(LoggingTo(&journalled));
    journalling.SetEncoderSettings(adapter.EncoderSettings());
    ASSERT_TRUE(journalling.OpenPort());
    const auto write = [&journalling](int64_t& cardNo) {
        return journalling.WriteCardData("REG-1", "00", "01", "01", "Guest", At(2013, 5, 6, 15, 30),
                                         At(2013, 5, 6, 15, 30), At(2013, 5, 8, 12, 0), At(2013, 5, 8, 12, 0),
                                         false, cardNo);
    };
    int64_t cardNo = 0;
    EXPECT_TRUE(write(cardNo));
    sim.RemoveCard();
    EXPECT_FALSE(write(cardNo));
    EXPECT_FALSE(journalling.ReadCardData(cardNo));
    EXPECT_FALSE(journalling.EraseCardData());

    ASSERT_EQ(seen.size(), 8u);
    const std::pair<TLogLevel, const char*> expected[] = {
        {TLogLevel::Info, "接口加载成功"},  {TLogLevel::Info, "发卡成功"},
        {TLogLevel::Error, "发卡失败："},   {TLogLevel::Error, "What to do"},
        {TLogLevel::Error, "读卡失败："},   {TLogLevel::Error, "What to do"},
        {TLogLevel::Error, "注销卡失败："}, {TLogLevel::Error, "What to do"}};
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].second.starts_with(expected[i].second)) << seen[i].second;
        EXPECT_EQ(seen[i].first, expected[i].first) << seen[i].second;
    }
}

TEST_F(AdapterTest, SilentEncoderGivesTheReadPortText)
{
    ASSERT_TRUE(adapter.OpenPort());
    encodersim::FaultConfig faults;
    faults.silent = true;
    sim.SetFaults(faults);
    int64_t cardNo = 7;
    EXPECT_FALSE(adapter.ReadCardData(cardNo));
    const std::vector<std::string> entries = globals.LogEntries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], "读卡失败：Read port failure");
    EXPECT_EQ(entries.back(), "What to do: the encoder does not answer: check its cable and its power");
}

TEST_F(AdapterTest, ShowOptionsRunsTheDialogTheWindowSet)
{
    int shown = 0;
    adapter.ShowOptions();
    // Of the three ShowOptions calls only the one made while a dialog is set may count; without
    // one the call does nothing. The lambda refers to a local variable, so it must be taken out
    // again before the test returns.
    SetDoorlockOptionsDialog([&shown] { ++shown; });
    adapter.ShowOptions();
    SetDoorlockOptionsDialog(nullptr);
    adapter.ShowOptions();
    EXPECT_EQ(shown, 1);
}

// Opening and closing while cards are read from other threads: no
// operation ever uses a released handle, and each failure carries the status
// of its own call (a missing handle is "Invalid parameters", never "OK").
TEST_F(AdapterTest, OpenAndCloseNeverOverlapACardOperation)
{
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::future<void>> readers;
    for (int r = 0; r < 3; ++r) {
        readers.push_back(std::async(std::launch::async, [&] {
            while (!stop) {
                int64_t cardNo = 0;
                adapter.ReadCardData(cardNo);
                ++reads;
            }
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reads < 60 && std::chrono::steady_clock::now() < deadline) {
        adapter.OpenPort();
        adapter.ClosePort();
    }
    stop = true;
    for (auto& r : readers)
        r.get();
    EXPECT_GE(reads.load(), 60);
    for (const std::string& entry : globals.LogEntries()) {
        if (entry.starts_with("读卡失败：")) {
            EXPECT_EQ(entry, "读卡失败：Invalid parameters");
        } else if (!entry.starts_with("读卡成功,卡号为:")) {
            EXPECT_TRUE(entry == "接口加载成功" || entry == "卸载接口成功" ||
                        entry == "What to do: " + EncoderAdvice(VEXACARD_INVALID_PARAMETERS))
                << entry;
        }
    }
}

// The handler on the real adapter: the number the adapter logs is the one
// the hotel system receives; a number too long for 64 bits ends the request
// after the card is written, with no reply and no issue record.
TEST_F(AdapterTest, HandlerReportsTheAdaptersCardNumber)
{
    ASSERT_TRUE(adapter.OpenPort());
    const std::string dbPath = globals.folder.File("Client.db");
    TDoorlockRecordManager::CreateDatabase(dbPath);
    TDoorlockRecordManager store(dbPath, 1, globals.logFile.get());
    store.Open();
    TCardRules rules;
    rules.SaveDoorlockRecord = true;
    const testsupport::TFakeClock clock(At(2013, 5, 6, 15, 0));
    const TCardIssuer issuer(rules, &store, globals.logFile.get(), clock);
    std::atomic<bool> keep{false};
    const TDoorlockContext context{issuer, &adapter, &keep, globals.logFile.get()};
    testsupport::TFakeConnection connection;
    testsupport::TFakeMemo memo;
    const auto request = [](const std::string& building, const std::string& floor, const std::string& room) {
        return "<DoorRequest type=\"IssueCard\"><a/><b>REG-1</b><c>" + building + "</c><d>" + floor +
               "</d><e>" + room +
               "</e><f>Guest</f><g>2013-05-06</g><h>15:30:59</h><i>2013-05-08</i><j>12:00</j><k>0</k>" +
               "</DoorRequest>";
    };

    TDoorlockMessageHandler(memo, context).HandleMessage(connection, request("00", "01", "01"));
    // A room code the card cannot hold: the failure answer, the value named
    // in the log, the card and the records as they were.
    TDoorlockMessageHandler(memo, context).HandleMessage(connection, request("100", "100", "1000"));

    ASSERT_EQ(connection.Writes.size(), 2u);
    EXPECT_EQ(connection.Writes[0],
              "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
              "<ResultMessage>发卡成功</ResultMessage><CardNo>201305061530000101</CardNo>"
              "</DoorResponse>" +
                  std::string(1, '\0'));
    EXPECT_EQ(connection.Writes[1], "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                                    "<ResultMessage>发卡失败</ResultMessage><CardNo>0</CardNo>"
                                    "</DoorResponse>" +
                                        std::string(1, '\0'));
    const std::vector<std::string> entries = globals.LogEntries();
    ASSERT_GE(entries.size(), 11u);
    EXPECT_EQ(entries[3], "发卡成功,卡号为:201305061530000101");
    EXPECT_EQ(entries[4], "房间(01)发卡成功");
    EXPECT_EQ(entries[9].rfind("发卡失败：Room code '1000' (1000) does not fit the card", 0), 0u)
        << entries[9];
    EXPECT_EQ(entries[10], "房间(1000)发卡失败");
    EXPECT_EQ(CardOnEncoder().RoomNo, 1);
    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].CardNo, "201305061530000101");
}

TEST(AdapterWithoutLibraryTest, LogsWhyAndFailsEveryOperation)
{
    DoorlockGlobals globals;
    TAdapterContext context = LoggingTo(globals.logFile.get(), {"libvexacard-missing.so.1"});
    context.Encoder = {kInfo, globals.folder.File("nowhere"), kSector};
    TVexaV3Doorlock adapter(context);
    EXPECT_FALSE(adapter.DriverLoaded());
    EXPECT_FALSE(adapter.OpenPort());
    int64_t cardNo = 7;
    EXPECT_FALSE(adapter.ReadCardData(cardNo));
    EXPECT_FALSE(adapter.EraseCardData());
    EXPECT_FALSE(adapter.ClosePort());
    EXPECT_EQ(cardNo, 7);

    const std::vector<std::string> entries = globals.LogEntries();
    ASSERT_EQ(entries.size(), 7u);
    const std::string why = entries[0];
    EXPECT_NE(why.find("libvexacard-missing.so.1"), std::string::npos) << why;
    const std::string advice = "What to do: the encoder's driver library could not be loaded: reinstall "
                               "lockgate's libvexacard1";
    EXPECT_EQ(entries[1], "接口加载失败");
    EXPECT_EQ(entries[2], "读卡失败：" + why);
    EXPECT_EQ(entries[3], advice);
    EXPECT_EQ(entries[4], "注销卡失败：" + why);
    EXPECT_EQ(entries[5], advice);
    EXPECT_EQ(entries[6], "卸载接口失败");
}

} // namespace
