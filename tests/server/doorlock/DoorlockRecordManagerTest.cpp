// The record store on a real SQLite file, and on a private PostgreSQL server
// where what only a server does (a connection ended between statements) is
// needed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "DoorlockRecordManagerUnit.h"
#include "DoorlockTestSupport.h"
#include "LockgateErrorUnit.h"
#include "PgCluster.h"
#include "RecordStoreSettingsUnit.h"

namespace {

class RecordStoreTest : public ::testing::Test {
protected:
    DoorlockGlobals globals;
    std::string dbPath = globals.folder.File("Client.db");
};

class OpenStoreTest : public RecordStoreTest {
protected:
    void SetUp() override
    {
        TDoorlockRecordManager::CreateDatabase(dbPath);
        store.Open();
    }
    TDoorlockRecordManager store{dbPath, 1, globals.logFile.get()};
};

TEST_F(RecordStoreTest, MissingFileIsNotCreatedAndEveryOperationFailsWithALoggedError)
{
    TDoorlockRecordManager store(dbPath, 1, globals.logFile.get());
    try {
        store.Open();
        FAIL() << "Open succeeded without a database";
    } catch (const ELockgateError& e) {
        EXPECT_NE(std::string(e.what()).find(dbPath), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dbPath));

    EXPECT_EQ(store.GetLastCheckInTime("101").Value, 0.0);
    EXPECT_FALSE(store.UpdateLastCheckInTime("101", At(2013, 5, 6, 15, 30)));
    EXPECT_FALSE(store.InsertRoom("101", At(2013, 5, 6, 15, 30)));
    EXPECT_FALSE(store.InsertIssueRecord("R1", "0", "101", 1, At(2013, 5, 6, 15, 30), At(2013, 5, 6, 15, 30),
                                         At(2013, 5, 7, 12, 0), false, "Guest", Now()));
    std::vector<std::string> entries = globals.LogEntries();
    ASSERT_EQ(entries.size(), 5u);
    // The refused issue record waits in the spool, and says so.
    EXPECT_EQ(entries[4].rfind("The record store refused the issue record of card 0 for room 101", 0), 0u)
        << entries[4];
    EXPECT_NE(entries[4].find(globals.folder.File("IssueRecords.spool")), std::string::npos) << entries[4];
    EXPECT_TRUE(store.HasWaitingRecords());
    entries.pop_back();
    for (const std::string& entry : entries) {
        EXPECT_FALSE(entry.empty());
        EXPECT_EQ(entry.find("新建房间"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dbPath));
}

// Records refused while the database was missing wait in the spool file
// across a restart; the next store to open the database writes them, in
// their order, and removes the file.
TEST_F(RecordStoreTest, RecordsKeptWhileTheDatabaseWasMissingGoInWhenTheNextStoreOpens)
{
    const std::string spool = globals.folder.File("IssueRecords.spool");
    {
        TDoorlockRecordManager missing(dbPath, 1, globals.logFile.get());
        for (const char* id : {"R1", "R2"})
            EXPECT_FALSE(missing.InsertIssueRecord(id, "201305061530000101", "000101", 1,
                                                   At(2013, 5, 6, 15, 30), At(2013, 5, 6, 15, 0),
                                                   At(2013, 5, 8, 12, 0), false, "Guest", Now()));
        EXPECT_TRUE(missing.HasWaitingRecords());
    }
    ASSERT_TRUE(std::filesystem::exists(spool));
    TDoorlockRecordManager::CreateDatabase(dbPath);
    TDoorlockRecordManager store(dbPath, 1, globals.logFile.get());
    store.Open();
    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].RegisterId, "R1");
    EXPECT_EQ(rows[1].RegisterId, "R2");
    EXPECT_EQ(rows[1].CheckOutTime, At(2013, 5, 8, 12, 0).Value);
    EXPECT_FALSE(store.HasWaitingRecords());
    EXPECT_FALSE(std::filesystem::exists(spool));
    // A second opening finds nothing left to write.
    TDoorlockRecordManager again(dbPath, 1, globals.logFile.get());
    again.Open();
    EXPECT_EQ(IssueRowsInFile(dbPath).size(), 2u);
}

