#include "DoorlockRecordManagerUnit.h"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>

#include <libpq-fe.h>

#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"

namespace {

// The SQLite back end reads blank-separated key=value pairs; a value with
// blanks goes in double quotes, which a path therefore cannot hold.
std::string SqliteConnectString(const std::string& path, int busyTimeoutSeconds)
{
    if (path.find('"') != std::string::npos)
        throw ELockgateError("The database path '" + path + "' holds a double quote");
    return "db=\"" + path + "\" timeout=" + std::to_string(busyTimeoutSeconds);
}

TRecordStoreSettings SqliteSettings(std::string path, int busyTimeoutSeconds)
{
    TRecordStoreSettings settings;
    const std::size_t slash = path.find_last_of('/');
    settings.SpoolFile = SpoolFileIn(slash == std::string::npos ? "." : path.substr(0, slash));
    settings.DatabaseFile = std::move(path);
    settings.BusyTimeoutSeconds = busyTimeoutSeconds;
    return settings;
}

// One statement with its bound values, executed at once. The statement is
// built step by step rather than with "sql << ...": that form instantiates
// SOCI classes whose type information Debian's libsoci_core.so does not
// export, which the undefined-behaviour sanitizer's checks need.
template <typename... Exchanges>
soci::statement Execute(soci::session& sql, const std::string& text, const Exchanges&... exchanges)
{
    soci::statement statement(sql);
    (statement.exchange(exchanges), ...);
    statement.alloc();
    statement.prepare(text);
    statement.define_and_bind();
    statement.execute(true);
    return statement;
}

// Write-ahead logging with a sync at every commit: one sync per issue, and
// no commit lost at a power cut. A database that cannot switch (on a
// read-only medium, say) keeps its journal.
void ConfigureSqlite(soci::session& sql)
{
    try {
        std::string mode;
        Execute(sql, "pragma journal_mode=WAL", soci::into(mode));
    } catch (const std::exception&) {
    }
    Execute(sql, "pragma synchronous=FULL");
}

// The room's key for the database's transaction lock: 64 bits of FNV-1a, so
// that two rooms share a lock only by a collision of that hash.
long long RoomLockKey(const std::string& roomNo)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : roomNo) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return static_cast<long long>(hash);
}

std::string SchemaText(const std::string& text, TRecordBackend backend)
{
    // The one difference of the two dialects that the schema meets: SQLite's
    // real is eight bytes, PostgreSQL's four.
    const bool pg = backend == TRecordBackend::PostgreSql;
    std::string result = text;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{REAL}", pg ? "double precision" : "real"},
          std::pair<std::string, std::string>{"{ID}", pg ? "bigint generated always as identity primary key"
                                                         : "integer primary key autoincrement"}}) {
        for (std::size_t at = result.find(name); at != std::string::npos; at = result.find(name, at))
            result.replace(at, name.size(), value);
    }
    return result;
}

const char* const kSchema[] = {
    "create table if not exists T_Room(RoomNo text not null primary key, LastCheckInTime {REAL})",
    "create table if not exists T_IssueCardRecord(Id {ID}, "
    "RegisterId text, CardNo text, RoomNo text, CardType integer, "
    "LastCheckInTime {REAL}, CheckInTime {REAL}, CheckOutTime {REAL}, "
    "IsCopy integer, GuestName text, OpratingTime {REAL})",
    "create index if not exists IX_IssueCardRecord_RoomCard on T_IssueCardRecord(RoomNo, CardNo)",
    "create table if not exists T_SchemaVersion(Version integer not null)",
};

// What each later version adds to the one before it: version 2 the rooms
// whose keys were removed (the mark a copy is refused by until a new card).
const char* const kVersion2[] = {
    "create table if not exists T_RoomKeyRemoval(RoomNo text not null primary key, RemovedTime {REAL})",
};

bool TableExists(soci::session& sql, TRecordBackend backend, const std::string& table)
{
    long long count = 0;
    Execute(sql,
            backend == TRecordBackend::PostgreSql
                ? "select count(*) from information_schema.tables where table_schema = current_schema() "
                  "and table_name = lower(:Name)"
                : "select count(*) from sqlite_master where type = 'table' and lower(name) = lower(:Name)",
            soci::use(table, "Name"), soci::into(count));
    return count > 0;
}

// The version the store has, or 0 when it has no version table yet.
int StoredVersion(soci::session& sql, TRecordBackend backend)
{
    if (!TableExists(sql, backend, "T_SchemaVersion"))
        return 0;
    int version = 0;
    soci::indicator indicator = soci::i_ok;
    Execute(sql, "select max(Version) from T_SchemaVersion", soci::into(version, indicator));
    return indicator == soci::i_ok ? version : 0;
}

void SetStoredVersion(soci::session& sql, int version)
{
    Execute(sql, "delete from T_SchemaVersion");
    Execute(sql, "insert into T_SchemaVersion(Version) values(:Version)", soci::use(version, "Version"));
}

// Brings a schema of version 1 or later up to this version; answers whether
// anything changed. Run inside the caller's transaction.
bool UpgradeSchemaOn(soci::session& sql, TRecordBackend backend, int& version)
{
    if (version < 1 || version >= TDoorlockRecordManager::SchemaVersion)
        return false;
    for (const char* text : kVersion2)
        Execute(sql, SchemaText(text, backend));
    version = TDoorlockRecordManager::SchemaVersion;
    SetStoredVersion(sql, version);
    return true;
}

