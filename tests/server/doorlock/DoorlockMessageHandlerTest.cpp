// The door-lock request handler with a scripted adapter and a connection that
// keeps the bytes written to it; the record store is a real SQLite file.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <optional>

#include "BaseDoorlockUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "DoorlockTestSupport.h"
#include "Fakes.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "VexaV3DoorlockUnit.h"

namespace {

// The arguments of one WriteCardData call, held by value so that a test can examine them after the
// request and its strings are gone.
struct WriteCall {
    std::string RegisterId, BuildingCode, FloorCode, RoomCode, GuestName;
    TDateTime StartTime, StartTime2, EndTime, EndTime2;
    bool IsCopy = false;
};

// Answers as scripted and logs one line per call, so that the order of its
// work among the handler's log lines shows.
class FakeDoorlock : public TBaseDoorlock {
public:
    // The two card numbers also stand as digits in kIssued, kRead and the expected log lines, so
    // changing one here means changing it there too.
    bool writeResult = true;
    int64_t writeCardNo = 201305061530000101;
    bool readResult = true;
    int64_t readCardNo = 201305061530011;
    bool eraseResult = true;
    std::chrono::milliseconds holdWrite{0};

    // Records the call whatever the scripted result is, so Writes() counts attempts, including
    // those that answer false.
    bool WriteCardData(const std::string& RegisterId, const std::string& BuildingCode,
                       const std::string& FloorCode, const std::string& RoomCode,
                       const std::string& GuestName, TDateTime StartTime, TDateTime StartTime2,
                       TDateTime EndTime, TDateTime EndTime2, bool IsCopy, int64_t& CardNo) override
    {
        LogFile->WriteLine("fake write");
        {
            // A write held open this long gives a second writer every chance to
            // arrive, should nothing keep it out.
            std::unique_lock lock(mutex_);
            // The count and the flag change under the mutex, but wait_for releases it while
            // waiting, so a second writer can get in and be seen. The flag is latched because that
            // second writer may finish and bring writing_ back to 1 before the first one wakes.
            // With holdWrite at zero the wait ends at once.
            ++writing_;
            overlapped_ = overlapped_ || writing_ > 1;
            changed_.notify_all();
            changed_.wait_for(lock, holdWrite, [this] { return writing_ > 1; });
            writes_.push_back(WriteCall{RegisterId, BuildingCode, FloorCode, RoomCode, GuestName, StartTime,
                                        StartTime2, EndTime, EndTime2, IsCopy});
            --writing_;
        }
        // A failed write leaves the caller's number alone; the failure answers, which carry CardNo
        // 0, depend on that.
        if (writeResult)
            CardNo = writeCardNo;
        return writeResult;
    }
    bool ReadCardData(int64_t& CardNo) override
    {
        LogFile->WriteLine("fake read");
        if (readResult)
            CardNo = readCardNo;
        return readResult;
    }
    bool EraseCardData() override
    {
        LogFile->WriteLine("fake erase");
        return eraseResult;
    }
    // Hands out a copy made under the lock, so the caller's list stays valid while further writes
    // are added.
    std::vector<WriteCall> Writes() const
    {
        std::lock_guard lock(mutex_);
        return writes_;
    }

    // Whether two writes were ever in progress at once.
    bool Overlapped() const
    {
        std::lock_guard lock(mutex_);
        return overlapped_;
    }

private:
    // Guards the four members below it; mutable because the const readers lock it too. The
    // scripted results and holdWrite lie outside it and have to be set before threads start
    // calling.
    mutable std::mutex mutex_;
    std::vector<WriteCall> writes_;
    std::condition_variable changed_;
    int writing_ = 0;
    bool overlapped_ = false;
};

// The defaults form a complete request for a new card, so a test states just the fields it is
// about.
struct Stay {
    std::string type = "IssueCard";
    std::string registerId = "REG-1";
    std::string building = "00", floor = "01", room = "01";
    std::string guest = "Guest";
    std::string inDate = "2013-05-06", inTime = "15:30:00";
    std::string outDate = "2013-05-08", outTime = "12:00:00";
    std::string isCopy = "0";
    // Without a value the KeepConnection element is left out; an empty string still writes it, as
    // an empty element.
    std::optional<std::string> keep;
    // How many leading child elements are written. Eleven covers positions 0 to 10, ending with
    // IsCopy; ten would drop IsCopy.
    int children = 11;
};

// The request as the hotel system writes it; values go in as given, so a
// test can put entities and references in them.
std::string Request(const Stay& s)
{
    // Runs parallel to names below: the same index gives an element its value and its name. The
    // order matters because the handler goes by position, so an insertion in one array needs one
    // in the other.
    const std::string values[] = {"",        s.registerId, s.building, s.floor,
                                  s.room,    s.guest,      s.inDate,   s.inTime,
                                  s.outDate, s.outTime,    s.isCopy,   s.keep.value_or("")};
    const char* names[] = {"RequestID",    "RegisterId",   "BuildingCode", "FloorCode",
                           "RoomCode",     "GuestName",    "CheckInDate",  "CheckInTime",
                           "CheckOutDate", "CheckOutTime", "IsCopy",       "KeepConnection"};
    // A KeepConnection value sits at position 11 and needs all the elements before it, so it
    // overrides the children setting.
    const int count = s.keep ? 12 : s.children;
    std::string xml = "<DoorRequest type=\"" + s.type + "\">";
    for (int i = 0; i < count; ++i)
        xml += std::string("<") + names[i] + ">" + values[i] + "</" + names[i] + ">";
    return xml + "</DoorRequest>";
}

// What the log shows as the reply when the type is not recognised. It is the blank response with
// no result code, and it is logged although nothing goes out on the connection.
const std::string kNoReplyXml =
    "<DoorResponse><RequestID></RequestID><ResultCode></ResultCode><ResultMessage>"
    "</ResultMessage><CardNo>0</CardNo></DoorResponse>";

// The minute the handler tests run at: before the stays of their requests.
const TDateTime kNow = At(2013, 5, 6, 14, 0);

class HandlerTest : public ::testing::Test {
protected:
    // Every request is carried out with the settings as the test left them
    // in SysOption, on deviceInUse and storeInUse, at the clock's minute.
    void Handle(const std::string& text) { HandleOn(connection, memo, text); }
    void HandleOn(TConnection& on, TInfoMemo& memoOf, const std::string& text)
    {
        const TCardIssuer issuer(TCardRules::From(*globals.sysOption), storeInUse, globals.logFile.get(),
                                 clock);
        const TDoorlockContext context{issuer, deviceInUse, &keepConnection, globals.logFile.get()};
        TDoorlockMessageHandler handler(memoOf, context);
        handler.HandleMessage(on, text);
    }
    // The log lines of a request that was answered (or ignored) in full.
    static std::vector<std::string> FullLog(const std::string& request, std::vector<std::string> middle,
                                            const std::string& replyXml)
    {
        std::vector<std::string> lines{"收到消息: \r\n" + request, "执行操作->"};
        lines.insert(lines.end(), middle.begin(), middle.end());
        lines.push_back("返回数据:" + replyXml);
        lines.push_back("完成一次操作");
        return lines;
    }