// A stop after the store's commit and before the spool was rewritten leaves
// records in both: the replay writes such a record once. What tells two
// records apart is their operating time, so two records alike in all else
// are both written.
TEST_F(RecordStoreTest, ReplayWritesARecordTheStoreHoldsAlreadyOnceAndKeepsRecordsApartByTheirTime)
{
    const auto record = [](const char* registerId, int second) {
        return TIssueRecord{registerId,
                            "201305061530000101",
                            "000101",
                            1,
                            At(2013, 5, 6, 15, 30),
                            At(2013, 5, 6, 15, 0),
                            At(2013, 5, 8, 12, 0),
                            false,
                            "Guest",
                            At(2013, 5, 6, 15, 31, second)};
    };
    const TIssueRecord committed = record("R1", 7);
    const TIssueRecord first = record("R2", 8), second = record("R2", 9);
    TDoorlockRecordManager::CreateDatabase(dbPath);
    {
        TDoorlockRecordManager store(dbPath, 1);
        store.Open();
        ASSERT_TRUE(store.InsertIssueRecord(committed.RegisterId, committed.CardNo, committed.RoomNo,
                                            committed.CardType, committed.LastCheckInTime,
                                            committed.CheckInTime, committed.CheckOutTime, committed.IsCopy,
                                            committed.GuestName, committed.OpratingTime));
    }
    const std::string spool = globals.folder.File("IssueRecords.spool");
    testsupport::WriteFileBytes(spool, IssueRecordLine(committed) + "\n" + IssueRecordLine(first) + "\n" +
                                           IssueRecordLine(second) + "\n");
    TDoorlockRecordManager store(dbPath, 1);
    store.Open();
    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].RegisterId, "R1");
    EXPECT_EQ(rows[0].OpratingTime, committed.OpratingTime.Value);
    EXPECT_EQ(rows[1].RegisterId, "R2");
    EXPECT_EQ(rows[1].OpratingTime, first.OpratingTime.Value);
    EXPECT_EQ(rows[2].RegisterId, "R2");
    EXPECT_EQ(rows[2].OpratingTime, second.OpratingTime.Value);
    EXPECT_FALSE(store.HasWaitingRecords());
    EXPECT_FALSE(std::filesystem::exists(spool));
}

TEST_F(RecordStoreTest, CreateDatabaseFailsForAFolderThatDoesNotExist)
{
    EXPECT_THROW(TDoorlockRecordManager::CreateDatabase(globals.folder.File("none/Client.db")),
                 ELockgateError);
}

TEST_F(RecordStoreTest, PathWithBlanksWorks)
{
    std::filesystem::create_directory(globals.folder.File("front desk"));
    const std::string path = globals.folder.File("front desk/Client.db");
    TDoorlockRecordManager::CreateDatabase(path);
    TDoorlockRecordManager store(path, 1, globals.logFile.get());
    store.Open();
    EXPECT_TRUE(store.InsertRoom("101", At(2013, 5, 6, 15, 30)));
    EXPECT_TRUE(RoomTimeInFile(path, "101").has_value());
}

TEST_F(OpenStoreTest, UpdateAddsAMissingRoomOnceAndThenChangesIt)
{
    const TDateTime first = At(2013, 5, 6, 15, 30, 59, 123);
    const TDateTime second = At(2013, 5, 9, 8, 1, 2, 999);
    EXPECT_EQ(store.GetLastCheckInTime("00101").Value, 0.0);

    EXPECT_TRUE(store.UpdateLastCheckInTime("00101", first));
    EXPECT_EQ(store.GetLastCheckInTime("00101").Value, first.Value);
    EXPECT_TRUE(store.UpdateLastCheckInTime("00101", second));
    EXPECT_EQ(store.GetLastCheckInTime("00101").Value, second.Value);

    EXPECT_EQ(RoomTimeInFile(dbPath, "00101"), second.Value);
    EXPECT_EQ(RoomRowCount(dbPath), 1);
    EXPECT_EQ(globals.LogEntries(), std::vector<std::string>{"新建房间00101"});
}

