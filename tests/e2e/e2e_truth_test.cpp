// Every answer tells the truth about the card: lockgate --headless and
// encodersim as processes, faced with values the card cannot hold, a record
// store that cannot be read or written (deleted, replaced, locked, a full
// disk, a read-only folder), a busy encoder and settings out of range. Each
// case is checked on the wire answer, the card image, the log, the
// database rows and the spool file.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <unistd.h>

#include "CardImage.h"
#include "DoorRequests.h"
#include "E2eServer.h"
#include "PgCluster.h"
#include "StoreReader.h"

using namespace e2e;

namespace {

const char kSpool[] = "IssueRecords.spool";

int64_t CardNoOf(const Reply& reply)
{
    const auto at = reply.bytes.find("<CardNo>");
    return at == std::string::npos ? -1 : std::stoll(reply.bytes.substr(at + 8));
}

unsigned SimRequests(EncoderSim& sim)
{
    const std::string status = sim.Command("status");
    const auto at = status.find("requests=");
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(status.substr(at + 9)));
}

std::vector<std::string> CardNumbersStored(const ServerHome& home)
{
    std::vector<std::string> numbers;
    for (const Row& row :
         QueryRows(home.Path("Client.db"), "select CardNo from T_IssueCardRecord order by Id"))
        numbers.push_back(row.at("CardNo").text);
    return numbers;
}