    DoorlockGlobals globals;
    FakeDoorlock device;
    TBaseDoorlock* deviceInUse = &device;
    TDoorlockRecordManager* storeInUse = nullptr;
    std::atomic<bool> keepConnection{false};
    testsupport::TFakeClock clock{kNow};
    testsupport::TFakeConnection connection;
    testsupport::TFakeMemo memo;
};

// Absent means DoorlockDevice is null, which has to give the same answer as a failing device, but
// without a "fake ..." line in the log.
enum class Device { Succeeds, Fails, Absent };

struct TypeCase {
    const char* name;
    std::optional<std::string> type; // nullopt: no type attribute
    Device device;
    std::string reply;               // empty: nothing is written
    std::vector<std::string> middle; // log lines between "执行操作->" and "返回数据:"
};

class HandlerTypeTest : public HandlerTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(HandlerTypeTest, AnswersAndLogsExactly)
{
    const TypeCase& c = GetParam();
    device.writeResult = device.readResult = device.eraseResult = c.device == Device::Succeeds;
    deviceInUse = c.device == Device::Absent ? nullptr : &device;

    Stay stay;
    std::string request = Request(stay);
    if (c.type)
        request.replace(request.find("IssueCard"), 9, *c.type);
    else
        request.replace(request.find(" type=\"IssueCard\""), 17, "");
    Handle(request);

