#pragma once
// The issued-card record store: T_Room keeps the start time of each room's
// current card, so that a copy can be given the same start time and number;
// T_IssueCardRecord receives one row per card issued when the settings ask
// for it. It lives in SQLite (Client.db beside Option.ini, the default) or,
// for a hotel whose front desks share one room table, in a PostgreSQL
// database ([RecordStore] in Option.ini). Both run the same bound-parameter
// statements; date-times are kept as double day counts (the value of
// TDateTime), which keeps them to the last bit.
//
// Every operation runs alone, from its first statement to its last. An error
// inside one is written to the log with its text alone and answered with the
// failure value (false, or a zero date-time). A connection that fails is
// dropped and the next operation opens a new one, so the store comes back
// by itself when the database does.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DateTimeUnit.h"
#include "IssueRecordSpoolUnit.h"
#include "RecordStoreSettingsUnit.h"

namespace soci {
class session;
}

class TDoorlockRecordManager {
public:
    // SQLite in databasePath. busyTimeoutSeconds: how long a statement waits
    // for a lock held by another connection before it fails.
    explicit TDoorlockRecordManager(std::string databasePath, int busyTimeoutSeconds = 2);
    explicit TDoorlockRecordManager(TRecordStoreSettings settings);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Connects to the existing store; never creates it (a missing SQLite
    // file stays missing). Throws ELockgateError with the reason; each later
    // operation then tries again and fails with a logged error meanwhile.
    void Open();
    // Creates the SQLite file, when missing, with the schema. Throws ELockgateError.
    static void CreateDatabase(const std::string& path);

    struct TSchemaState {
        bool Created = false; // false: the schema was there already and nothing changed
        int Version = 0;
    };
    static constexpr int SchemaVersion = 1;
    // Creates the schema in the configured store (the SQLite file too) unless
    // it has one. Throws ELockgateError.
    TSchemaState CreateSchema();

    // The backend and where it is ("sqlite3 /srv/lockgate/Client.db").
    std::string Description() const;
    // Empty when the store answers a query of its room table now; else why not.
    std::string Ping();

    // The room's LastCheckInTime, or 0 when there is no row, no value or an
    // error. *readFailed, when given, tells an error (the table could not be
    // read) from a room that has no time.
    TDateTime GetLastCheckInTime(const std::string& roomNo, bool* readFailed = nullptr);
    // Sets the room's LastCheckInTime, adding the room when it has no row.
    bool UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime);
    // Adds a T_Room row and logs "新建房间<roomNo>".
    bool InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    // Adds a T_IssueCardRecord row. A record the store refuses (or loses
    // with its transaction's commit) is not lost: it is kept in the spool
    // file (Settings.SpoolFile), reported on standard error and in the log,
    // and written into the store, oldest first, at its next successful write
    // or opening. True when the row is in the store (or in the transaction).
    bool InsertIssueRecord(const std::string& registerId, const std::string& cardNo,
                           const std::string& roomNo, int32_t cardType, TDateTime lastCheckInTime,
                           TDateTime checkInTime, TDateTime checkOutTime, bool isCopy,
                           const std::string& guestName, TDateTime opratingTime);
    // Writes the records that wait in the spool into the store, in one
    // transaction; true when none waits any more.
    bool WriteSpooledRecords();
    bool HasWaitingRecords() const;

    // The store steps of one card issue as one database transaction. While it
    // exists, the operations above called on its thread run inside it. Given
    // a room, it also keeps the room for itself until it ends: a second
    // transaction for the same room waits, in this process and (on
    // PostgreSQL, through a lock of the transaction) in every lockgate on the
    // same database, while other rooms are not held up. A lockgate that dies
    // holding a room lets go of it with its connection. On SQLite the
    // transaction begins at its first write (reads before it see the last
    // commit), so that it holds the database's one writer's lock only then.
    // Not nested: one transaction per thread and store.
    class RoomTransaction {
    public:
        RoomTransaction(TDoorlockRecordManager& store, std::string roomNo);
        // For an issue record alone: no room is kept.
        explicit RoomTransaction(TDoorlockRecordManager& store);
        // Commits what Commit has not, unless an error is on its way out:
        // then what the transaction did is rolled back.
        ~RoomTransaction();
        RoomTransaction(const RoomTransaction&) = delete;
        RoomTransaction& operator=(const RoomTransaction&) = delete;