TDoorlockRecordManager::TSchemaState CreateSchemaOn(soci::session& sql, TRecordBackend backend)
{
    TDoorlockRecordManager::TSchemaState state;
    sql.begin();
    state.Version = StoredVersion(sql, backend);
    if (state.Version == 0) {
        for (const char* text : kSchema)
            Execute(sql, SchemaText(text, backend));
        for (const char* text : kVersion2)
            Execute(sql, SchemaText(text, backend));
        state.Version = TDoorlockRecordManager::SchemaVersion;
        SetStoredVersion(sql, state.Version);
        state.Created = true;
    } else {
        state.Created = UpgradeSchemaOn(sql, backend, state.Version);
    }
    sql.commit();
    return state;
}

// A failed statement that only waited too long for a lock: another
// transaction held it for the whole wait.
bool IsLockWaitTimeout(const std::exception& e)
{
    if (const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
        const std::string state = pg->sqlstate();
        return state == "55P03" || state == "57014"; // lock_not_available, query_canceled
    }
    return false;
}

ELockgateError AsError(const std::exception& e)
{
    return ELockgateError(e.what());
}

} // namespace

TDoorlockRecordManager::TFileId TDoorlockRecordManager::FileIdOf(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return {};
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

TDoorlockRecordManager::TFileId TDoorlockRecordManager::connectedFileSnapshot()
{
    TMutexLock lock(poolMutex_);
    return connectedFile_;
}

// The commit that answers a request syncs the write-ahead log and nothing
// else. Copying the log into the database file (a checkpoint: more writes and
// a sync of the database file) is left to this thread, which runs one after
// every CommitsPerCheckpoint commits on a connection of its own, between two
// requests. A log checkpointed whole before the next transaction begins is
// written again from its start: past its first few issues it keeps its size,
// and a commit's sync writes into blocks the file has (a sync that grows the
// file costs more, and so does the first commit into a log begun anew, which
// syncs the log's new header as well). SQLite's own checkpoint at 1000 pages,
// inside a commit, stays in place for the case that this thread falls behind.
class TDoorlockRecordManager::TCheckpointer {
public:
    static constexpr int CommitsPerCheckpoint = 16;

    explicit TCheckpointer(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
    ~TCheckpointer()
    {
        {
            TMutexLock lock(mutex_);
            stop_ = true;
        }
        wake_.NotifyOne();
        thread_.join();
    }
    TCheckpointer(const TCheckpointer&) = delete;
    TCheckpointer& operator=(const TCheckpointer&) = delete;

    // After a commit.
    void Poke()
    {
        {
            TMutexLock lock(mutex_);
            if (++commits_ < CommitsPerCheckpoint)
                return;
            commits_ = 0;
            due_ = true;
        }
        wake_.NotifyOne();
    }

    // Until the checkpoints asked for so far are done.
    void WaitUntilIdle()
    {
        TMutexLock lock(mutex_);
        while (due_ || busy_)
            idle_.Wait(lock);
    }

private:
    void Run()
    {
        // SOCI's header brings SQLite's own into this namespace.
        using namespace sqlite_api;
        sqlite3* db = nullptr;
        TFileId file;
        for (;;) {
            if (!NextTurn())
                break;
            // The file is looked at each time, so that a database deleted or
            // replaced under the program is not held open by this thread; it
            // is opened without creating it, never making one where there is
            // none. A checkpoint that fails costs nothing but its turn: the
            // log keeps what it had, and the next commit tries again.
            const TFileId now = FileIdOf(path_);
            if (db && !(now == file)) {
                sqlite3_close(db);
                db = nullptr;
            }
            if (!db && !(now == TFileId{})) {
                if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, "pragma synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK) {
                    file = now;
                } else {
                    sqlite3_close(db);
                    db = nullptr;
                }
            }
            if (db)
                sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        sqlite3_close(db);
    }

    // Waits for the next checkpoint that is due; false at the stop.
    bool NextTurn()
    {
        TMutexLock lock(mutex_);
        busy_ = false;
        idle_.NotifyAll();
        while (!due_ && !stop_)
            wake_.Wait(lock);
        if (stop_)
            return false;
        due_ = false;
        busy_ = true;
        return true;
    }

    const std::string path_;
    TMutex mutex_;
    TCondVar wake_;
    TCondVar idle_;
    bool busy_ GUARDED_BY(mutex_) = true; // until the thread waits for its first turn
    int commits_ GUARDED_BY(mutex_) = 0;  // since the last checkpoint
    bool due_ GUARDED_BY(mutex_) = false;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

// Cuts the connection of a statement that runs past its deadline: the
// blocked call then fails at once with a broken connection, which the store
// drops. One thread for the store, made at its first PostgreSQL statement.
class TDoorlockRecordManager::TStatementWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct TEntry {
        int Fd;
        Clock::time_point Deadline;
        bool Fired = false; // under the watch's mutex
    };

    TStatementWatch() : thread_([this] { Run(); }) {}
    ~TStatementWatch()
    {
        {
            TMutexLock lock(mutex_);
            stop_ = true;
        }
        changed_.NotifyOne();
        thread_.join();
    }
    TStatementWatch(const TStatementWatch&) = delete;
    TStatementWatch& operator=(const TStatementWatch&) = delete;

    std::shared_ptr<TEntry> Enter(int fd, Clock::time_point deadline)
    {
        auto entry = std::make_shared<TEntry>(TEntry{fd, deadline});
        {
            TMutexLock lock(mutex_);
            entries_.push_back(entry);
        }
        changed_.NotifyOne();
        return entry;
    }
    // After Leave the descriptor is not touched any more; answers whether it was cut.
    bool Leave(const std::shared_ptr<TEntry>& entry)
    {
        TMutexLock lock(mutex_);
        entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
        return entry->Fired;
    }

private:
    void Run()
    {
        TMutexLock lock(mutex_);
        while (!stop_) {
            auto next = Clock::time_point::max();
            const auto now = Clock::now();
            for (const auto& entry : entries_) {
                if (!entry->Fired && entry->Deadline <= now) {
                    // Under the lock: Leave, and the close of the descriptor
                    // after it, wait until this is done.
                    ::shutdown(entry->Fd, SHUT_RDWR);
                    entry->Fired = true;
                } else if (!entry->Fired) {
                    next = std::min(next, entry->Deadline);
                }
            }
            if (next == Clock::time_point::max())
                changed_.Wait(lock);
            else
                changed_.WaitUntil(lock, next);
        }
    }

    TMutex mutex_;
    TCondVar changed_;
    std::vector<std::shared_ptr<TEntry>> entries_ GUARDED_BY(mutex_);
    bool stop_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

namespace {

// The socket of a PostgreSQL session, or -1. The undefined-behaviour
// sanitizer would check the cast against the backend's type information,
// which Debian's SOCI library does not export; the session is one of ours
// and known to be PostgreSQL's, so the check is left out here.
__attribute__((no_sanitize("vptr"))) int PostgreSqlSocket(soci::session& sql)
{
    auto* backend = static_cast<soci::postgresql_session_backend*>(sql.get_backend());
    return backend && backend->conn_ ? PQsocket(backend->conn_) : -1;
}

} // namespace

// A statement's deadline on one session while it lives; nothing on SQLite.
class TDoorlockRecordManager::TDeadline {
public:
    TDeadline(TDoorlockRecordManager& store, soci::session& sql, std::chrono::milliseconds limit)
    {
        if (store.Settings.Backend != TRecordBackend::PostgreSql)
            return;
        const int fd = PostgreSqlSocket(sql);
        if (fd < 0)
            return;
        TMutexLock lock(store.watchMutex_);
        if (!store.watch_)
            store.watch_ = std::make_unique<TStatementWatch>();
        watch_ = store.watch_.get();
        entry_ = watch_->Enter(fd, std::chrono::steady_clock::now() + limit);
    }
    ~TDeadline() { Passed(); }
    TDeadline(const TDeadline&) = delete;
    TDeadline& operator=(const TDeadline&) = delete;

    // Ends the watch; true when the statement was cut at its deadline.
    bool Passed()
    {
        if (entry_) {
            fired_ = watch_->Leave(entry_);
            entry_.reset();
        }
        return fired_;
    }

private:
    TStatementWatch* watch_ = nullptr; // the store's, made once and kept as long as the store
    std::shared_ptr<TStatementWatch::TEntry> entry_;
    bool fired_ = false;
};

std::chrono::milliseconds TDoorlockRecordManager::StatementLimit() const
{
    return std::chrono::seconds(Settings.StoreSeconds);
}

std::string TDoorlockRecordManager::DeadlineText() const
{
    return "the record store did not answer within " + std::to_string(Settings.StoreSeconds) +
           " s ([RecordStore] StoreSeconds); its connection was dropped";
}

TDoorlockRecordManager::TDoorlockRecordManager(std::string databasePath, int busyTimeoutSeconds,
                                               TLogFile* log)
    : TDoorlockRecordManager(SqliteSettings(std::move(databasePath), busyTimeoutSeconds), log)
{
}

// SQLite takes one writer at a time anyway, and a single connection keeps
// its transactions from ever finding their snapshot stale; PostgreSQL gets
// a few, so that requests for different rooms do not wait for each other.
TDoorlockRecordManager::TDoorlockRecordManager(TRecordStoreSettings settings, TLogFile* log)
    : DbFileName(settings.Backend == TRecordBackend::Sqlite3 ? settings.DatabaseFile : std::string()),
      Settings(std::move(settings)), log_(log),
      maxSessions_(Settings.Backend == TRecordBackend::Sqlite3 ? 1 : 8),
      spool_(std::make_unique<TIssueRecordSpool>(Settings.SpoolFile,
                                                 [this](const std::string& text) { ReportLoudly(text); }))
{
}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

// The one log call of the store, under the short name this unit uses.
void TDoorlockRecordManager::Log(const std::string& text)
{
    LogTo(log_, text);
}

// What the database said when a statement failed.
void TDoorlockRecordManager::LogFailure(const std::string& text)
{
    LogTo(log_, Masked(text), TLogLevel::Error);
}

std::string TDoorlockRecordManager::Masked(const std::string& text) const
{
    return MaskStoreSecrets(Settings, text);
}

void TDoorlockRecordManager::ThrowMasked(const std::exception& e) const
{
    throw ELockgateError(Masked(e.what()));
}

void TDoorlockRecordManager::WaitForCheckpoints()
{
    TMutexLock lock(checkpointerMutex_);
    if (checkpointer_)
        checkpointer_->WaitUntilIdle();
}

void TDoorlockRecordManager::Written()
{
    if (Settings.Backend != TRecordBackend::Sqlite3 || DbFileName.empty())
        return;
    TMutexLock lock(checkpointerMutex_);
    if (!checkpointer_)
        checkpointer_ = std::make_unique<TCheckpointer>(DbFileName);
    checkpointer_->Poke();
}

std::unique_ptr<soci::session> TDoorlockRecordManager::Connect()
{
    if (!Settings.Error.empty())
        throw ELockgateError(Settings.Error);
    try {
        if (Settings.Backend == TRecordBackend::PostgreSql)
            return std::make_unique<soci::session>(soci::postgresql, Settings.Connection);
        // SQLite would make an empty database for a missing file; the store
        // must find the one that was created for it instead.
        std::error_code error;
        if (!std::filesystem::is_regular_file(DbFileName, error))
            throw ELockgateError("Could not find file '" + DbFileName + "'.");
        const TFileId file = FileIdOf(DbFileName);
        auto sql = std::make_unique<soci::session>(
            soci::sqlite3, SqliteConnectString(DbFileName, Settings.BusyTimeoutSeconds));
        ConfigureSqlite(*sql);
        TMutexLock lock(poolMutex_);
        connectedFile_ = file;
        return sql;
    } catch (const ELockgateError&) {
        throw;
    } catch (const std::exception& e) {
        ThrowMasked(e);
    }
}

std::unique_ptr<soci::session> TDoorlockRecordManager::Acquire(bool fresh, bool* reused)
{
    if (reused)
        *reused = false;
    // A database file deleted or replaced under the running program: the
    // connection would go on writing into a file nobody will find again.
    std::vector<std::unique_ptr<soci::session>> stale;
    const bool moved = Settings.Backend == TRecordBackend::Sqlite3 && !DbFileName.empty() &&
                       !(FileIdOf(DbFileName) == connectedFileSnapshot());
    {
        TMutexLock lock(poolMutex_);
        if (moved && !idle_.empty()) {
            sessions_ -= static_cast<int>(idle_.size());
            stale.swap(idle_);
            Log("The database file " + DbFileName +
                " is not the one the store had open (deleted or replaced); "
                "the store opens it again");
        }
        while (idle_.empty() && sessions_ >= maxSessions_)
            sessionFreed_.Wait(lock);
        if (!idle_.empty() && !(fresh && sessions_ < maxSessions_)) {
            auto sql = std::move(idle_.back());
            idle_.pop_back();
            if (reused)
                *reused = true;
            return sql;
        }
        ++sessions_;
    }
    try {
        return Connect();
    } catch (...) {
        Release(nullptr, true);
        throw;
    }
}

void TDoorlockRecordManager::Release(std::unique_ptr<soci::session> sql, bool broken)
{
    std::vector<std::unique_ptr<soci::session>> closing;
    {
        TMutexLock lock(poolMutex_);
        if (!broken && sql) {
            idle_.push_back(std::move(sql));
        } else {
            // A connection that failed usually means the server went away:
            // the idle ones would fail in their turn, so they go as well.
            --sessions_;
            sessions_ -= static_cast<int>(idle_.size());
            closing.swap(idle_);
        }
    }
    sessionFreed_.NotifyAll();
    // Closed outside the lock: saying goodbye to a server may take a while.
    sql.reset();
    closing.clear();
}

void TDoorlockRecordManager::WithSession(RoomTransaction* tx, const std::function<void(soci::session&)>& work,
                                         bool writes)
{
    if (tx && tx->state_ != RoomTransaction::TState::Open)
        throw ELockgateError(tx->error_);
    if (tx && !tx->sql_ && writes)
        tx->Begin();
    if (tx && tx->state_ != RoomTransaction::TState::Open)
        throw ELockgateError(tx->error_);
    if (tx && tx->sql_) {
        TDeadline deadline(*this, *tx->sql_, StatementLimit());
        try {
            work(*tx->sql_);
        } catch (...) {
            if (!deadline.Passed())
                throw;
            tx->Abandon(DeadlineText());
            throw ELockgateError(DeadlineText());
        }
        return;
    }
    auto sql = Acquire();
    try {
        TDeadline deadline(*this, *sql, StatementLimit());
        try {
            work(*sql);
        } catch (...) {
            if (deadline.Passed())
                throw ELockgateError(DeadlineText());
            throw;
        }
    } catch (...) {
        // A connection that failed is not kept: a SQLite one may have fallen
        // back to reading only, or hold a file that has gone.
        Release(std::move(sql), true);
        throw;
    }
    Release(std::move(sql), false);
    if (writes)
        Written();
}

void TDoorlockRecordManager::Migrate(soci::session& sql)
{
    int version = StoredVersion(sql, Settings.Backend);
    if (version < 1 || version >= SchemaVersion)
        return;
    sql.begin();
    try {
        version = StoredVersion(sql, Settings.Backend); // another desk may have done it meanwhile
        UpgradeSchemaOn(sql, Settings.Backend, version);
        sql.commit();
    } catch (...) {
        sql.rollback();
        throw;
    }
    Log("发卡记录库: schema version " + std::to_string(version));
}

void TDoorlockRecordManager::Open()
{
    try {
        WithSession(nullptr, [](soci::session&) {});
    } catch (const ELockgateError&) {
        throw;
    } catch (const std::exception& e) {
        ThrowMasked(e);
    }
    // A store that answers but cannot be upgraded (a desk's database user
    // without the right to create tables, say) still serves everything the
    // older schema has.
    try {
        WithSession(
            nullptr, [this](soci::session& sql) { Migrate(sql); }, true);
    } catch (const std::exception& e) {
        LogFailure(std::string("发卡记录库: the schema could not be brought to version ") +
                   std::to_string(SchemaVersion) + ": " + e.what());
    }
    WriteSpooledRecords();
}

void TDoorlockRecordManager::CreateDatabase(const std::string& path)
{
    try {
        soci::session sql(soci::sqlite3, SqliteConnectString(path, 2));
        ConfigureSqlite(sql);
        CreateSchemaOn(sql, TRecordBackend::Sqlite3);
    } catch (const ELockgateError&) {
        throw;
    } catch (const std::exception& e) {
        throw AsError(e);
    }
}

TDoorlockRecordManager::TSchemaState TDoorlockRecordManager::CreateSchema()
{
    if (!Settings.Error.empty())
        throw ELockgateError(Settings.Error);
    if (Settings.Backend == TRecordBackend::Sqlite3) {
        std::error_code error;
        const bool existed = std::filesystem::is_regular_file(DbFileName, error);
        soci::session sql(soci::sqlite3, SqliteConnectString(DbFileName, Settings.BusyTimeoutSeconds));
        ConfigureSqlite(sql);
        TSchemaState state = CreateSchemaOn(sql, Settings.Backend);
        state.Created = state.Created || !existed;
        return state;
    }
    try {
        auto sql = Connect();
        return CreateSchemaOn(*sql, Settings.Backend);
    } catch (const ELockgateError&) {
        throw;
    } catch (const std::exception& e) {
        ThrowMasked(e);
    }
}

std::string TDoorlockRecordManager::Description() const
{
    return DescribeRecordStore(Settings);
}

std::string TDoorlockRecordManager::Ping()
{
    try {
        WithSession(nullptr, [](soci::session& sql) {
            long long rooms = 0;
            Execute(sql, "select count(*) from T_Room", soci::into(rooms));
        });
        return "";
    } catch (const std::exception& e) {
        return Masked(e.what());
    }
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo, bool* readFailed)
{
    return LastCheckInTimeIn(nullptr, roomNo, readFailed);
}

bool TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime)
{
    return UpdateLastCheckInTimeIn(nullptr, roomNo, lastCheckInTime);
}

bool TDoorlockRecordManager::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime)
{
    return InsertRoomIn(nullptr, roomNo, lastCheckInTime);
}

bool TDoorlockRecordManager::InsertIssueRecord(const std::string& registerId, const std::string& cardNo,
                                               const std::string& roomNo, int32_t cardType,
                                               TDateTime lastCheckInTime, TDateTime checkInTime,
                                               TDateTime checkOutTime, bool isCopy,
                                               const std::string& guestName, TDateTime opratingTime)
{
    return InsertIssueRecordIn(nullptr, {registerId, cardNo, roomNo, cardType, lastCheckInTime, checkInTime,
                                         checkOutTime, isCopy, guestName, opratingTime});
}

TDateTime TDoorlockRecordManager::LastCheckInTimeIn(RoomTransaction* tx, const std::string& roomNo,
                                                    bool* readFailed)
{
    if (readFailed)
        *readFailed = false;
    try {
        double value = 0.0;
        soci::indicator indicator = soci::i_ok;
        bool found = false;
        WithSession(tx, [&](soci::session& sql) {
            soci::statement select = Execute(sql, "select LastCheckInTime from T_Room where RoomNo=:RoomNo",
                                             soci::use(roomNo, "RoomNo"), soci::into(value, indicator));
            found = select.got_data();
        });
        if (!found || indicator != soci::i_ok)
            return TDateTime{};
        return TDateTime{value};
    } catch (const std::exception& e) {
        LogFailure(e.what());
        if (readFailed)
            *readFailed = true;
        return TDateTime{};
    }
}

bool TDoorlockRecordManager::UpdateLastCheckInTimeIn(RoomTransaction* tx, const std::string& roomNo,
                                                     TDateTime lastCheckInTime)
{
    try {
        WithSession(
            tx,
            [&](soci::session& sql) {
                double value = lastCheckInTime.Value;
                soci::statement update =
                    Execute(sql, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo",
                            soci::use(value, "LastCheckInTime"), soci::use(roomNo, "RoomNo"));
                // A failed insert has logged its own error; the room's time is then
                // simply not remembered, which the next issue for the room repairs.
                if (update.get_affected_rows() == 0)
                    InsertRoomOn(sql, roomNo, lastCheckInTime);
            },
            true);
    } catch (const std::exception& e) {
        LogFailure(e.what());
        return false;
    }
    return true;
}

bool TDoorlockRecordManager::InsertRoomIn(RoomTransaction* tx, const std::string& roomNo,
                                          TDateTime lastCheckInTime)
{
    bool inserted = false;
    try {
        WithSession(
            tx, [&](soci::session& sql) { inserted = InsertRoomOn(sql, roomNo, lastCheckInTime); }, true);
    } catch (const std::exception& e) {
        LogFailure(e.what());
        return false;
    }
    return inserted;
}

bool TDoorlockRecordManager::InsertRoomOn(soci::session& sql, const std::string& roomNo,
                                          TDateTime lastCheckInTime)
{
    try {
        double value = lastCheckInTime.Value;
        Execute(sql, "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)",
                soci::use(roomNo, "RoomNo"), soci::use(value, "LastCheckInTime"));
    } catch (const std::exception& e) {
        LogFailure(e.what());
        return false;
    }
    Log("新建房间" + roomNo);
    return true;
}

// Asked on the session of the operation, so that a PostgreSQL transaction
// never runs a statement that fails on an older schema (which would end it).
bool TDoorlockRecordManager::HasRemovalTable(soci::session& sql)
{
    if (schemaVersion_.load() >= 2)
        return true;
    const int version = StoredVersion(sql, Settings.Backend);
    if (version >= 2)
        schemaVersion_.store(version);
    return version >= 2;
}

bool TDoorlockRecordManager::KeysRemovedIn(RoomTransaction& tx, bool* readFailed)
{
    if (readFailed)
        *readFailed = false;
    try {
        long long marks = 0;
        WithSession(&tx, [&](soci::session& sql) {
            if (HasRemovalTable(sql))
                Execute(sql, "select count(*) from T_RoomKeyRemoval where RoomNo=:RoomNo",
                        soci::use(tx.Room(), "RoomNo"), soci::into(marks));
        });
        return marks > 0;
    } catch (const std::exception& e) {
        LogFailure(e.what());
        if (readFailed)
            *readFailed = true;
        return false;
    }
}

bool TDoorlockRecordManager::SetKeysRemovedIn(RoomTransaction& tx, std::optional<TDateTime> when)
{
    try {
        WithSession(
            &tx,
            [&](soci::session& sql) {
                if (!HasRemovalTable(sql)) {
                    if (!when)
                        return; // an older schema has no marks to clear
                    throw ELockgateError("the record store's schema is older than version 2 and keeps no "
                                         "removed keys: run lockgate --create-database to upgrade it");
                }
                Execute(sql, "delete from T_RoomKeyRemoval where RoomNo=:RoomNo",
                        soci::use(tx.Room(), "RoomNo"));
                if (!when)
                    return;
                double value = when->Value;
                Execute(sql,
                        "insert into T_RoomKeyRemoval(RoomNo, RemovedTime) Values(:RoomNo, :RemovedTime)",
                        soci::use(tx.Room(), "RoomNo"), soci::use(value, "RemovedTime"));
            },
            true);
    } catch (const std::exception& e) {
        LogFailure(e.what());
        return false;
    }
    return true;
}

bool TDoorlockRecordManager::InsertIssueRecordIn(RoomTransaction* tx, const TIssueRecord& record)
{
    // Records that wait for the store go first: this one joins them.
    if (!spool_->Empty()) {
        std::string error;
        spool_->Add(record, error);
        // In a transaction they are written once it has committed.
        return !tx && WriteSpooledRecords();
    }
    try {
        WithSession(
            tx, [&](soci::session& sql) { InsertIssueRecordOn(sql, record); }, true);
    } catch (const std::exception& e) {
        LogFailure(e.what());
        KeepRefused({record}, e.what());
        return false;
    }
    if (tx)
        tx->records_.push_back(record);
    return true;
}

void TDoorlockRecordManager::InsertIssueRecordOn(soci::session& sql, const TIssueRecord& r)
{
    int type = r.CardType;
    double lastCheckIn = r.LastCheckInTime.Value;
    double checkIn = r.CheckInTime.Value;
    double checkOut = r.CheckOutTime.Value;
    int copy = r.IsCopy ? 1 : 0;
    double operated = r.OpratingTime.Value;
    Execute(sql,
            "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
            "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
            " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
            ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)",
            soci::use(r.RegisterId, "RegisterId"), soci::use(r.CardNo, "CardNo"),
            soci::use(r.RoomNo, "RoomNo"), soci::use(type, "CardType"),
            soci::use(lastCheckIn, "LastCheckInTime"), soci::use(checkIn, "CheckInTime"),
            soci::use(checkOut, "CheckOutTime"), soci::use(copy, "IsCopy"),
            soci::use(r.GuestName, "GuestName"), soci::use(operated, "OpratingTime"));
}