    if (c.reply.empty()) {
        EXPECT_TRUE(connection.Writes.empty());
        EXPECT_EQ(globals.LogEntries(), FullLog(request, c.middle, kNoReplyXml));
    } else {
        ASSERT_EQ(connection.Writes.size(), 1u);
        EXPECT_EQ(connection.Writes[0], c.reply + std::string(1, '\0'));
        EXPECT_EQ(globals.LogEntries(), FullLog(request, c.middle, c.reply));
    }
    EXPECT_TRUE(memo.Lines.empty());
}

const std::string kIssued = "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
                            "发卡成功</ResultMessage><CardNo>201305061530000101</CardNo></DoorResponse>";
const std::string kNotIssued =
    "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
    "发卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>";
const std::string kRead = "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
                          "读卡成功</ResultMessage><CardNo>201305061530011</CardNo></DoorResponse>";
const std::string kNotRead =
    "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
    "读卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>";
// Both erase messages end with a blank inside ResultMessage, which is part of the expected bytes;
// the matching log lines have no such blank.
const std::string kErased = "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
                            "注销卡成功 </ResultMessage><CardNo>0</CardNo></DoorResponse>";
const std::string kNotErased =
    "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
    "注销卡失败 </ResultMessage><CardNo>0</CardNo></DoorResponse>";

// IssueTrimmed and ReadTrimmedControls show that white space around the type is ignored, while
// letter case counts. The controls are written as character references because an XML parser turns
// a literal tab or line break in an attribute into a blank, so the trimming of real control
// characters would go untested.
INSTANTIATE_TEST_SUITE_P(
    TypesAndDevices, HandlerTypeTest,
    ::testing::Values(
        TypeCase{"IssueOk", "IssueCard", Device::Succeeds, kIssued, {"fake write", "房间(01)发卡成功"}},
        TypeCase{"IssueFails", "IssueCard", Device::Fails, kNotIssued, {"fake write", "房间(01)发卡失败"}},
        TypeCase{"IssueNoDevice", "IssueCard", Device::Absent, kNotIssued, {"房间(01)发卡失败"}},
        TypeCase{
            "IssueTrimmed", " IssueCard ", Device::Succeeds, kIssued, {"fake write", "房间(01)发卡成功"}},
        TypeCase{"ReadOk",
                 "ReadCard",
                 Device::Succeeds,
                 kRead,
                 {"fake read", "读卡成功，卡号为：201305061530011"}},
        TypeCase{"ReadFails", "ReadCard", Device::Fails, kNotRead, {"fake read", "读卡失败"}},
        TypeCase{"ReadNoDevice", "ReadCard", Device::Absent, kNotRead, {"读卡失败"}},
        TypeCase{"ReadTrimmedControls",
                 "&#9;ReadCard&#13;&#10;",
                 Device::Succeeds,
                 kRead,
                 {"fake read", "读卡成功，卡号为：201305061530011"}},
        TypeCase{"EraseOk", "EraseCard", Device::Succeeds, kErased, {"fake erase", "成功！", "注销卡成功"}},
        TypeCase{"EraseFails", "EraseCard", Device::Fails, kNotErased, {"fake erase", "注销卡失败"}},
        TypeCase{"EraseNoDevice", "EraseCard", Device::Absent, kNotErased, {"注销卡失败"}},
        TypeCase{"WrongCase", "issuecard", Device::Succeeds, "", {}},
        TypeCase{"WrongCaseRead", "READCARD", Device::Succeeds, "", {}},
        TypeCase{"Unknown", "Foo", Device::Succeeds, "", {}},
        TypeCase{"EmptyType", "", Device::Succeeds, "", {}},
        TypeCase{"NoTypeNoDevice", std::nullopt, Device::Absent, "", {}},
        TypeCase{"NoType", std::nullopt, Device::Succeeds, "", {}}),
    [](const ::testing::TestParamInfo<TypeCase>& p) { return std::string(p.param.name); });

// The second request has another root name and single quotes: the type attribute alone selects the
// operation. Both replies collect on the same connection in order.
TEST_F(HandlerTest, ReadAndEraseNeedNoChildren)
{
    Handle("<DoorRequest type=\"ReadCard\"/>");
    Handle("<x type='EraseCard'></x>");
    ASSERT_EQ(connection.Writes.size(), 2u);
    EXPECT_EQ(connection.Writes[0], kRead + std::string(1, '\0'));
    EXPECT_EQ(connection.Writes[1], kErased + std::string(1, '\0'));
}

// Requests that cannot be carried through end with an error: nothing on the
// connection, no adapter call, and the log stops before "返回数据:".
struct BadCase {
    const char* name;
    std::string request;
    bool parsed; // "执行操作->" is logged once the document has been read
};

// Covers two stages of failure: text that cannot be read as a document, and a readable document
// whose children cannot be used.
class HandlerBadRequestTest : public HandlerTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(HandlerBadRequestTest, EndsWithAnErrorAndNoReply)
{
    const BadCase& c = GetParam();
    // The error leaves HandleMessage, so it is up to the caller to deal with it; no failure reply
    // is sent for such a request.
    EXPECT_THROW(Handle(c.request), ELockgateError);
    EXPECT_TRUE(connection.Writes.empty());
    // This covers card writes; a read or an erase would show up as an additional line in the log
    // comparison below.
    EXPECT_TRUE(device.Writes().empty());
    // The received text is logged before it is parsed, so even an empty request leaves this line.
    std::vector<std::string> expected{"收到消息: \r\n" + c.request};
    if (c.parsed)
        expected.push_back("执行操作->");
    EXPECT_EQ(globals.LogEntries(), expected);
}

// Takes a plain function pointer, so the lambdas passed in must not capture anything. The change
// works on a fresh default Stay.
Stay With(void (*change)(Stay&))
{
    Stay s;
    change(s);
    return s;
}

// The cases marked false fail while the document is being read, those marked true while its
// children are being used. TenChildren stops at position 9 and so lacks IsCopy, whereas eleven
// children are enough.
INSTANTIATE_TEST_SUITE_P(
    Requests, HandlerBadRequestTest,
    ::testing::Values(BadCase{"Empty", "", false}, BadCase{"Blank", "  \r\n", false},
                      BadCase{"NotXml", "IssueCard", false},
                      BadCase{"DeclarationOnly", "<?xml version=\"1.0\"?>", false},
                      BadCase{"Unclosed", "<DoorRequest type=\"ReadCard\">", false},
                      BadCase{"Mismatched", "<DoorRequest type=\"ReadCard\"></Door>", false},
                      BadCase{"TenChildren", Request(With([](Stay& s) { s.children = 10; })), true},
                      BadCase{"SlashDate", Request(With([](Stay& s) { s.inDate = "2013/05/06"; })), true},
                      BadCase{"BadTime", Request(With([](Stay& s) { s.inTime = "25:00:00"; })), true},
                      BadCase{"NoCheckOutDate", Request(With([](Stay& s) {
                                  // Clearing the time as well leaves the check-out wholly blank,
                                  // which must be an error too and not a stay without an end.
                                  s.outDate = "";
                                  s.outTime = "";
                              })),
                              true},
                      BadCase{"BadCheckOut", Request(With([](Stay& s) { s.outDate = "tomorrow"; })), true}),
    [](const ::testing::TestParamInfo<BadCase>& p) { return std::string(p.param.name); });

// Codes are converted by the encoder adapter, before it uses the encoder;
// an adapter whose library is missing still converts them first.
TEST_F(HandlerTest, CodesThatAreNotNumbersEndTheRequestBeforeAnyCardOrRecord)
{
    TAdapterContext missingLibrary;
    missingLibrary.LibraryNames = {"libvexacard-not-installed.so.1"};
    TVexaV3Doorlock adapter(missingLibrary);
    deviceInUse = &adapter;
    const std::string dbPath = globals.folder.File("Client.db");
    TDoorlockRecordManager::CreateDatabase(dbPath);
    TDoorlockRecordManager store(dbPath, 1, globals.logFile.get());
    store.Open();
    storeInUse = &store;
    SysOption->SaveDoorlockRecord = true;
    const std::size_t before = globals.LogEntries().size();

    for (auto change : {+[](Stay& s) { s.building = "A1"; }, +[](Stay& s) { s.floor = "1 "; },
                        +[](Stay& s) { s.room = ""; }, +[](Stay& s) { s.room = "99999999999"; }}) {
        const std::string request = Request(With(change));
        EXPECT_THROW(Handle(request), ELockgateError) << request;
    }
    EXPECT_TRUE(connection.Writes.empty());
    EXPECT_TRUE(IssueRowsInFile(dbPath).empty());
    const std::vector<std::string> entries = globals.LogEntries();
    for (std::size_t i = before; i < entries.size(); ++i)
        EXPECT_TRUE(entries[i].starts_with("收到消息: ") || entries[i] == "执行操作->") << entries[i];
}

// Unlike a bad request, a broken connection raises nothing to the caller. The socket error is
// logged between the card result and the reply line, and the closing line still follows, so the
// reply in the log does not prove that it was delivered.
TEST_F(HandlerTest, FailedWriteOnTheConnectionIsLoggedAndTheRequestEnds)
{
    connection.FailWrites = true;
    const std::string request = "<DoorRequest type=\"ReadCard\"/>";
    EXPECT_NO_THROW(Handle(request));
    EXPECT_EQ(globals.LogEntries(),
              FullLog(request,
                      {"fake read", "读卡成功，卡号为：201305061530011", "Socket Error # 32\r\nBroken pipe"},
                      kRead));
}

// Positions count child elements only; comments, processing instructions,
// stray text and blanks between them do not move the positions, and values
// come with their references resolved.
TEST_F(HandlerTest, ChildrenByElementPositionWithReferencesResolved)
{
    // The elements D and T show that names play no part. Position 0 is RequestID, so RegisterId is
    // 1 and the four date and time elements are 6 to 9. RoomCode is split by a comment and must be
    // joined again, "0" and "1" to "01"; &#48; is the digit 0. The check-in time also comes
    // without seconds.
    const std::string request =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- PMS -->\r\n"
        "<DoorRequest type=\"IssueCard\">\r\n  <!-- position 0 follows -->\r\n"
        "  <RequestID>ignored</RequestID>\r\n"
        "  <RegisterId>A&amp;B</RegisterId> stray text\r\n  <?note x?>\r\n"
        "  <BuildingCode><![CDATA[00]]></BuildingCode>\r\n"
        "  <FloorCode>&#48;1</FloorCode>\r\n  <RoomCode>0<!-- c -->1</RoomCode>\r\n"
        "  <GuestName>&lt;Ann&gt; &quot;X&quot; &apos;Y&apos; &#x4E2D;</GuestName>\r\n"
        "  <D>2013-05-06</D><T>15:30</T><D>2013-05-08</D><T>12:00:00</T>\r\n"
        "  <IsCopy>True</IsCopy>\r\n</DoorRequest>";
    Handle(request);
    const std::vector<WriteCall> writes = device.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].RegisterId, "A&B");
    EXPECT_EQ(writes[0].BuildingCode, "00");
    EXPECT_EQ(writes[0].FloorCode, "01");
    EXPECT_EQ(writes[0].RoomCode, "01");
    EXPECT_EQ(writes[0].GuestName, "<Ann> \"X\" 'Y' 中");
    EXPECT_TRUE(writes[0].IsCopy);
    EXPECT_EQ(writes[0].StartTime.Value, At(2013, 5, 6, 15, 30).Value);
    EXPECT_EQ(writes[0].EndTime.Value, At(2013, 5, 8, 12, 0).Value);
    ASSERT_EQ(connection.Writes.size(), 1u);
    EXPECT_EQ(connection.Writes[0], kIssued + std::string(1, '\0'));
}

