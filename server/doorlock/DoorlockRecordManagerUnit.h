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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DateTimeUnit.h"
#include "IssueRecordSpoolUnit.h"
#include "MutexUnit.h"
#include "RecordStoreSettingsUnit.h"

namespace soci {
class session;
}
class TLogFile;
enum class TLogLevel;

class TDoorlockRecordManager {
public:
    // SQLite in databasePath. busyTimeoutSeconds: how long a statement waits
    // for a lock held by another connection before it fails.
    // log: where the store's errors and new rooms go (none: nowhere).
    explicit TDoorlockRecordManager(std::string databasePath, int busyTimeoutSeconds = 2,
                                    TLogFile* log = nullptr);
    explicit TDoorlockRecordManager(TRecordStoreSettings settings, TLogFile* log = nullptr);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Connects to the existing store; never creates it (a missing SQLite
    // file stays missing), but brings the schema of an older version up to
    // this one. Throws ELockgateError with the reason; each later operation
    // then tries again and fails with a logged error meanwhile.
    void Open();
    // Creates the SQLite file, when missing, with the schema. Throws ELockgateError.
    static void CreateDatabase(const std::string& path);

    struct TSchemaState {
        bool Created = false; // false: the schema was there already and nothing changed
        int Version = 0;
    };
    // 1: T_Room, T_IssueCardRecord; 2: T_RoomKeyRemoval beside them.
    static constexpr int SchemaVersion = 2;
    // Creates the schema in the configured store (the SQLite file too) unless
    // it has one, and brings an older one up to this version. Throws ELockgateError.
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
    // A search of T_IssueCardRecord: the room key containing Room (empty:
    // every room), OpratingTime in [From, To), newest first, Limit rows
    // from Offset on.
    struct TIssueRecordQuery {
        std::string Room;
        TDateTime From{-1e7}, To{1e7};
        std::size_t Offset = 0, Limit = 50;
    };
    struct TIssueRecordRow : TIssueRecord {
        long long Id = 0;
    };
    struct TIssueRecordPage {
        std::vector<TIssueRecordRow> Rows;
        long long Total = 0; // rows that match, on every page
    };
    // Throws ELockgateError when the store cannot be read; each statement
    // has the store's deadline.
    TIssueRecordPage FindIssueRecords(const TIssueRecordQuery& query);

    // Writes the records that wait in the spool into the store, in one
    // transaction; true when none waits any more.
    bool WriteSpooledRecords();
    bool HasWaitingRecords() const;
    // The records that wait in the spool now.
    std::size_t WaitingRecords() const;

    // The store steps of one card issue as one database transaction, whose
    // operations are called on it. Given a room, it also keeps the room for
    // itself until it ends: a second transaction for the same room waits, in
    // this process and (on PostgreSQL, through a lock of the transaction) in
    // every lockgate on the same database, while other rooms are not held up.
    // The wait has a limit: a room not had within it is Busy, and nothing of
    // it may then be read or written. A lockgate that dies holding a room
    // lets go of it with its connection. On SQLite the transaction begins at
    // its first write (reads before it see the last commit), so that it
    // holds the database's one writer's lock only then.
    class RoomTransaction {
    public:
        enum class TState {
            Open,  // the room is held (or no room was asked for)
            Busy,  // another request held the room for the whole wait
            Failed // the store could not begin it; Error() says why
        };
        static constexpr std::chrono::milliseconds NoLimit = std::chrono::milliseconds::max();

        RoomTransaction(TDoorlockRecordManager& store, std::string roomNo,
                        std::chrono::milliseconds wait = NoLimit);
        // For issue records alone: no room is kept.
        explicit RoomTransaction(TDoorlockRecordManager& store);
        // Commits what Commit has not, unless an error is on its way out:
        // then what the transaction did is rolled back.
        ~RoomTransaction();
        RoomTransaction(const RoomTransaction&) = delete;
        RoomTransaction& operator=(const RoomTransaction&) = delete;

        TState State() const { return state_; }
        const std::string& Error() const { return error_; }

        // The store's operations on the transaction's room, inside it.
        TDateTime GetLastCheckInTime(bool* readFailed = nullptr);
        bool UpdateLastCheckInTime(TDateTime lastCheckInTime);
        bool InsertRoom(TDateTime lastCheckInTime);
        // Whether the room's keys were removed since its last new card;
        // *readFailed tells an error from a room that is not marked.
        bool KeysRemoved(bool* readFailed = nullptr);
        // Marks the room's keys removed (at when), or clears the mark.
        bool MarkKeysRemoved(TDateTime when);
        bool ClearKeysRemoved();
        bool InsertIssueRecord(const TIssueRecord& record);

        // Makes the transaction's changes durable. False when they were not
        // (the error logged): what its operations answered yes is then lost.
        bool Commit();

    private:
        friend class TDoorlockRecordManager;
        // Waits for the room in this process; false when the wait ran out.
        bool HoldRoom(std::chrono::milliseconds wait);
        // Begins on a connection of its own; on PostgreSQL with the room's
        // lock, waited for at most lockWait.
        void Begin(std::chrono::milliseconds lockWait = NoLimit);
        const std::string& Room() const;

        // After a statement of it was cut at its deadline: every later one
        // fails at once instead of waiting for the server again.
        void Abandon(const std::string& why);

        TDoorlockRecordManager& store_;
        std::string roomNo_;
        bool holdsRoom_ = false;
        TState state_ = TState::Open;
        std::unique_ptr<soci::session> sql_;
        std::string error_;                 // why the transaction could not begin
        std::vector<TIssueRecord> records_; // issue records written in it
        bool done_ = false;
        int unwinding_ = 0; // exceptions in flight at construction
    };

    // SQLite: waits until the write-ahead log has been copied into the
    // database file as far as the commits so far asked for.
    void WaitForCheckpoints();

    // Runs work on a connection of its own inside one transaction, committed
    // when work returns; errors propagate as ELockgateError (and nothing is
    // changed). For whole-store jobs such as an import, which may take as
    // long as they need; bounded, each statement has the store's deadline.
    void RunInTransaction(const std::function<void(soci::session&)>& work, bool bounded = false);

    const std::string DbFileName;
    const TRecordStoreSettings Settings;

private:
    TDateTime LastCheckInTimeIn(RoomTransaction* tx, const std::string& roomNo, bool* readFailed);
    bool UpdateLastCheckInTimeIn(RoomTransaction* tx, const std::string& roomNo, TDateTime lastCheckInTime);
    bool InsertRoomIn(RoomTransaction* tx, const std::string& roomNo, TDateTime lastCheckInTime);
    bool InsertIssueRecordIn(RoomTransaction* tx, const TIssueRecord& record);
    static void InsertIssueRecordOn(soci::session& sql, const TIssueRecord& record);
    // Keeps refused records in the spool and reports each loudly.
    void KeepRefused(const std::vector<TIssueRecord>& records, const std::string& reason);
    void ReportLoudly(const std::string& text);
    void Log(const std::string& text);
    void LogFailure(const std::string& text);
    // A failure's text with the connection string's secrets masked: every
    // text of the store's failures that leaves it goes through this.
    std::string Masked(const std::string& text) const;
    [[noreturn]] void ThrowMasked(const std::exception& e) const;
    TLogFile* const log_;
    bool InsertRoomOn(soci::session& sql, const std::string& roomNo, TDateTime lastCheckInTime);
    // The removal mark of a room: read, set or cleared.
    bool HasRemovalTable(soci::session& sql);
    bool KeysRemovedIn(RoomTransaction& tx, bool* readFailed);
    bool SetKeysRemovedIn(RoomTransaction& tx, std::optional<TDateTime> when);
    // Runs work in tx (begun now for a write when it has not begun yet), or
    // without one on a connection lent for the one operation. An error
    // propagates; a connection it broke is dropped.
    void WithSession(RoomTransaction* tx, const std::function<void(soci::session&)>& work,
                     bool writes = false);
    // Brings a store of schema version 1 up to this version; nothing when it
    // has none (a store that was never created stays as it is).
    void Migrate(soci::session& sql);

    // Which file a SQLite connection has open: device and inode (0, 0: none).
    struct TFileId {
        uint64_t Device = 0, Inode = 0;
        bool operator==(const TFileId&) const = default;
    };
    static TFileId FileIdOf(const std::string& path);
    TFileId connectedFileSnapshot();

    std::unique_ptr<soci::session> Connect();
    // A connection from the idle ones, or a new one; fresh: always a new one.
    // *reused tells which it was.
    std::unique_ptr<soci::session> Acquire(bool fresh = false, bool* reused = nullptr);

    // PostgreSQL: a statement the server does not answer by its deadline
    // (a frozen server never fires its own time-out) has its connection cut
    // by this watch, so that it fails at once and the request goes on.
    class TStatementWatch;
    class TDeadline;
    std::chrono::milliseconds StatementLimit() const;
    std::string DeadlineText() const;
    TMutex watchMutex_;
    std::unique_ptr<TStatementWatch> watch_ GUARDED_BY(watchMutex_);
    // broken: the connection failed; it and the idle ones are closed.
    void Release(std::unique_ptr<soci::session> sql, bool broken);

    TMutex poolMutex_;
    TCondVar sessionFreed_;
    std::vector<std::unique_ptr<soci::session>> idle_ GUARDED_BY(poolMutex_);
    int sessions_ GUARDED_BY(poolMutex_) = 0; // idle and lent
    const int maxSessions_;
    TFileId connectedFile_ GUARDED_BY(poolMutex_); // the file of the SQLite connections

    std::unique_ptr<TIssueRecordSpool> spool_;
    TMutex drainMutex_;

    // SQLite: copies the write-ahead log into the database file after the
    // commits, away from the requests; made at the first write.
    class TCheckpointer;
    // After a commit that wrote.
    void Written();
    TMutex checkpointerMutex_;
    std::unique_ptr<TCheckpointer> checkpointer_ GUARDED_BY(checkpointerMutex_);

    std::atomic<int> schemaVersion_{0}; // once seen at 2 or more

    TMutex roomsMutex_;
    TCondVar roomReleased_;
    std::set<std::string> busyRooms_ GUARDED_BY(roomsMutex_);
};