void TDoorlockRecordManager::KeepRefused(const std::vector<TIssueRecord>& records, const std::string& reason)
{
    for (const TIssueRecord& record : records) {
        std::string error;
        const bool kept = spool_->Add(record, error);
        const std::string text =
            "The record store refused the issue record of card " + record.CardNo + " for room " +
            record.RoomNo + " (" + reason + "); " +
            (kept ? "it is kept in " + spool_->Path
                  : "it is kept in memory only, as the spool file cannot be written either (" + error +
                        "), and is lost if lockgate stops before the store takes it") +
            " and goes into the store as soon as the store takes records again";
        ReportLoudly(text);
    }
}

void TDoorlockRecordManager::ReportLoudly(const std::string& text)
{
    std::cerr << "lockgate: " << Masked(text) << std::endl;
    LogFailure(text);
}

bool TDoorlockRecordManager::WriteSpooledRecords()
{
    TMutexLock drain(drainMutex_);
    const std::vector<TIssueRecord> pending = spool_->Pending();
    if (pending.empty())
        return true;
    try {
        RunInTransaction(
            [&](soci::session& sql) {
                for (const TIssueRecord& r : pending) {
                    // A record written before a crash took it from the file is
                    // not written twice: its operating time is unique to the last bit.
                    long long found = 0;
                    double operated = r.OpratingTime.Value;
                    Execute(
                        sql,
                        "select count(*) from T_IssueCardRecord where CardNo=:CardNo and RoomNo=:RoomNo and "
                        "RegisterId=:RegisterId and OpratingTime=:OpratingTime",
                        soci::use(r.CardNo, "CardNo"), soci::use(r.RoomNo, "RoomNo"),
                        soci::use(r.RegisterId, "RegisterId"), soci::use(operated, "OpratingTime"),
                        soci::into(found));
                    if (found == 0)
                        InsertIssueRecordOn(sql, r);
                }
            },
            true);
    } catch (const std::exception& e) {
        ReportLoudly(std::to_string(pending.size()) + " issue records still wait for the record store in " +
                     (spool_->Path.empty() ? std::string("memory") : spool_->Path) + ": " + e.what());
        return false;
    }
    spool_->Remove(pending.size());
    Log(std::to_string(pending.size()) + " issue records that waited in " +
        (spool_->Path.empty() ? std::string("memory") : spool_->Path) + " are in the record store now");
    return true;
}