// Child 11 sets the one process-wide flag with the yes/no rule; without it
// the flag keeps its value. Child 10 (IsCopy) follows the same rule.
struct KeepCase {
    // No value means that the request has no child 11, which differs from an empty text: that one
    // counts as "no".
    std::optional<std::string> text;
    bool before;
    bool after;
};

class HandlerKeepConnectionTest : public HandlerTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(HandlerKeepConnectionTest, FollowsTheYesNoRule)
{
    const KeepCase& c = GetParam();
    keepConnection = c.before;
    Stay stay;
    stay.keep = c.text;
    if (c.text)
        stay.isCopy = *c.text;
    Handle(Request(stay));
    EXPECT_EQ(keepConnection.load(), c.after);
    ASSERT_EQ(device.Writes().size(), 1u);
    EXPECT_EQ(device.Writes()[0].IsCopy, c.text ? c.after : false);
}

// In each case with a text, before and after differ, so a handler that ignored child 11 would
// fail. A number other than zero is a yes, even with blanks around it, but " true" with a leading
// blank is a no, as is any text that is neither a number nor "true".
INSTANTIATE_TEST_SUITE_P(Values, HandlerKeepConnectionTest,
                         ::testing::Values(KeepCase{std::nullopt, true, true},
                                           KeepCase{std::nullopt, false, false}, KeepCase{"1", false, true},
                                           KeepCase{"true", false, true}, KeepCase{"TRUE", false, true},
                                           KeepCase{"-2", false, true}, KeepCase{" 1.5 ", false, true},
                                           KeepCase{"1e3", false, true}, KeepCase{"0", true, false},
                                           KeepCase{"0.00", true, false}, KeepCase{"false", true, false},
                                           KeepCase{"FaLsE", true, false}, KeepCase{"abc", true, false},
                                           KeepCase{"", true, false}, KeepCase{"yes", true, false},
                                           KeepCase{" true", true, false}, KeepCase{"1x", true, false},
                                           KeepCase{"e1", true, false}));