// The spool's lines, or none when it does not exist.
std::vector<std::string> SpoolLines(const std::string& path)
{
    std::vector<std::string> lines;
    if (!std::filesystem::exists(path))
        return lines;
    const std::string bytes = ReadFile(path);
    std::size_t start = 0;
    for (std::size_t end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
        lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool Has(const std::vector<std::string>& texts, const std::string& part)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// The entry after the first one that starts with prefix; empty when none.
std::string EntryStarting(const std::vector<std::string>& texts, const std::string& prefix)
{
    for (const std::string& t : texts)
        if (t.rfind(prefix, 0) == 0)
            return t;
    return {};
}

IssueRequest Issue(const std::string& registerId, const std::string& isCopy = "0")
{
    IssueRequest issue;
    issue.registerId = registerId;
    issue.isCopy = isCopy;
    return issue;
}

} // namespace

// Values that the card layout cannot hold (each code has one byte, the years
// 2000 to 2127, the card number 19 digits) are answered as a failure before
// the encoder is used, with the value named in the log and no record.
TEST(CardTruth, ValuesTheCardCannotHoldFailBeforeAnythingIsWritten)
{
    LockgateConfig config;
    config.saveDoorlockRecord = true;
    E2eRig rig(config);
    struct Case {
        const char* name;
        std::function<void(IssueRequest&)> change;
        std::string logged; // in the "发卡失败：" line
    };
    const Case cases[] = {
        {"room 1000", [](IssueRequest& r) { r.room = "1000"; },
         "Room code '1000' (1000) does not fit the card"},
        {"room 256", [](IssueRequest& r) { r.room = "256"; }, "Room code '256'"},
        {"building -1", [](IssueRequest& r) { r.building = "-1"; }, "Building code '-1'"},
        {"floor 300", [](IssueRequest& r) { r.floor = "300"; }, "Floor code '300'"},
        {"100/100/100: 21 digits",
         [](IssueRequest& r) {
             r.building = "100";
             r.floor = "100";
             r.room = "100";
         },
         "at most 19 digits"},
        {"end before 2000", [](IssueRequest& r) { r.checkOutDate = "1999-12-31"; },
         "The end 1999-12-31 12:00"},
        {"start before 2000", [](IssueRequest& r) { r.checkInDate = "1999-06-01"; },
         "The start 1999-06-01 14:00"},
        {"end after 2127", [](IssueRequest& r) { r.checkOutDate = "2128-01-02"; },
         "The end 2128-01-02 12:00"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IssueRequest issue = Issue("BAD-" + std::to_string(++n));
        c.change(issue);
        const std::string cardBefore = ReadFile(rig.CardFile());
        const unsigned requestsBefore = SimRequests(*rig.sim);
        const Reply reply = Serve(rig, issue.Xml());
        EXPECT_EQ(reply.bytes, DoorResponse("500", "发卡失败", 0));
        EXPECT_EQ(ReadFile(rig.CardFile()), cardBefore);
        EXPECT_EQ(SimRequests(*rig.sim), requestsBefore) << "the encoder was used";
        const auto log = RequestLog(rig.home, issue.Xml());
        const std::string why = EntryStarting(log, "发卡失败：");
        EXPECT_NE(why.find(c.logged), std::string::npos) << ::testing::PrintToString(log);
        EXPECT_TRUE(Has(log, "房间(" + issue.room + ")发卡失败"));
        EXPECT_TRUE(CardNumbersStored(rig.home).empty());
    }
    EXPECT_FALSE(std::filesystem::exists(rig.home.Path(kSpool)));
    // The same server makes a card that fits.
    const Reply good = Serve(rig, Issue("GOOD").Xml());
    const int64_t goodNo = CardNumber(TheStay().checkIn, "1", "2", "3");
    EXPECT_EQ(good.bytes, DoorResponse("200", "发卡成功", goodNo));
    EXPECT_EQ(BlockHex(rig.CardFile(), kGuestSector, 0).substr(0, 20), "01 07 0A 81 01 02 03");
    EXPECT_EQ(CardNumbersStored(rig.home), std::vector<std::string>{std::to_string(goodNo)});
}

namespace {

// The local time as the log writes it, "yyyy-mm-dd hh:nn:ss".
// This computer's local time to the second, `ahead` seconds from now.
std::string LocalNowText(std::time_t ahead = 0)
{
    const std::time_t now = std::time(nullptr) + ahead;
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

} // namespace

// A stay that no card can serve gets none: one that is over (the card would
// open no door, though the hotel system would be told it was made) and one
// whose end, after the delays, is not after the card's start. Nothing is
// written (no card, no room, no record), the answer is the failure, and the
// log says which rule refused it with the times it compared.
TEST(CardTruth, StayNoCardCanServeIsRefusedBeforeAnythingIsWritten)
{
    const Stay ended = EndedStay();
    const StayTime checkIn = TheStay().checkIn;
    constexpr int kThreeDays = 3 * 24 * 60;
    struct Case {
        const char* name;
        bool native; // UseNativeDoorlockDb: the card starts now
        int delay2;  // DelayMinutes2
        Stay stay;
        std::string why; // the refusal's text up to its first time-dependent part
        std::string end; // and from its last
    };
    const Case cases[] = {
        {"stay ended yesterday", false, 0, ended, "the stay ended at " + ended.checkOut.Logged() + " (it is ",
         " now); a card for it would open no door"},
        // The card would start now, after the stay's end.
        {"stay ended, the room table in use", true, 0, ended,
         "the card would end at " + ended.checkOut.Logged() + ", which is not after its start ",
         "; no card can serve the stay"},
        {"check-out at the check-in", false, 0, Stay{checkIn, checkIn},
         "the card would end at " + checkIn.Logged() + ", which is not after its start " + checkIn.Logged() +
             "; no card can serve the stay",
         ""},
        {"DelayMinutes2 takes the end before the start", false, -kThreeDays, TheStay(),
         "the card would end at " + (TheStay().checkOut - std::chrono::minutes(kThreeDays)).Logged() +
             ", which is not after its start " + checkIn.Logged() + "; no card can serve the stay",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockgateConfig config;
        config.useNativeDoorlockDb = c.native;
        config.saveDoorlockRecord = true;
        config.delayMinutes2 = c.delay2;
        E2eRig rig(config);
        IssueRequest issue = Issue("DEAD");
        issue.SetStay(c.stay);
        const std::string cardBefore = ReadFile(rig.CardFile());
        const unsigned requestsBefore = SimRequests(*rig.sim);
        const std::string before = LocalNowText();
        const Reply reply = Serve(rig, issue.Xml());
        // The server rounds its time to the nearest second, so it may name the next one.
        const std::string after = LocalNowText(1);

        const std::string failed = DoorResponse("500", "发卡失败", 0);
        EXPECT_EQ(reply.bytes, failed);
        EXPECT_EQ(ReadFile(rig.CardFile()), cardBefore) << "a card was written";
        EXPECT_EQ(SimRequests(*rig.sim), requestsBefore) << "the encoder was used";
        auto log = RequestLog(rig.home, issue.Xml());
        EXPECT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
        log.resize(6);
        EXPECT_EQ(log[0], ReceivedEntry(issue.Xml()));
        EXPECT_EQ(log[1], "执行操作->");
        // The refusal's text, with the time of the request between its two
        // fixed parts where it names one: the card's start (now), or now.
        const std::string why = log[2];
        const std::string expected = "发卡失败：" + c.why;
        const bool framed = why.size() >= expected.size() + c.end.size() &&
                            why.compare(0, expected.size(), expected) == 0 &&
                            why.compare(why.size() - c.end.size(), c.end.size(), c.end) == 0;
        EXPECT_TRUE(framed) << why << "\nexpected: " << expected << " ... " << c.end;
        if (framed && !c.end.empty()) {
            const std::string between =
                why.substr(expected.size(), why.size() - expected.size() - c.end.size());
            EXPECT_GE(between, before.substr(0, between.size())) << why;
            EXPECT_LE(between, after.substr(0, between.size())) << why;
        } else if (framed) {
            EXPECT_EQ(why, expected);
        }
        EXPECT_EQ(log[3], "房间(3)发卡失败");
        EXPECT_EQ(log[4], "返回数据:" + failed);
        EXPECT_EQ(log[5], "完成一次操作");
        EXPECT_TRUE(CardNumbersStored(rig.home).empty()) << "no record of a card never begun";
        EXPECT_TRUE(QueryRows(rig.home.Path("Client.db"), "select * from T_Room").empty());
        EXPECT_FALSE(std::filesystem::exists(rig.home.Path(kSpool)));
        // The same server makes the card of a stay that lasts past the delays.
        IssueRequest liveIssue = Issue("LIVE");
        liveIssue.SetStay(Stay{checkIn, TheStay().checkOut + std::chrono::minutes(2 * kThreeDays)});
        const Reply live = Serve(rig, liveIssue.Xml());
        EXPECT_EQ(live.bytes, DoorResponse("200", "发卡成功", CardNoOf(live)));
    }
}

// A copy takes the start time of the room's current card from the room
// table. When the table cannot be read, the copy fails instead of becoming
// a card with another start and number; while another program holds the
// database's lock the table is still read (the database keeps a write-ahead
// log), so the copy is the right card and only its record has to wait.
TEST(CardTruth, CopyWhoseRoomTableCannotBeReadIsNotWritten)
{
    LockgateConfig config;
    config.useNativeDoorlockDb = true;
    config.saveDoorlockRecord = true;
    E2eRig rig(config);
    const std::string db = rig.home.Path("Client.db");
    const Reply made = Serve(rig, Issue("NEW").Xml());
    ASSERT_EQ(made.bytes, DoorResponse("200", "发卡成功", CardNoOf(made)));
    const int64_t number = CardNoOf(made);
    int64_t lockedNumber = 0; // the room's card when the lock is taken

    auto removeDatabase = [&] {
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(db + suffix);
    };
    auto recreate = [&] {
        ASSERT_EQ(
            RunToEnd(LockgateProgram(), {"--create-database", "--home", rig.home.Dir().string()}, rig.home),
            0);
    };
    struct Case {
        const char* name;
        std::function<void()> breakStore, repairStore;
        bool written;
        std::string storeError; // a part of the store's own log line
    };
    std::unique_ptr<DatabaseLock> lock;
    const Case cases[] = {
        {"database deleted", removeDatabase, recreate, false, "Could not find file '" + db + "'"},
        {"database replaced by a file that is not one",
         [&] {
             WriteFile(db + ".junk", std::string(8192, 'x'));
             removeDatabase();
             std::filesystem::rename(db + ".junk", db);
         },
         [&] {
             removeDatabase();
             recreate();
         },
         false, "file is not a database"},
        {"database locked by another program",
         [&] {
             // A fresh database holding the room as the first card left it.
             const Reply again = Serve(rig, Issue("NEW-2").Xml());
             lockedNumber = CardNoOf(again);
             ASSERT_EQ(again.bytes, DoorResponse("200", "发卡成功", lockedNumber));
             WriteFile(rig.home.Path("made.mfd"), ReadFile(rig.CardFile()));
             MakeCard(rig.home, rig.CardFile(), kInfoCode, kGuestSector);
             rig.sim->Place(rig.CardFile());
             lock = std::make_unique<DatabaseLock>(db);
         },
         [&] { lock.reset(); }, true, "database is locked"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeCard(rig.home, rig.CardFile(), kInfoCode, kGuestSector);
        rig.sim->Place(rig.CardFile());
        c.breakStore();
        const std::string blank = ReadFile(rig.CardFile());
        const std::string copy = Issue("COPY-" + std::to_string(++n), "1").Xml();
        const Reply reply = Serve(rig, copy);
        const auto log = RequestLog(rig.home, copy);
        EXPECT_TRUE(Has(log, c.storeError)) << ::testing::PrintToString(log);
        if (c.written) {
            // The right card: the room's start time and number, lost flag clear.
            EXPECT_EQ(reply.bytes, DoorResponse("200", "发卡成功", lockedNumber));
            EXPECT_EQ(BlockHex(rig.CardFile(), kGuestSector, 1).substr(0, 8),
                      BlockHex(rig.home.Path("made.mfd"), kGuestSector, 1).substr(0, 8));
            EXPECT_EQ(BlockHex(rig.CardFile(), kGuestSector, 0).substr(0, 20), "01 07 0A 01 01 02 03");
            EXPECT_EQ(SpoolLines(rig.home.Path(kSpool)).size(), 1u) << "the copy's record waits";
        } else {
            EXPECT_EQ(reply.bytes, DoorResponse("500", "发卡失败", 0));
            EXPECT_EQ(ReadFile(rig.CardFile()), blank) << "no card was written";
            EXPECT_TRUE(Has(log, "发卡失败：the room table could not be read"));
            EXPECT_FALSE(std::filesystem::exists(rig.home.Path(kSpool))) << "no card, so no record";
        }
        c.repairStore();
    }
    // The record of the copy made under the lock went in with the next one.
    const Reply last = Serve(rig, Issue("COPY-LAST", "1").Xml());
    EXPECT_EQ(CardNoOf(last), lockedNumber);
    const std::string locked = std::to_string(lockedNumber);
    EXPECT_EQ(CardNumbersStored(rig.home), (std::vector<std::string>{locked, locked, locked}));
    EXPECT_FALSE(std::filesystem::exists(rig.home.Path(kSpool)));
    EXPECT_GT(number, 0);
}

// The same on the shared PostgreSQL store: with its server away a copy is
// not written; a copy for a room that has no row yet follows the card rules
// (the room gets the copy's start time).
TEST(CardTruth, CopyOnPostgreSqlWhileItsServerIsAwayIsNotWritten)
{
    PgCluster pg;
    const std::string database = pg.CreateDatabase();
    LockgateConfig config;
    config.useNativeDoorlockDb = true;
    config.saveDoorlockRecord = true;
    config.recordBackend = "postgresql";
    config.recordConnection = pg.LockgateConnection(database);
    E2eRig rig(config);
    IssueRequest newRoom = Issue("FIRST-COPY", "1");
    newRoom.room = "9";
    const Reply first = Serve(rig, newRoom.Xml());
    EXPECT_EQ(first.bytes, DoorResponse("200", "发卡成功", CardNoOf(first)));
    const auto rooms = pg.Query(database, "select RoomNo from T_Room");
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].at("roomno"), "129");

    pg.Stop();
    MakeCard(rig.home, rig.CardFile(), kInfoCode, kGuestSector);
    rig.sim->Place(rig.CardFile());
    const std::string blank = ReadFile(rig.CardFile());
    const std::string copy = Issue("AWAY-COPY", "1").Xml();
    const Reply reply = Serve(rig, copy);
    EXPECT_EQ(reply.bytes, DoorResponse("500", "发卡失败", 0));
    EXPECT_EQ(ReadFile(rig.CardFile()), blank);
    const auto log = RequestLog(rig.home, copy);
    EXPECT_TRUE(Has(log, "Connection refused")) << ::testing::PrintToString(log);
    EXPECT_TRUE(Has(log, "发卡失败：the room table could not be read"));
    pg.Start();
    EXPECT_EQ(pg.Query(database, "select * from T_IssueCardRecord").size(), 1u);
}

namespace {

// A tmpfs mounted on a home folder for the time of a test: a disk that can
// be filled or made read-only without touching the machine's own.
class TmpfsMount {
public:
    TmpfsMount(const std::string& dir, const std::string& options) : dir_(dir), options_(options)
    {
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            why_ = std::string("mounting a tmpfs is not permitted here: ") + std::strerror(errno);
    }
    ~TmpfsMount()
    {
        if (why_.empty())
            umount2(dir_.c_str(), MNT_DETACH);
    }
    const std::string& WhyNot() const { return why_; }
    void ReadOnly(bool readOnly)
    {
        ASSERT_EQ(
            mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), options_.c_str()),
            0)
            << std::strerror(errno);
    }

private:
    std::string dir_, options_, why_;
};

// Fills the file system of dir to its last byte; answers the filler's path.
std::string FillUp(const std::string& dir)
{
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(65536, 'f');
    for (std::size_t size = block.size(); fd >= 0 && size > 0; size /= 2)
        while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    if (fd >= 0)
        close(fd);
    return filler;
}

// lockgate on a home of its own (a tmpfs) with its standard error and the
// simulator kept in another folder, so that both work while the home is full.
struct TmpfsRig {
    explicit TmpfsRig(const LockgateConfig& config, bool readOnlyFromStart = false)
        : disk(home.Dir().string(), "size=3m,mode=0755")
    {
        if (!disk.WhyNot().empty())
            return;
        MakeCard(elsewhere, elsewhere.Path("card.mfd"), kInfoCode, kGuestSector);
        sim = std::make_unique<EncoderSim>(elsewhere, elsewhere.Path("card.mfd"));
        port = FreePort();
        LockgateServer::WriteOptions(home, config, sim->Link(), port);
        if (RunToEnd(LockgateProgram(), {"--create-database", "--home", home.Dir().string()}, elsewhere) != 0)
            throw std::runtime_error("--create-database failed: " + ReadFile(elsewhere.Path("tools.stderr")));
        if (readOnlyFromStart)
            disk.ReadOnly(true);
        stderrFile = elsewhere.Path("lockgate.stderr");
        server = std::make_unique<ChildProcess>(
            LockgateProgram(), std::vector<std::string>{"--headless", "--home", home.Dir().string()},
            stderrFile, std::vector<std::string>{"LC_ALL=C.UTF-8"});
        if (!server->WaitForLine([](const auto& l) { return l.rfind("lockgate: listening on port", 0) == 0; },
                                 20s))
            throw std::runtime_error("lockgate did not start: " + ReadFile(stderrFile));
    }
    ~TmpfsRig()
    {
        if (server) {
            const int status = server->Stop(10s);
            if (DescribeStatus(status) != "exited with 0")
                ADD_FAILURE() << "lockgate " << DescribeStatus(status) << ": " << ReadFile(stderrFile);
        }
        server.reset();
        sim.reset();
    }
    // One request; the answer once the server has written it.
    Reply Send(const std::string& request) const { return Exchange(port, request, 15s); }
    std::string Errors() const { return ReadFile(stderrFile); }

    ServerHome elsewhere;
    ServerHome home;
    TmpfsMount disk;
    std::unique_ptr<EncoderSim> sim;
    uint16_t port = 0;
    std::string stderrFile;
    std::unique_ptr<ChildProcess> server;
};

} // namespace

// A card is real once written, so its answer stays "200" (or the "500" of a
// room update that failed, with its number); its issue record, which the
// store refuses, waits in the spool file, or in memory where even that file
// cannot be written, is reported on standard error and in the log, and goes
// into the store, oldest first, once the store takes records again.
TEST(CardTruth, RecordTheStoreRefusesIsKeptReportedAndWrittenLater)
{
    struct Case {
        const char* name;
        bool native;   // UseNativeDoorlockDb: the room update fails too
        bool tmpfs;    // the home on a disk of its own
        bool readOnly; // that disk read-only from the start
        std::function<std::string(TmpfsRig*, E2eRig*)> breakStore; // answers a path to remove afterwards
        std::function<void(TmpfsRig*, E2eRig*, const std::string&)> repairStore;
        // Whether the spool file can be written meanwhile; on a full disk that
        // depends on what the database's failed commit gave back.
        enum { Yes, No, Either } spoolOnDisk;
        bool newDatabase; // the store is repaired with a new, empty database
        // The refused record is larger than the room the write-ahead log has
        // already: a small commit on a full disk goes into the log's own
        // blocks, written again from its start, and succeeds.
        bool largeRecord = false;
    };
    const auto deleteDatabase = [](TmpfsRig*, E2eRig* rig) {
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(rig->home.Path("Client.db") + suffix);
        return std::string();
    };
    const auto createDatabase = [](TmpfsRig*, E2eRig* rig, const std::string&) {
        ASSERT_EQ(
            RunToEnd(LockgateProgram(), {"--create-database", "--home", rig->home.Dir().string()}, rig->home),
            0);
    };
    const Case cases[] = {
        {"Client.db deleted", false, false, false, deleteDatabase, createDatabase, Case::Yes, true},
        {"Client.db deleted, room table in use", true, false, false, deleteDatabase, createDatabase,
         Case::Yes, true},
        {"full disk", false, true, false, [](TmpfsRig* t, E2eRig*) { return FillUp(t->home.Dir().string()); },
         [](TmpfsRig*, E2eRig*, const std::string& filler) { std::filesystem::remove(filler); }, Case::Either,
         false, true},
        {"read-only folder", false, true, true, [](TmpfsRig*, E2eRig*) { return std::string(); },
         [](TmpfsRig* t, E2eRig*, const std::string&) { t->disk.ReadOnly(false); }, Case::No, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockgateConfig config;
        config.saveDoorlockRecord = true;
        config.useNativeDoorlockDb = c.native;
        std::unique_ptr<TmpfsRig> tmpfs;
        std::unique_ptr<E2eRig> rig;
        if (c.tmpfs) {
            tmpfs = std::make_unique<TmpfsRig>(config, c.readOnly);
            if (!tmpfs->disk.WhyNot().empty())
                GTEST_SKIP() << tmpfs->disk.WhyNot();
        } else {
            rig = std::make_unique<E2eRig>(config);
        }
        const ServerHome& home = tmpfs ? tmpfs->home : rig->home;
        auto send = [&](const std::string& xml) { return tmpfs ? tmpfs->Send(xml) : Serve(*rig, xml); };
        auto errors = [&] { return tmpfs ? tmpfs->Errors() : ReadFile(home.Path("lockgate.stderr")); };
        const std::string spool = home.Path(kSpool);

        std::vector<std::string> expected;
        if (!c.readOnly) {
            const Reply before = send(Issue("BEFORE").Xml());
            ASSERT_NE(before.bytes.find("<ResultCode>200</ResultCode>"), std::string::npos) << before.bytes;
            if (!c.newDatabase)
                expected.push_back(std::to_string(CardNoOf(before)));
        }
        const std::string undo = c.breakStore(tmpfs.get(), rig.get());
        IssueRequest refusedIssue = Issue("REFUSED");
        if (c.largeRecord)
            refusedIssue.guestName = std::string(12000, 'G');
        const Reply refused = send(refusedIssue.Xml());
        const int64_t refusedNo = CardNoOf(refused);
        // The card is on the encoder: its number is answered.
        EXPECT_EQ(refused.bytes,
                  DoorResponse(c.native ? "500" : "200", c.native ? "发卡失败" : "发卡成功", refusedNo));
        EXPECT_GT(refusedNo, 0);
        expected.push_back(std::to_string(refusedNo));
        const std::string report =
            "The record store refused the issue record of card " + std::to_string(refusedNo);
        EXPECT_NE(errors().find("lockgate: " + report), std::string::npos) << errors();
        const bool onDisk =
            c.spoolOnDisk == Case::Yes || (c.spoolOnDisk == Case::Either && std::filesystem::exists(spool));
        if (onDisk) {
            const auto lines = SpoolLines(spool);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("\tREFUSED\t" + std::to_string(refusedNo) + "\t123\t"), std::string::npos)
                << lines[0];
            EXPECT_NE(errors().find("it is kept in " + spool), std::string::npos) << errors();
        } else {
            EXPECT_NE(errors().find("it is kept in memory only"), std::string::npos) << errors();
        }
        if (c.spoolOnDisk == Case::Yes) {
            EXPECT_TRUE(Has(RequestLog(home, Issue("REFUSED").Xml()), report + " for room 123"));
            EXPECT_FALSE(std::filesystem::exists(home.Path("Client.db"))) << "the store made a new database";
        }

        c.repairStore(tmpfs.get(), rig.get(), undo);
        const Reply after = send(Issue("AFTER").Xml());
        EXPECT_EQ(after.bytes, DoorResponse("200", "发卡成功", CardNoOf(after)));
        expected.push_back(std::to_string(CardNoOf(after)));
        std::vector<std::string> stored;
        for (const Row& row : QueryRows(home.Path("Client.db"),
                                        "select RegisterId, CardNo from T_IssueCardRecord order by Id"))
            stored.push_back(row.at("CardNo").text);
        EXPECT_EQ(stored, expected);
        EXPECT_FALSE(std::filesystem::exists(spool));
        EXPECT_TRUE(Has(home.LogTexts(), "issue records that waited in"));
    }
}

namespace {

// How often part occurs in text.
std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A home with its Client.db made before anything is put beside it: creating
// the database reads the spool as every run of lockgate does.
void PrepareHome(const ServerHome& home, const LockgateConfig& config, const std::string& link)
{
    LockgateServer::WriteOptions(home, config, link, 0);
    ASSERT_EQ(RunToEnd(LockgateProgram(), {"--create-database", "--home", home.Dir().string()}, home), 0);
}

std::vector<std::string> RegisterIdsStored(const ServerHome& home)
{
    std::vector<std::string> ids;
    for (const Row& row :
         QueryRows(home.Path("Client.db"), "select RegisterId from T_IssueCardRecord order by Id"))
        ids.push_back(row.at("RegisterId").text);
    return ids;
}

} // namespace

// A spool found at the start with a line that is no record (a card type of
// 1e30, once read as a floating-point number and cast unchecked): its
// records go into the store, the line into IssueRecords.spool.bad, and that
// is said once, on standard error and in the log.
TEST(SpoolTruth, DamagedLineFoundAtTheStartIsSetAsideAndSaidOnce)
{
    ServerHome home;
    MakeCard(home, home.Path("card.mfd"), kInfoCode, kGuestSector);
    EncoderSim sim(home, home.Path("card.mfd"));
    LockgateConfig config;
    config.saveDoorlockRecord = true;
    config.createDatabase = false;
    PrepareHome(home, config, sim.Link());
    const std::string spool = home.Path(kSpool);
    const std::string good =
        "issue1\tPRE\t201612181400123\t123\t1\t42722.5\t42722.5\t42724.5\t0\tGuest\t42722.25";
    const std::string damaged =
        "issue1\tBAD\t201612181400124\t123\t1e30\t42722.5\t42722.5\t42724.5\t0\tGuest\t42722.375";
    WriteFile(spool, good + "\n" + damaged + "\n");
    {
        LockgateServer server(home, config, sim.Link());
        EXPECT_EQ(RegisterIdsStored(home), std::vector<std::string>{"PRE"});
        EXPECT_EQ(ReadFile(spool + ".bad"), damaged + "\n");
        EXPECT_FALSE(std::filesystem::exists(spool));
        const std::string said =
            "1 line of " + spool +
            " (line 2: the card type '1e30' is not a whole number of 32 bits) is no issue "
            "record and is set aside in " +
            spool + ".bad";
        EXPECT_EQ(Occurrences(ReadFile(home.Path("lockgate.stderr")), "lockgate: " + said), 1u)
            << ReadFile(home.Path("lockgate.stderr"));
        const auto texts = home.LogTexts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), said), 1);
    }
    // The next start finds the spool gone and nothing more to say.
    std::filesystem::remove(home.Path("lockgate.stderr"));
    LockgateServer again(home, config, sim.Link());
    EXPECT_EQ(Occurrences(ReadFile(home.Path("lockgate.stderr")), "is no issue record"), 0u);
    EXPECT_EQ(ReadFile(spool + ".bad"), damaged + "\n");
}