bool TDoorlockRecordManager::HasWaitingRecords() const
{
    return !spool_->Empty();
}

std::size_t TDoorlockRecordManager::WaitingRecords() const
{
    return spool_->Size();
}

namespace {

// A LIKE pattern that finds text anywhere, its own % and _ taken literally.
std::string ContainsPattern(const std::string& text)
{
    std::string pattern = "%";
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '!')
            pattern += '!';
        pattern += c;
    }
    return pattern + "%";
}

// The one filter of both statements of a search.
const char kRecordFilter[] = " from T_IssueCardRecord where RoomNo like :Room escape '!' and "
                             "OpratingTime >= :FromTime and OpratingTime < :ToTime";

} // namespace

TDoorlockRecordManager::TIssueRecordPage
TDoorlockRecordManager::FindIssueRecords(const TIssueRecordQuery& query)
{
    TIssueRecordPage page;
    const std::string room = ContainsPattern(query.Room);
    const double from = query.From.Value, to = query.To.Value;
    const long long offset = static_cast<long long>(query.Offset),
                    limit = static_cast<long long>(query.Limit);
    try {
        WithSession(nullptr, [&](soci::session& sql) {
            Execute(sql, std::string("select count(*)") + kRecordFilter, soci::use(room, "Room"),
                    soci::use(from, "FromTime"), soci::use(to, "ToTime"), soci::into(page.Total));
            TIssueRecordRow r;
            int cardType = 0, isCopy = 0;
            double last = 0, in = 0, out = 0, when = 0;
            soci::indicator ind[10] = {};
            soci::statement select(sql);
            select.exchange(soci::into(r.Id));
            select.exchange(soci::into(r.RegisterId, ind[0]));
            select.exchange(soci::into(r.CardNo, ind[1]));
            select.exchange(soci::into(r.RoomNo, ind[2]));
            select.exchange(soci::into(cardType, ind[3]));
            select.exchange(soci::into(last, ind[4]));
            select.exchange(soci::into(in, ind[5]));
            select.exchange(soci::into(out, ind[6]));
            select.exchange(soci::into(isCopy, ind[7]));
            select.exchange(soci::into(r.GuestName, ind[8]));
            select.exchange(soci::into(when, ind[9]));
            select.exchange(soci::use(room, "Room"));
            select.exchange(soci::use(from, "FromTime"));
            select.exchange(soci::use(to, "ToTime"));
            select.exchange(soci::use(limit, "Limit"));
            select.exchange(soci::use(offset, "Offset"));
            select.alloc();
            select.prepare(std::string("select Id, RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                                       "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime") +
                           kRecordFilter +
                           " order by OpratingTime desc, Id desc limit :Limit offset :Offset");
            select.define_and_bind();
            if (!select.execute(true))
                return;
            do {
                TIssueRecordRow row = r;
                const auto text = [&ind](int i, const std::string& value) {
                    return ind[i] == soci::i_ok ? value : std::string();
                };
                const auto number = [&ind](int i, double value) {
                    return ind[i] == soci::i_ok ? value : 0.0;
                };
                row.RegisterId = text(0, r.RegisterId);
                row.CardNo = text(1, r.CardNo);
                row.RoomNo = text(2, r.RoomNo);
                row.CardType = ind[3] == soci::i_ok ? cardType : 0;
                row.LastCheckInTime = TDateTime{number(4, last)};
                row.CheckInTime = TDateTime{number(5, in)};
                row.CheckOutTime = TDateTime{number(6, out)};
                row.IsCopy = ind[7] == soci::i_ok && isCopy != 0;
                row.GuestName = text(8, r.GuestName);
                row.OpratingTime = TDateTime{number(9, when)};
                page.Rows.push_back(row);
            } while (select.fetch());
        });
    } catch (const ELockgateError&) {
        throw;
    } catch (const std::exception& e) {
        ThrowMasked(e);
    }
    return page;
}

void TDoorlockRecordManager::RunInTransaction(const std::function<void(soci::session&)>& work, bool bounded)
{
    auto sql = Acquire(true);
    try {
        std::optional<TDeadline> deadline;
        if (bounded)
            deadline.emplace(*this, *sql, StatementLimit());
        try {
            sql->begin();
            work(*sql);
            sql->commit();
        } catch (...) {
            if (deadline && deadline->Passed())
                throw ELockgateError(DeadlineText());
            throw;
        }
    } catch (const std::exception& e) {
        Release(std::move(sql), true);
        if (dynamic_cast<const ELockgateError*>(&e))
            throw;
        ThrowMasked(e);
    }
    Release(std::move(sql), false);
    Written();
}

TDoorlockRecordManager::RoomTransaction::RoomTransaction(TDoorlockRecordManager& store, std::string roomNo,
                                                         std::chrono::milliseconds wait)
    : store_(store), roomNo_(std::move(roomNo)), unwinding_(std::uncaught_exceptions())
{
    const auto deadline = wait == NoLimit ? std::chrono::steady_clock::time_point::max()
                                          : std::chrono::steady_clock::now() + wait;
    if (!HoldRoom(wait)) {
        state_ = TState::Busy;
        error_ = "another request held room " + roomNo_ + " for the whole wait";
        return;
    }
    // The room's lock in the database is what keeps other desks out, so it
    // is taken before anything of the room is read.
    if (store_.Settings.Backend == TRecordBackend::PostgreSql) {
        const auto left = wait == NoLimit ? NoLimit
                                          : std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         deadline - std::chrono::steady_clock::now()),
                                                     std::chrono::milliseconds(1));
        Begin(left);
    }
}