// The adapter gets the request's check-in less DelayMinutes as start time
// and its check-out plus DelayMinutes2 as end time, each passed twice.
struct DelayCase {
    // Minutes as set in SysOption, with the times the adapter should receive for the default Stay:
    // in at 15:30 on 6 May, out at 12:00 on 8 May.
    int delay, delay2;
    TDateTime start, end;
};

class HandlerDelayTest : public HandlerTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(HandlerDelayTest, MovesCheckInBackAndCheckOutForward)
{
    const DelayCase& c = GetParam();
    SysOption->DelayMinutes = c.delay;
    SysOption->DelayMinutes2 = c.delay2;
    Handle(Request(Stay{}));
    const std::vector<WriteCall> writes = device.Writes();
    ASSERT_EQ(writes.size(), 1u);
    // Shifted times are floating-point results, so they are compared with a small tolerance. The
    // second copy of each time must equal the first exactly, since it is meant to be the same
    // value and not a second calculation.
    const auto same = [](TDateTime a, TDateTime b) { return std::abs(a.Value - b.Value) < 1e-9; };
    EXPECT_TRUE(same(writes[0].StartTime, c.start)) << DateTimeToStr(writes[0].StartTime);
    EXPECT_EQ(writes[0].StartTime2.Value, writes[0].StartTime.Value);
    EXPECT_TRUE(same(writes[0].EndTime, c.end)) << DateTimeToStr(writes[0].EndTime);
    EXPECT_EQ(writes[0].EndTime2.Value, writes[0].EndTime.Value);
}

// 931 minutes are 15 h 31 min, which takes 15:30 back past midnight to 23:59 the day before; 1440
// is one whole day. Negative delays work the other way: -30 moves the start from 15:30 to 16:00.
INSTANTIATE_TEST_SUITE_P(
    Minutes, HandlerDelayTest,
    ::testing::Values(DelayCase{0, 0, At(2013, 5, 6, 15, 30), At(2013, 5, 8, 12, 0)},
                      DelayCase{30, 15, At(2013, 5, 6, 15, 0), At(2013, 5, 8, 12, 15)},
                      DelayCase{931, 1440, At(2013, 5, 5, 23, 59), At(2013, 5, 9, 12, 0)},
                      DelayCase{-30, -60, At(2013, 5, 6, 16, 0), At(2013, 5, 8, 11, 0)}));

// With the room table: a new card starts now (less the delay) and becomes
// the room's time; a copy takes the room's time.
class HandlerRoomTableTest : public HandlerTest {
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        TDoorlockRecordManager::CreateDatabase(dbPath);
        store.Open();
        storeInUse = &store;
        SysOption->UseNativeDoorlockDb = true;
        SysOption->DelayMinutes = 10;
    }
    TDateTime IssueAndTakeStart(Stay stay)
    {
        const std::size_t before = device.Writes().size();
        Handle(Request(stay));
        const std::vector<WriteCall> writes = device.Writes();
        EXPECT_EQ(writes.size(), before + 1);
        return writes.empty() ? TDateTime{} : writes.back().StartTime;
    }
    static Stay Copy()
    {
        Stay stay;
        stay.isCopy = "1";
        return stay;
    }
    // The clock's minute less DelayMinutes.
    static TDateTime NowLessTen() { return AddMinutes(kNow, -10); }

    std::string dbPath = globals.folder.File("Client.db");
    TDoorlockRecordManager store{dbPath, 1, globals.logFile.get()};
};