// IssueRecords.spool as a link to a file outside the home: lockgate neither
// reads nor appends to nor replaces what it points to, says so once, and
// keeps the records the store refuses in memory until the store takes them.
TEST(SpoolTruth, LinkInThePlaceOfTheSpoolIsNeitherFollowedNorReplaced)
{
    ServerHome home;
    ServerHome elsewhere;
    MakeCard(home, home.Path("card.mfd"), kInfoCode, kGuestSector);
    EncoderSim sim(home, home.Path("card.mfd"));
    LockgateConfig config;
    config.saveDoorlockRecord = true;
    config.createDatabase = false;
    PrepareHome(home, config, sim.Link());
    const std::string spool = home.Path(kSpool);
    const std::string target = elsewhere.Path("authorized_keys");
    const std::string theirs = "ssh-ed25519 AAAA... admin\n";
    WriteFile(target, theirs);
    std::filesystem::create_symlink(target, spool);

    LockgateServer server(home, config, sim.Link());
    const std::string errors = home.Path("lockgate.stderr");
    const std::string refused = spool + " is a symbolic link, which lockgate does not follow";
    EXPECT_EQ(Occurrences(ReadFile(errors), "lockgate: " + refused + ": the spool leaves it as it is"), 1u)
        << ReadFile(errors);
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(home.Path("Client.db") + suffix);
    const auto issue = [&](const std::string& id) {
        const std::size_t done = CountEntries(home.Log().entries, "完成一次操作");
        const Reply reply = Exchange(server.Port(), Issue(id).Xml());
        EXPECT_TRUE(home.WaitForLogCount("完成一次操作", done + 1));
        EXPECT_EQ(reply.bytes, DoorResponse("200", "发卡成功", CardNoOf(reply)));
    };
    issue("REFUSED-1");
    EXPECT_EQ(Occurrences(ReadFile(errors), "it is kept in memory only, as the spool file cannot be written "
                                            "either (" +
                                                refused + ")"),
              1u)
        << ReadFile(errors);
    issue("REFUSED-2"); // joins the one that waits
    EXPECT_TRUE(std::filesystem::is_symlink(spool));
    EXPECT_EQ(ReadFile(target), theirs);

    ASSERT_EQ(RunToEnd(LockgateProgram(), {"--create-database", "--home", home.Dir().string()}, home), 0);
    issue("AFTER");
    EXPECT_EQ(RegisterIdsStored(home), (std::vector<std::string>{"REFUSED-1", "REFUSED-2", "AFTER"}));
    EXPECT_TRUE(std::filesystem::is_symlink(spool));
    EXPECT_EQ(ReadFile(target), theirs);
    EXPECT_EQ(Occurrences(ReadFile(errors), refused + ": the spool leaves it"), 1u);
}