TDoorlockRecordManager::RoomTransaction::RoomTransaction(TDoorlockRecordManager& store)
    : store_(store), unwinding_(std::uncaught_exceptions())
{
}

bool TDoorlockRecordManager::RoomTransaction::HoldRoom(std::chrono::milliseconds wait)
{
    const auto deadline = wait == NoLimit ? std::chrono::steady_clock::time_point::max()
                                          : std::chrono::steady_clock::now() + wait;
    TMutexLock lock(store_.roomsMutex_);
    while (store_.busyRooms_.count(roomNo_) != 0) {
        if (wait == NoLimit)
            store_.roomReleased_.Wait(lock);
        else if (!store_.roomReleased_.WaitUntil(lock, deadline) && store_.busyRooms_.count(roomNo_) != 0)
            return false;
    }
    store_.busyRooms_.insert(roomNo_);
    holdsRoom_ = true;
    return true;
}

const std::string& TDoorlockRecordManager::RoomTransaction::Room() const
{
    if (!holdsRoom_)
        throw std::logic_error("a room operation in a transaction that holds no room");
    return roomNo_;
}

void TDoorlockRecordManager::RoomTransaction::Begin(std::chrono::milliseconds lockWait)
{
    const bool pg = store_.Settings.Backend == TRecordBackend::PostgreSql;
    // An idle connection may have lost its server since it was last used;
    // a second attempt on a new connection tells that from a server that is away.
    for (int attempt = 0; attempt < (pg ? 2 : 1); ++attempt) {
        bool reused = false;
        std::optional<TDeadline> deadline;
        try {
            sql_ = store_.Acquire(attempt > 0, &reused);
            // The room's lock may be waited for as long as lockWait, and
            // the server may then take its time like any statement.
            const auto limit = store_.StatementLimit();
            deadline.emplace(store_, *sql_, lockWait == NoLimit || !holdsRoom_ ? limit : limit + lockWait);
            if (pg) {
                sql_->begin();
            } else {
                // The writer's lock at once: a transaction that read first
                // could not write after another connection's commit.
                Execute(*sql_, "begin immediate");
            }
            if (pg && holdsRoom_) {
                if (lockWait != NoLimit)
                    Execute(*sql_, "set local lock_timeout = " + std::to_string(lockWait.count()));
                long long key = RoomLockKey(roomNo_);
                Execute(*sql_, "select pg_advisory_xact_lock(:RoomKey)", soci::use(key, "RoomKey"));
            }
            error_.clear();
            return;
        } catch (const std::exception& e) {
            error_ = store_.Masked(e.what());
            if (deadline && deadline->Passed()) {
                // The server does not answer: another connection would wait
                // for it as long again.
                error_ = store_.DeadlineText();
                store_.Release(std::move(sql_), true);
                break;
            }
            deadline.reset();
            bool busy = IsLockWaitTimeout(e);
            if (busy && sql_) {
                // The connection is sound; only its transaction is aborted.
                try {
                    sql_->rollback();
                } catch (const std::exception&) {
                    busy = false;
                }
            }
            if (sql_)
                store_.Release(std::move(sql_), !busy);
            if (busy) {
                state_ = TState::Busy;
                error_ = "another desk held room " + roomNo_ + " for the whole wait (" + error_ + ")";
                return;
            }
            // Only a connection that lay idle may have lost its server
            // unnoticed; a new one that failed would fail again.
            if (!reused)
                break;
        }
    }
    // SQLite tries again at the next write: the database may be free by then.
    if (!pg) {
        const std::string reason = error_;
        error_.clear();
        throw ELockgateError(reason);
    }
    state_ = TState::Failed;
}