TEST_F(HandlerRoomTableTest, CopyForANewRoomAddsTheRoomAndStartsThen)
{
    const std::string request = Request(Copy());
    Handle(request);
    const std::vector<WriteCall> writes = device.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].StartTime.Value, NowLessTen().Value);
    EXPECT_EQ(RoomTimeInFile(dbPath, "000101"), writes[0].StartTime.Value);
    EXPECT_EQ(RoomRowCount(dbPath), 1);
    EXPECT_EQ(globals.LogEntries(),
              FullLog(request, {"新建房间000101", "fake write", "房间(01)发卡成功"}, kIssued));
}

TEST_F(HandlerRoomTableTest, CopyTakesTheStartOfTheRoomsCurrentCard)
{
    const TDateTime earlier = At(2013, 5, 6, 9, 41, 17, 300);
    ASSERT_TRUE(store.UpdateLastCheckInTime("000101", earlier));
    EXPECT_EQ(IssueAndTakeStart(Copy()).Value, earlier.Value);

    clock.Set(At(2013, 5, 6, 14, 37, 12));
    const TDateTime fresh = IssueAndTakeStart(Stay{});
    EXPECT_EQ(fresh.Value, AddMinutes(At(2013, 5, 6, 14, 37, 12), -10).Value);
    EXPECT_EQ(RoomTimeInFile(dbPath, "000101"), fresh.Value);

    EXPECT_EQ(IssueAndTakeStart(Copy()).Value, fresh.Value);
    EXPECT_EQ(RoomRowCount(dbPath), 1);
}

// The room key is the three codes joined as texts: "0"+"01"+"01" and
// "00"+"1"+"01" are one room, "00"+"01"+"01" another.
TEST_F(HandlerRoomTableTest, RoomKeysAreTheCodesJoinedAsTexts)
{
    Stay first;
    first.building = "0";
    const TDateTime start = IssueAndTakeStart(first);
    Stay sameRoom = Copy();
    // The first stay gives "0"+"01"+"01" and this one "00"+"1"+"01"; both join to 00101, so the
    // copy finds the first card's time.
    sameRoom.floor = "1";
    EXPECT_EQ(IssueAndTakeStart(sameRoom).Value, start.Value);
    EXPECT_EQ(RoomTimeInFile(dbPath, "00101"), start.Value);

    const TDateTime earlier = At(2013, 5, 1, 8, 0);
    ASSERT_TRUE(store.InsertRoom("000101", earlier));
    // The default codes join to 000101, which has its own row and time, so the start comes from
    // there and the row of 00101 is left alone.
    EXPECT_EQ(IssueAndTakeStart(Copy()).Value, earlier.Value);
    EXPECT_EQ(RoomRowCount(dbPath), 2);
}

// A store is connected, yet with the setting off it is neither read nor filled. Check-in less ten
// minutes gives 15:20 for the default stay and 17:55 for 18:05, for copies and new cards alike.
TEST_F(HandlerRoomTableTest, WithoutTheTableEveryCardStartsAtItsCheckIn)
{
    SysOption->UseNativeDoorlockDb = false;
    Stay copy = Copy();
    copy.inTime = "18:05:00";
    const TDateTime first = IssueAndTakeStart(Stay{});
    EXPECT_NEAR(first.Value, At(2013, 5, 6, 15, 20).Value, 1e-9);
    EXPECT_NEAR(IssueAndTakeStart(copy).Value, At(2013, 5, 6, 17, 55).Value, 1e-9);
    EXPECT_EQ(IssueAndTakeStart(Copy()).Value, first.Value);
    EXPECT_EQ(RoomRowCount(dbPath), 0);
}

TEST_F(HandlerRoomTableTest, RoomTableThatCannotBeUpdatedTurnsAnIssuedCardIntoAFailure)
{
    TDoorlockRecordManager missing(globals.folder.File("missing.db"), 1, globals.logFile.get());
    storeInUse = &missing;
    Handle(Request(Stay{}));
    ASSERT_EQ(connection.Writes.size(), 1u);
    EXPECT_EQ(connection.Writes[0],
              "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>发卡失败"
              "</ResultMessage><CardNo>201305061530000101</CardNo></DoorResponse>" +
                  std::string(1, '\0'));
    const std::vector<std::string> entries = globals.LogEntries();
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[2], "fake write");
    EXPECT_FALSE(entries[3].empty()); // the store's own error text
    EXPECT_EQ(entries[4], "房间(01)发卡失败");
}

TEST_F(HandlerRoomTableTest, SimultaneousCopiesForANewRoomShareOneStart)
{
    constexpr int kRequests = 4;
    device.holdWrite = std::chrono::milliseconds(100);
    std::latch start(kRequests);
    std::vector<std::future<void>> done;
    for (int i = 0; i < kRequests; ++i) {
        done.push_back(std::async(std::launch::async, [&] {
            testsupport::TFakeConnection mine;
            testsupport::TFakeMemo memo2;
            start.arrive_and_wait();
            HandleOn(mine, memo2, Request(Copy()));
        }));
    }
    for (auto& d : done)
        d.get();
    const std::vector<WriteCall> writes = device.Writes();
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(kRequests));
    for (const WriteCall& w : writes)
        EXPECT_EQ(w.StartTime.Value, writes[0].StartTime.Value);
    EXPECT_FALSE(device.Overlapped());
    EXPECT_EQ(RoomRowCount(dbPath), 1);
    int newRooms = 0;
    for (const std::string& entry : globals.LogEntries())
        newRooms += entry == "新建房间000101" ? 1 : 0;
    EXPECT_EQ(newRooms, 1);
}