TEST_F(OpenStoreTest, RoomKeysAreWholeTexts)
{
    EXPECT_TRUE(store.InsertRoom("00101", At(2013, 5, 6, 10, 0)));
    EXPECT_TRUE(store.InsertRoom("000101", At(2013, 5, 6, 11, 0)));
    EXPECT_EQ(store.GetLastCheckInTime("00101").Value, At(2013, 5, 6, 10, 0).Value);
    EXPECT_EQ(store.GetLastCheckInTime("000101").Value, At(2013, 5, 6, 11, 0).Value);
    EXPECT_EQ(store.GetLastCheckInTime("0101").Value, 0.0);
}

TEST_F(OpenStoreTest, SecondRowForARoomIsRefusedAndLogged)
{
    EXPECT_TRUE(store.InsertRoom("101", At(2013, 5, 6, 10, 0)));
    EXPECT_FALSE(store.InsertRoom("101", At(2013, 5, 6, 11, 0)));
    const std::vector<std::string> entries = globals.LogEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "新建房间101");
    EXPECT_NE(entries[1].find("UNIQUE"), std::string::npos) << entries[1];
    EXPECT_EQ(RoomTimeInFile(dbPath, "101"), At(2013, 5, 6, 10, 0).Value);
}

TEST_F(OpenStoreTest, RoomWithoutATimeReadsAsZero)
{
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "insert into T_Room(RoomNo) values('101')", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_EQ(store.GetLastCheckInTime("101").Value, 0.0);
    EXPECT_TRUE(globals.LogEntries().empty());
}

TEST_F(OpenStoreTest, IssueRecordKeepsEveryValueAndTextInAnyScript)
{
    const std::string guest = "Анна 王小明 😀 O'Brien\"; drop table T_Room; --";
    const TDateTime last = At(2013, 5, 6, 15, 30, 1, 250);
    const TDateTime checkIn = At(2013, 5, 6, 15, 0);
    const TDateTime checkOut = At(2013, 5, 8, 12, 15);
    const TDateTime operated = At(2013, 5, 6, 15, 31, 7, 5);
    EXPECT_TRUE(store.InsertIssueRecord("REG-7", "201305061530000101", "000101", 1, last, checkIn, checkOut,
                                        true, guest, operated));
    EXPECT_TRUE(store.InsertIssueRecord("", "0", "101", 1, last, checkIn, checkOut, false, "Test", operated));

    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].RegisterId, "REG-7");
    EXPECT_EQ(rows[0].CardNo, "201305061530000101");
    EXPECT_EQ(rows[0].RoomNo, "000101");
    EXPECT_EQ(rows[0].CardType, 1);
    EXPECT_EQ(rows[0].LastCheckInTime, last.Value);
    EXPECT_EQ(rows[0].CheckInTime, checkIn.Value);
    EXPECT_EQ(rows[0].CheckOutTime, checkOut.Value);
    EXPECT_EQ(rows[0].IsCopy, 1);
    EXPECT_EQ(rows[0].GuestName, guest);
    EXPECT_EQ(rows[0].OpratingTime, operated.Value);
    EXPECT_EQ(rows[1].RegisterId, "");
    EXPECT_EQ(rows[1].IsCopy, 0);
    EXPECT_EQ(rows[1].GuestName, "Test");
    EXPECT_EQ(RoomRowCount(dbPath), 0);
    EXPECT_TRUE(globals.LogEntries().empty());
}