TDateTime TDoorlockRecordManager::RoomTransaction::GetLastCheckInTime(bool* readFailed)
{
    return store_.LastCheckInTimeIn(this, Room(), readFailed);
}

bool TDoorlockRecordManager::RoomTransaction::UpdateLastCheckInTime(TDateTime lastCheckInTime)
{
    return store_.UpdateLastCheckInTimeIn(this, Room(), lastCheckInTime);
}

bool TDoorlockRecordManager::RoomTransaction::InsertRoom(TDateTime lastCheckInTime)
{
    return store_.InsertRoomIn(this, Room(), lastCheckInTime);
}

bool TDoorlockRecordManager::RoomTransaction::KeysRemoved(bool* readFailed)
{
    return store_.KeysRemovedIn(*this, readFailed);
}

bool TDoorlockRecordManager::RoomTransaction::MarkKeysRemoved(TDateTime when)
{
    return store_.SetKeysRemovedIn(*this, when);
}

bool TDoorlockRecordManager::RoomTransaction::ClearKeysRemoved()
{
    return store_.SetKeysRemovedIn(*this, std::nullopt);
}

bool TDoorlockRecordManager::RoomTransaction::InsertIssueRecord(const TIssueRecord& record)
{
    return store_.InsertIssueRecordIn(this, record);
}