class HandlerIssueRecordTest : public HandlerRoomTableTest {
protected:
    void SetUp() override
    {
        // The base set-up switches the room table on and sets a delay of ten, so the changes below
        // must follow it. With the table off, the start depends on the check-in alone and the
        // recorded times can be predicted.
        HandlerRoomTableTest::SetUp();
        SysOption->UseNativeDoorlockDb = false;
        SysOption->SaveDoorlockRecord = true;
        SysOption->DelayMinutes = 30;
        SysOption->DelayMinutes2 = 15;
    }
};

TEST_F(HandlerIssueRecordTest, IssuedCardIsRecordedWithTheGuestNameInAnyScript)
{
    Stay stay;
    stay.registerId = "REG-42";
    stay.guest = "Анна Королёва 王小明 😀";
    stay.isCopy = "1";
    const std::string request = Request(stay);
    clock.Set(At(2013, 5, 6, 14, 5, 33, 250));
    Handle(request);

    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].RegisterId, "REG-42");
    EXPECT_EQ(rows[0].CardNo, "201305061530000101");
    EXPECT_EQ(rows[0].RoomNo, "000101");
    EXPECT_EQ(rows[0].CardType, 1);
    EXPECT_EQ(rows[0].LastCheckInTime, device.Writes()[0].StartTime.Value);
    EXPECT_NEAR(rows[0].CheckInTime, At(2013, 5, 6, 15, 0).Value, 1e-9);
    EXPECT_NEAR(rows[0].CheckOutTime, At(2013, 5, 8, 12, 15).Value, 1e-9);
    EXPECT_EQ(rows[0].IsCopy, 1);
    EXPECT_EQ(rows[0].GuestName, "Анна Королёва 王小明 😀");
    EXPECT_EQ(rows[0].OpratingTime, At(2013, 5, 6, 14, 5, 33, 250).Value);
    EXPECT_EQ(device.Writes()[0].GuestName, "Анна Королёва 王小明 😀");
    ASSERT_FALSE(globals.LogEntries().empty());
    EXPECT_EQ(globals.LogEntries()[0], "收到消息: \r\n" + request);
}

TEST_F(HandlerIssueRecordTest, CardThatWasNotWrittenIsRecordedWithNumberZero)
{
    device.writeResult = false;
    Handle(Request(Stay{}));
    deviceInUse = nullptr;
    Handle(Request(Stay{}));
    ASSERT_EQ(connection.Writes.size(), 2u);
    EXPECT_EQ(connection.Writes[1], kNotIssued + std::string(1, '\0'));
    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].CardNo, "0");
    EXPECT_EQ(rows[1].CardNo, "0");
    EXPECT_EQ(rows[1].IsCopy, 0);
}

// A card the card layout cannot hold, or a copy whose room table cannot be
// read, fails before anything is written: the failure answer with number 0,
// the reason in the log, no card, no room row, no issue record.
struct RefusedStay {
    const char* name;
    Stay stay;
    int32_t delay = 10, delay2 = 0; // as they might stand in memory, unchecked
    std::string logged;             // a part of the "发卡失败：" line
};

// Shortens the table below to the fields that matter; guest, check-in and register id keep their
// defaults.
Stay StayWith(std::string building, std::string floor, std::string room, std::string isCopy = "0",
              std::string outDate = "2013-05-08")
{
    Stay stay;
    stay.building = std::move(building);
    stay.floor = std::move(floor);
    stay.room = std::move(room);
    stay.isCopy = std::move(isCopy);
    stay.outDate = std::move(outDate);
    return stay;
}

class HandlerRefusalTest : public HandlerRoomTableTest, public ::testing::WithParamInterface<RefusedStay> {
protected:
    void SetUp() override
    {
        HandlerRoomTableTest::SetUp();
        // Recording is switched on so that the empty issue table at the end says something: a card
        // that is merely not written would leave a row with number 0.
        SysOption->SaveDoorlockRecord = true;
    }
};

TEST_P(HandlerRefusalTest, FailsBeforeAnythingIsWritten)
{
    const RefusedStay& c = GetParam();
    SysOption->DelayMinutes = c.delay;
    SysOption->DelayMinutes2 = c.delay2;
    // Each stay is refused both ways, since with the room table the start comes from the clock and
    // without it from the check-in.
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "with the room table" : "without it");
        SysOption->UseNativeDoorlockDb = native;
        connection.Writes.clear();
        // The log goes on growing over both rounds, so positions are counted from here. Six new
        // entries are the four framing lines, the reason and the room's failure.
        const std::size_t entriesBefore = globals.LogEntries().size();
        Handle(Request(c.stay));
        ASSERT_EQ(connection.Writes.size(), 1u);
        EXPECT_EQ(connection.Writes[0], kNotIssued + std::string(1, '\0'));
        const std::vector<std::string> entries = globals.LogEntries();
        ASSERT_EQ(entries.size(), entriesBefore + 6);
        const std::string& why = entries[entriesBefore + 2];
        // rfind with position 0 tries a match at the very start only, so this asks whether the
        // line begins with that text.
        EXPECT_EQ(why.rfind("发卡失败：", 0), 0u) << why;
        EXPECT_NE(why.find(c.logged), std::string::npos) << why;
        EXPECT_EQ(entries[entriesBefore + 3], "房间(" + c.stay.room + ")发卡失败");
    }
    // Checked after both rounds: neither may have left a card, a room or a record.
    EXPECT_TRUE(device.Writes().empty());
    EXPECT_EQ(RoomRowCount(dbPath), 0);
    EXPECT_TRUE(IssueRowsInFile(dbPath).empty());
}

