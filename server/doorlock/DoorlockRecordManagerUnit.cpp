#include "DoorlockRecordManagerUnit.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <filesystem>

#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"

TDoorlockRecordManager* DoorlockRecords = nullptr;

namespace {

// The one log call of the server, under the short name this unit uses.
constexpr auto Log = &LogLine;

// The SQLite back end reads blank-separated key=value pairs; a value with
// blanks goes in double quotes, which a path therefore cannot hold.
std::string ConnectString(const std::string& path, int busyTimeoutSeconds)
{
    if (path.find('"') != std::string::npos)
        throw ELockgateError("The database path '" + path + "' holds a double quote");
    return "db=\"" + path + "\" timeout=" + std::to_string(busyTimeoutSeconds);
}

const char* const kCreateRoomTable = "create table if not exists T_Room("
                                     "RoomNo text not null primary key, "
                                     "LastCheckInTime real)";

const char* const kCreateIssueTable = "create table if not exists T_IssueCardRecord("
                                      "Id integer primary key autoincrement, "
                                      "RegisterId text, CardNo text, RoomNo text, CardType integer, "
                                      "LastCheckInTime real, CheckInTime real, CheckOutTime real, "
                                      "IsCopy integer, GuestName text, OpratingTime real)";

// One statement with its bound values, executed at once. The statement is
// built step by step rather than with "sql << ...": that form instantiates
// SOCI classes whose type information Debian's libsoci_core.so does not
// export, which the undefined-behaviour sanitizer's checks need.
template <typename... Exchanges>
soci::statement Execute(soci::session& sql, const char* text, const Exchanges&... exchanges)
{
    soci::statement statement(sql);
    (statement.exchange(exchanges), ...);
    statement.alloc();
    statement.prepare(text);
    statement.define_and_bind();
    statement.execute(true);
    return statement;
}

} // namespace

struct TDoorlockRecordManager::Session {
    soci::session sql;
};

TDoorlockRecordManager::TDoorlockRecordManager(std::string databasePath, int busyTimeoutSeconds)
    : DbFileName(std::move(databasePath)), session_(std::make_unique<Session>()),
      busyTimeoutSeconds_(busyTimeoutSeconds)
{
}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::Open()
{
    std::lock_guard lock(mutex_);
    // SQLite would make an empty database for a missing file; the store must
    // find the one that was created for it instead.
    std::error_code error;
    if (!std::filesystem::is_regular_file(DbFileName, error))
        throw ELockgateError("Could not find file '" + DbFileName + "'.");
    try {
        session_->sql.open(soci::sqlite3, ConnectString(DbFileName, busyTimeoutSeconds_));
    } catch (const ELockgateError&) {
        throw;
    } catch (const std::exception& e) {
        throw ELockgateError(e.what());
    }
}

void TDoorlockRecordManager::CreateDatabase(const std::string& path)
{
    try {
        soci::session sql(soci::sqlite3, ConnectString(path, 2));
        Execute(sql, kCreateRoomTable);
        Execute(sql, kCreateIssueTable);
    } catch (const ELockgateError&) {
        throw;
    } catch (const std::exception& e) {
        throw ELockgateError(e.what());
    }
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo)
{
    std::lock_guard lock(mutex_);
    try {
        double value = 0.0;
        soci::indicator indicator = soci::i_ok;
        soci::statement select =
            Execute(session_->sql, "select LastCheckInTime from T_Room where RoomNo=:RoomNo",
                    soci::use(roomNo, "RoomNo"), soci::into(value, indicator));
        if (!select.got_data() || indicator != soci::i_ok)
            return TDateTime{};
        return TDateTime{value};
    } catch (const std::exception& e) {
        Log(e.what());
        return TDateTime{};
    }
}

bool TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime)
{
    std::lock_guard lock(mutex_);
    long long changed = 0;
    try {
        double value = lastCheckInTime.Value;
        soci::statement update =
            Execute(session_->sql, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo",
                    soci::use(value, "LastCheckInTime"), soci::use(roomNo, "RoomNo"));
        changed = update.get_affected_rows();
    } catch (const std::exception& e) {
        Log(e.what());
        return false;
    }
    // A failed insert has logged its own error; the room's time is then simply
    // not remembered, which the next issue for the room repairs.
    if (changed == 0)
        InsertRoomLocked(roomNo, lastCheckInTime);
    return true;
}

bool TDoorlockRecordManager::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime)
{
    std::lock_guard lock(mutex_);
    return InsertRoomLocked(roomNo, lastCheckInTime);
}

bool TDoorlockRecordManager::InsertRoomLocked(const std::string& roomNo, TDateTime lastCheckInTime)
{
    try {
        double value = lastCheckInTime.Value;
        Execute(session_->sql,
                "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)",
                soci::use(roomNo, "RoomNo"), soci::use(value, "LastCheckInTime"));
    } catch (const std::exception& e) {
        Log(e.what());
        return false;
    }
    Log("新建房间" + roomNo);
    return true;
}

bool TDoorlockRecordManager::InsertIssueRecord(const std::string& registerId, const std::string& cardNo,
                                               const std::string& roomNo, int32_t cardType,
                                               TDateTime lastCheckInTime, TDateTime checkInTime,
                                               TDateTime checkOutTime, bool isCopy,
                                               const std::string& guestName, TDateTime opratingTime)
{
    std::lock_guard lock(mutex_);
    try {
        int type = cardType;
        double lastCheckIn = lastCheckInTime.Value;
        double checkIn = checkInTime.Value;
        double checkOut = checkOutTime.Value;
        int copy = isCopy ? 1 : 0;
        double operated = opratingTime.Value;
        Execute(session_->sql,
                "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
                ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)",
                soci::use(registerId, "RegisterId"), soci::use(cardNo, "CardNo"), soci::use(roomNo, "RoomNo"),
                soci::use(type, "CardType"), soci::use(lastCheckIn, "LastCheckInTime"),
                soci::use(checkIn, "CheckInTime"), soci::use(checkOut, "CheckOutTime"),
                soci::use(copy, "IsCopy"), soci::use(guestName, "GuestName"),
                soci::use(operated, "OpratingTime"));
    } catch (const std::exception& e) {
        Log(e.what());
        return false;
    }
    return true;
}

TDoorlockRecordManager::RoomTransaction::RoomTransaction(TDoorlockRecordManager& store, std::string roomNo)
    : store_(store), roomNo_(std::move(roomNo))
{
    std::unique_lock lock(store_.roomsMutex_);
    store_.roomReleased_.wait(lock, [this] { return store_.busyRooms_.count(roomNo_) == 0; });
    store_.busyRooms_.insert(roomNo_);
}

TDoorlockRecordManager::RoomTransaction::~RoomTransaction()
{
    {
        std::lock_guard lock(store_.roomsMutex_);
        store_.busyRooms_.erase(roomNo_);
    }
    store_.roomReleased_.notify_all();
}