// Another program holding the database's writer's lock: every write gives
// up after the busy time-out with a logged error, while reads go on seeing
// the last commit (the database keeps a write-ahead log).
TEST_F(OpenStoreTest, LockedDatabaseFailsWithALoggedErrorInsteadOfWaiting)
{
    ASSERT_TRUE(store.InsertRoom("101", At(2013, 5, 6, 10, 0)));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive; update T_Room set LastCheckInTime=1", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);

    EXPECT_EQ(store.GetLastCheckInTime("101").Value, At(2013, 5, 6, 10, 0).Value);
    EXPECT_FALSE(store.UpdateLastCheckInTime("101", At(2013, 5, 7, 10, 0)));
    EXPECT_FALSE(store.InsertIssueRecord("R", "0", "101", 1, Now(), Now(), Now(), false, "G", Now()));
    {
        // Inside a transaction as well: the write fails, nothing is committed.
        TDoorlockRecordManager::RoomTransaction held(store, "101");
        EXPECT_FALSE(held.UpdateLastCheckInTime(At(2013, 5, 8, 10, 0)));
        EXPECT_TRUE(held.Commit());
    }

    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    const std::vector<std::string> entries = globals.LogEntries();
    ASSERT_GE(entries.size(), 5u);
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_NE(entries[i].find("locked"), std::string::npos) << entries[i];
    // The refused issue record waits, reported as such.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) {
                                return e.rfind("The record store refused the issue record of card 0", 0) == 0;
                            }),
              1);
    EXPECT_TRUE(store.HasWaitingRecords());
    // Once the lock is gone the store works again, and the waiting record
    // goes in before the next one.
    EXPECT_TRUE(store.UpdateLastCheckInTime("101", At(2013, 5, 9, 10, 0)));
    EXPECT_EQ(store.GetLastCheckInTime("101").Value, At(2013, 5, 9, 10, 0).Value);
    EXPECT_TRUE(store.InsertIssueRecord("R2", "7", "101", 1, Now(), Now(), Now(), false, "G", Now()));
    const std::vector<IssueRow> rows = IssueRowsInFile(dbPath);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].RegisterId, "R");
    EXPECT_EQ(rows[1].RegisterId, "R2");
    EXPECT_FALSE(store.HasWaitingRecords());
    EXPECT_FALSE(std::filesystem::exists(globals.folder.File("IssueRecords.spool")));
}

// What one card issue does with the room table: read the time, add the room
// when it is new. Held in a RoomTransaction, simultaneous issues for one
// room find it new exactly once.
TEST_F(OpenStoreTest, RoomTransactionLetsOneOfManyFindTheRoomNew)
{
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::future<double>> times;
    for (int i = 0; i < kThreads; ++i) {
        times.push_back(std::async(std::launch::async, [&, i] {
            start.arrive_and_wait();
            TDoorlockRecordManager::RoomTransaction held(store, "101");
            TDateTime time = held.GetLastCheckInTime();
            if (time.Value == 0.0) {
                time = At(2013, 5, 6, 10, i);
                held.InsertRoom(time);
            }
            return time.Value;
        }));
    }
    std::vector<double> seen;
    for (auto& time : times)
        seen.push_back(time.get());
    for (double time : seen)
        EXPECT_EQ(time, seen.front());
    EXPECT_EQ(globals.LogEntries(), std::vector<std::string>{"新建房间101"});
    EXPECT_EQ(RoomTimeInFile(dbPath, "101"), seen.front());
}

TEST_F(OpenStoreTest, RoomTransactionKeepsOneHolderPerRoom)
{
    constexpr int kThreads = 4;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::latch start(kThreads);
    std::vector<std::future<void>> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            for (int n = 0; n < 50; ++n) {
                TDoorlockRecordManager::RoomTransaction held(store, "101");
                if (++inside > 1)
                    overlapped = true;
                held.GetLastCheckInTime();
                --inside;
            }
        }));
    }
    for (auto& worker : workers)
        worker.get();
    EXPECT_FALSE(overlapped);
}