// In CardNumberTooLong the logged reason is the length of the combined number, not one of the
// codes. INT32_MIN minutes are about 4083 years; subtracting them as a delay moves the start that
// far ahead, and negating the value would not fit in 32 bits. INT32_MAX moves the start back about
// as far.
INSTANTIATE_TEST_SUITE_P(
    Values, HandlerRefusalTest,
    ::testing::Values(
        RefusedStay{"Room1000", StayWith("1", "2", "1000"), 10, 0, "Room code '1000'"},
        RefusedStay{"CopyRoom256", StayWith("1", "2", "256", "1"), 10, 0, "Room code '256'"},
        RefusedStay{"BuildingMinusOne", StayWith("-1", "2", "3"), 10, 0, "Building code '-1'"},
        RefusedStay{"CardNumberTooLong", StayWith("100", "100", "100"), 10, 0, "at most 19 digits"},
        RefusedStay{"EndBefore2000", StayWith("1", "2", "3", "0", "1999-12-31"), 10, 0, "The end 1999-12-31"},
        RefusedStay{"EndAfter2127", StayWith("1", "2", "3", "0", "2128-01-01"), 10, 0, "The end 2128-01-01"},
        // Delays far outside their range, set in memory past the
        // settings file's check: computed without overflow, and a
        // card outside the years is refused.
        RefusedStay{"DelayOfMinInt", StayWith("1", "2", "3"), INT32_MIN, 0, "outside the years"},
        RefusedStay{"DelayOfMaxInt", StayWith("1", "2", "3"), INT32_MAX, 0, "The start"},
        RefusedStay{"Delay2OfMinInt", StayWith("1", "2", "3"), 0, INT32_MIN, "The end"}),
    [](const auto& p) { return std::string(p.param.name); });

// Falling back to the current time would be wrong here: the room may have a card whose start the
// copy should share, and the failed read hides that. An unknown time is thus kept apart from a
// room that is known to be new.
TEST_F(HandlerRoomTableTest, CopyWhoseRoomTableCannotBeReadFailsInsteadOfBecomingANewCard)
{
    // The store's database has gone: the room's time cannot be known.
    std::filesystem::remove(dbPath);
    Stay copy = Copy();
    Handle(Request(copy));
    ASSERT_EQ(connection.Writes.size(), 1u);
    EXPECT_EQ(connection.Writes[0], kNotIssued + std::string(1, '\0'));
    EXPECT_TRUE(device.Writes().empty());
    const std::vector<std::string> entries = globals.LogEntries();
    // The store's own error, then why the copy failed.
    const auto refused = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
        return e.rfind("发卡失败：the room table could not be read", 0) == 0;
    });
    // Has to stop the test when nothing was found, because the next lines look at the neighbours
    // of this entry. An earlier one exists, as the received text is logged first.
    ASSERT_NE(refused, entries.end());
    EXPECT_EQ(*(refused - 1), "Could not find file '" + dbPath + "'.");
    EXPECT_EQ(*(refused + 1), "房间(01)发卡失败");
    // A new card does not need the table's time: it is written, and only the
    // room update fails.
    Handle(Request(Stay{}));
    // The refused copy wrote nothing, so the one write counted here belongs to the new card.
    EXPECT_EQ(device.Writes().size(), 1u);
}

// The counterpart to the recording tests: the store is connected and the card is issued, so the
// setting alone keeps the table empty.
TEST_F(HandlerIssueRecordTest, NoRecordWithoutTheSetting)
{
    SysOption->SaveDoorlockRecord = false;
    Handle(Request(Stay{}));
    EXPECT_TRUE(IssueRowsInFile(dbPath).empty());
}

// The base class can be used as it stands and answers false to each operation with a result. The
// 42 must survive both the write and the read, which shows that a refusal does not touch the
// output argument.
TEST(BaseDoorlockTest, RefusesEveryOperationAndLeavesTheCardNumber)
{
    TBaseDoorlock base;
    base.ShowOptions();
    base.Beep();
    EXPECT_FALSE(base.OpenPort());
    EXPECT_FALSE(base.ClosePort());
    int64_t cardNo = 42;
    EXPECT_FALSE(base.WriteCardData("R", "0", "1", "1", "G", Now(), Now(), Now(), Now(), false, cardNo));
    EXPECT_FALSE(base.ReadCardData(cardNo));
    EXPECT_EQ(cardNo, 42);
    EXPECT_FALSE(base.EraseCardData());
}

} // namespace