        // Makes the transaction's changes durable. False when they were not
        // (the error logged): what its operations answered yes is then lost.
        bool Commit();

    private:
        friend class TDoorlockRecordManager;
        void Enter();
        // Begins on a connection of its own; on PostgreSQL with the room's lock.
        void Begin();

        TDoorlockRecordManager& store_;
        std::string roomNo_;
        bool holdsRoom_ = false;
        std::unique_ptr<soci::session> sql_;
        std::string error_;                 // why the transaction could not begin
        std::vector<TIssueRecord> records_; // issue records written in it
        bool done_ = false;
        int unwinding_ = 0; // exceptions in flight at construction
        RoomTransaction* outer_ = nullptr;
    };

    // SQLite: waits until the write-ahead log has been copied into the
    // database file as far as the commits so far asked for.
    void WaitForCheckpoints();

    // Runs work on a connection of its own inside one transaction, committed
    // when work returns; errors propagate as ELockgateError (and nothing is
    // changed). For whole-store jobs such as an import.
    void RunInTransaction(const std::function<void(soci::session&)>& work);

    const std::string DbFileName;
    const TRecordStoreSettings Settings;

private:
    static RoomTransaction* OpenTransactionOf(TDoorlockRecordManager& store);
    static void InsertIssueRecordOn(soci::session& sql, const TIssueRecord& record);
    // Keeps refused records in the spool and reports each loudly.
    void KeepRefused(const std::vector<TIssueRecord>& records, const std::string& reason);
    static void ReportLoudly(const std::string& text);
    bool InsertRoomOn(soci::session& sql, const std::string& roomNo, TDateTime lastCheckInTime);
    // Runs work on the open transaction of this thread (begun now for a
    // write when it has not begun yet), or on a connection lent for the one
    // operation. An error propagates; a connection it broke is dropped.
    void WithSession(const std::function<void(soci::session&)>& work, bool writes = false);

    // Which file a SQLite connection has open: device and inode (0, 0: none).
    struct TFileId {
        uint64_t Device = 0, Inode = 0;
        bool operator==(const TFileId&) const = default;
    };
    static TFileId FileIdOf(const std::string& path);
    TFileId connectedFileSnapshot();

    std::unique_ptr<soci::session> Connect();
    // A connection from the idle ones, or a new one; fresh: always a new one.
    std::unique_ptr<soci::session> Acquire(bool fresh = false);
    // broken: the connection failed; it and the idle ones are closed.
    void Release(std::unique_ptr<soci::session> sql, bool broken);

    std::mutex poolMutex_;
    std::condition_variable sessionFreed_;
    std::vector<std::unique_ptr<soci::session>> idle_;
    int sessions_ = 0; // idle and lent
    int maxSessions_;
    TFileId connectedFile_; // the file of the SQLite connections

    std::unique_ptr<TIssueRecordSpool> spool_;
    std::mutex drainMutex_;

    // SQLite: copies the write-ahead log into the database file after the
    // commits, away from the requests; made at the first write.
    class TCheckpointer;
    // After a commit that wrote.
    void Written();
    std::mutex checkpointerMutex_;
    std::unique_ptr<TCheckpointer> checkpointer_;

    std::mutex roomsMutex_;
    std::condition_variable roomReleased_;
    std::set<std::string> busyRooms_;
};

// The process-wide store; created and destroyed by start-up code only.
extern TDoorlockRecordManager* DoorlockRecords;