TEST_F(OpenStoreTest, RoomTransactionDoesNotHoldUpOtherRooms)
{
    TDoorlockRecordManager::RoomTransaction held(store, "101");
    auto other = std::async(std::launch::async, [&] {
        TDoorlockRecordManager::RoomTransaction mine(store, "102");
        return mine.InsertRoom(At(2013, 5, 6, 10, 0));
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(other.get());
}

// Issues come at the pace of card writes. The write-ahead log is copied into
// the database between them, every few issues, so that the commits write the
// log again from its start instead of growing it (a growing file costs its
// sync more); no record is lost on the way.
TEST_F(OpenStoreTest, WriteAheadLogStopsGrowingAfterItsFirstIssues)
{
    const int issues = 100;
    std::uintmax_t largest = 0;
    for (int i = 0; i < issues; ++i) {
        TDoorlockRecordManager::RoomTransaction issue(store, "101");
        issue.UpdateLastCheckInTime(At(2013, 5, 6, 10, i % 60));
        issue.InsertIssueRecord({"R" + std::to_string(i), std::to_string(i), "101", 1, At(2013, 5, 6, 10, 0),
                                 At(2013, 5, 6, 10, 0), At(2013, 5, 7, 12, 0), false, "Guest", Now()});
        ASSERT_TRUE(issue.Commit());
        // The card write of the next issue takes longer than a checkpoint;
        // here the test waits for it instead.
        store.WaitForCheckpoints();
        largest = std::max(largest, std::filesystem::file_size(dbPath + "-wal"));
    }
    // Appended, the log would hold four pages of every issue, 1.6 MB by
    // now; written again from its start, those of 16 issues, some 260 KB.
    EXPECT_LT(largest, 500u * 1024u) << "the write-ahead log grew to " << largest << " bytes";

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*) from T_IssueCardRecord", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), issues);
    sqlite3_finalize(count);
    sqlite3_close(db);
}

// The server ends the store's connection after the issue's statements and
// before its commit: the transaction is gone, its issue record with it. The
// record must not be: it waits in the spool as any refused record does and
// goes into the store once, at the next write, while the room keeps the
// time it had before the transaction.
TEST(RecordStorePostgreSql, RecordOfAFailedCommitWaitsAndGoesInOnce)
{
    DoorlockGlobals globals;
    e2e::PgCluster& pg = e2e::SharedPgCluster();
    const std::string database = pg.CreateDatabase();
    TRecordStoreSettings settings;
    settings.Backend = TRecordBackend::PostgreSql;
    settings.Configured = pg.LockgateConnection(database);
    settings.Connection = PostgreSqlConnection(settings.Configured);
    settings.SpoolFile = SpoolFileIn(globals.folder.Path());
    TDoorlockRecordManager store(settings, globals.logFile.get());
    store.CreateSchema();
    ASSERT_TRUE(store.InsertRoom("101", At(2013, 5, 6, 10, 0)));

    const TIssueRecord record{"R1",
                              "201305071000000101",
                              "101",
                              1,
                              At(2013, 5, 7, 10, 0),
                              At(2013, 5, 7, 9, 0),
                              At(2013, 5, 9, 12, 0),
                              false,
                              "Guest",
                              At(2013, 5, 7, 10, 0, 7)};
    {
        TDoorlockRecordManager::RoomTransaction issue(store, "101");
        ASSERT_EQ(issue.State(), TDoorlockRecordManager::RoomTransaction::TState::Open) << issue.Error();
        ASSERT_TRUE(issue.UpdateLastCheckInTime(record.LastCheckInTime));
        ASSERT_TRUE(issue.InsertIssueRecord(record));
        pg.Exec(database, "select pg_terminate_backend(pid, 10000) from pg_stat_activity where usename = "
                          "'lockgate' and datname = '" +
                              database + "'");
        EXPECT_FALSE(issue.Commit());
    }
    const auto rooms = pg.Query(database, "select LastCheckInTime from T_Room where RoomNo = '101'");
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(std::stod(rooms[0].at("lastcheckintime").value_or("0")), At(2013, 5, 6, 10, 0).Value);
    EXPECT_TRUE(pg.Query(database, "select * from T_IssueCardRecord").empty());
    ASSERT_TRUE(store.HasWaitingRecords());
    EXPECT_NE(testsupport::ReadFileBytes(settings.SpoolFile).find(IssueRecordLine(record)),
              std::string::npos);

    ASSERT_TRUE(store.WriteSpooledRecords());
    const auto rows = pg.Query(database, "select RegisterId, CardNo, OpratingTime from T_IssueCardRecord");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("cardno"), record.CardNo);
    EXPECT_EQ(std::stod(rows[0].at("opratingtime").value_or("0")), record.OpratingTime.Value);
    EXPECT_FALSE(store.HasWaitingRecords());
    EXPECT_FALSE(std::filesystem::exists(settings.SpoolFile));
}

} // namespace