// Requests for an encoder that stays busy (here a silent one: every card
// operation runs into its 3 s time-out) do not queue on: one that has waited
// EncoderWaitSeconds (10 s when the file has none) for the encoder fails
// with a log line that says so. Eight requests at once: without the wait the
// last would answer after 24 s, longer than a hotel system waits.
struct EncoderWaitCase {
    const char* name;
    const char* setting; // EncoderWaitSeconds in the file; empty: none
    int seconds;
};

class EncoderWaitTest : public ::testing::TestWithParam<EncoderWaitCase> {};

TEST_P(EncoderWaitTest, RequestThatWaitedTooLongForTheEncoderFails)
{
    const EncoderWaitCase& c = GetParam();
    LockgateConfig config;
    if (*c.setting)
        config.doorlockOptions = {{"EncoderWaitSeconds", c.setting}};
    E2eRig rig(config, {"--silent"});
    struct Kind {
        std::string request, reply, busyLine;
    };
    const Kind kinds[] = {
        {Issue("WAIT").Xml(), DoorResponse("500", "发卡失败", 0), "发卡失败：the encoder stayed busy"},
        {ReadRequest(), DoorResponse("500", "读卡失败", 0), "读卡失败：the encoder stayed busy"},
        {EraseRequest(), DoorResponse("500", "注销卡失败 ", 0), "注销卡失败：the encoder stayed busy"},
    };
    std::vector<std::future<std::pair<Reply, Clock::duration>>> pending;
    for (int i = 0; i < 8; ++i)
        pending.push_back(std::async(std::launch::async, [&rig, request = kinds[i % 3].request] {
            const auto sent = Clock::now();
            Reply reply = rig.Send(request, 40s);
            return std::pair{reply, Clock::now() - sent};
        }));
    for (int i = 0; i < 8; ++i) {
        const auto [reply, took] = pending[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(reply.bytes, kinds[i % 3].reply) << i;
        // At most the wait and one operation's time-out: within the 20 s a
        // hotel system waits, with a margin for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(c.seconds) + 6s) << i;
    }
    const auto texts = rig.home.LogTexts();
    int busy = 0;
    for (const Kind& kind : kinds)
        busy += static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.rfind(kind.busyLine, 0) == 0;
        }));
    // 24 s of encoder time cannot fit into the wait plus one time-out: with
    // the requests arriving within 5 s of each other, at most six get the
    // encoder.
    EXPECT_GE(busy, 2);
    EXPECT_TRUE(Has(texts, "for " + std::to_string(c.seconds) +
                               ".0 s (EncoderWaitSeconds); the request is not kept waiting"));
}