void TDoorlockRecordManager::RoomTransaction::Abandon(const std::string& why)
{
    state_ = TState::Failed;
    error_ = why;
    if (sql_)
        store_.Release(std::move(sql_), true);
}

bool TDoorlockRecordManager::RoomTransaction::Commit()
{
    if (done_)
        return true;
    done_ = true;
    if (state_ != TState::Open)
        return false;
    if (!sql_) {
        if (store_.HasWaitingRecords())
            store_.WriteSpooledRecords();
        return true;
    }
    try {
        TDeadline deadline(store_, *sql_, store_.StatementLimit());
        try {
            sql_->commit();
        } catch (...) {
            if (deadline.Passed())
                throw ELockgateError(store_.DeadlineText());
            throw;
        }
    } catch (const std::exception& e) {
        store_.LogFailure(e.what());
        store_.Release(std::move(sql_), true);
        // The issue records written in the transaction are gone with it.
        store_.KeepRefused(records_, e.what());
        records_.clear();
        return false;
    }
    store_.Release(std::move(sql_), false);
    store_.Written();
    records_.clear();
    if (store_.HasWaitingRecords())
        store_.WriteSpooledRecords();
    return true;
}

TDoorlockRecordManager::RoomTransaction::~RoomTransaction()
{
    if (!done_ && std::uncaught_exceptions() <= unwinding_)
        Commit();
    if (sql_) {
        bool broken = false;
        try {
            TDeadline deadline(store_, *sql_, store_.StatementLimit());
            sql_->rollback();
        } catch (const std::exception&) {
            broken = true;
        }
        store_.Release(std::move(sql_), broken);
    }
    if (!holdsRoom_)
        return;
    {
        TMutexLock lock(store_.roomsMutex_);
        store_.busyRooms_.erase(roomNo_);
    }
    store_.roomReleased_.NotifyAll();
}