INSTANTIATE_TEST_SUITE_P(CardTruth, EncoderWaitTest,
                         ::testing::Values(EncoderWaitCase{"Set", "4", 4},
                                           EncoderWaitCase{"Default", "", 10}),
                         [](const auto& p) { return std::string(p.param.name); });

// DelayMinutes and DelayMinutes2 outside -4320..4320 (three days either
// way) are read as 0 with a warning in the log, and lockgate --check names
// them; a value inside is applied as the card rules say.
TEST(CardTruth, DelaysOutsideTheirRangeFallBackToZeroWithAWarning)
{
    struct Case {
        int delay, delay2;
        int startShift, endShift; // the minutes the card's start and end move by
        std::vector<std::string> warned;
    };
    constexpr int kThreeDays = 3 * 24 * 60;
    const Case cases[] = {
        {2147483647, 0, 0, 0, {"DelayMinutes=2147483647"}},
        {INT32_MIN, INT32_MIN, 0, 0, {"DelayMinutes=-2147483648", "DelayMinutes2=-2147483648"}},
        {4321, -4321, 0, 0, {"DelayMinutes=4321", "DelayMinutes2=-4321"}},
        // In range: three days earlier, three days later.
        {4320, 4320, -kThreeDays, kThreeDays, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay) + " " + std::to_string(c.delay2));
        LockgateConfig config;
        config.delayMinutes = c.delay;
        config.delayMinutes2 = c.delay2;
        E2eRig rig(config);
        const Reply reply = Serve(rig, Issue("DELAY").Xml());
        EXPECT_EQ(reply.bytes.find("<ResultCode>200</ResultCode>") != std::string::npos, true) << reply.bytes;
        PackedStay card;
        card.start = TheStay().checkIn + std::chrono::minutes(c.startShift);
        card.end = TheStay().checkOut + std::chrono::minutes(c.endShift);
        const std::string packed = GuestBlockHex(card, 1);
        const std::string block1 = BlockHex(rig.CardFile(), kGuestSector, 1);
        // Bytes 0 to 2: start day/month, hour/minute, minute; 3 to 6: end
        // year, day/month, hour/minute, minute.
        EXPECT_EQ(block1.substr(0, 8), packed.substr(0, 8)) << block1;
        EXPECT_EQ(block1.substr(9, 11), packed.substr(9, 11)) << block1;
        const auto texts = rig.home.LogTexts();
        for (const std::string& key : c.warned) {
            EXPECT_TRUE(Has(texts, key + " in [DoorlockOption]")) << key;
            EXPECT_TRUE(Has(texts, "is outside -4320..4320; 0 is used instead")) << key;
        }
        if (c.warned.empty()) {
            EXPECT_FALSE(Has(texts, "is outside -4320..4320"));
        }
        std::vector<std::string> check;
        RunToEnd(LockgateProgram(), {"--check", "--home", rig.home.Dir().string()}, rig.home, &check);
        for (const std::string& key : c.warned)
            EXPECT_TRUE(Has(check, key.substr(0, key.find('=')) + "=" + key.substr(key.find('=') + 1) +
                                       " lies outside -4320..4320"))
                << ::testing::PrintToString(check);
    }
}
