/*
 * Reads a database file through sqlite3 directly and computes the day counts its date-times are
 * compared with. QueryRows opens and closes its own read-only connection on each call, so nothing
 * is cached between queries. DatabaseLock instead keeps one connection with an open transaction,
 * and the lock lasts until that transaction ends.
 */
#include "StoreReader.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace e2e {

std::vector<Row> QueryRows(const std::string& dbPath, const std::string& sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // it is null only when memory ran out.
        const std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + dbPath + ": " + reason);
    }
    // Waits up to five seconds for another connection's lock before failing as busy.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        const std::string reason = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(sql + ": " + reason);
    }
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            Cell cell;
            // Taken before the text, because that conversion can leave the column's type
            // undefined.
            cell.type = sqlite3_column_type(statement, c);
            cell.real = sqlite3_column_double(statement, c);
            if (const auto* text = sqlite3_column_text(statement, c))
                cell.text = reinterpret_cast<const char*>(text);
            row[sqlite3_column_name(statement, c)] = cell;
        }
        rows.push_back(std::move(row));
    }
    // Copied now, since closing the connection ends the message's lifetime.
    const std::string reason = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sql + ": " + reason);
    return rows;
}

double DayCount(int year, int month, int day, int hour, int minute, int second)
{
    using namespace std::chrono;
    const sys_days date = std::chrono::year{year} / month / day;
    const sys_days epoch = std::chrono::year{1899} / 12 / 30;
    // For example, 1900-01-01 18:00 is 2 days plus 64800 / 86400, so 2.75.
    return static_cast<double>((date - epoch).count()) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

double NowDayCount()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return DayCount(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec) +
           static_cast<double>(ms) / 86400000.0;
}

DatabaseLock::DatabaseLock(const std::string& dbPath)
{
    // No busy timeout is set, so a database already locked throws at once. The destructor does not
    // run after a throwing constructor, hence the close here.
    if (sqlite3_open_v2(dbPath.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot lock " + dbPath + ": " + reason);
    }
}

DatabaseLock::~DatabaseLock()
{
    Release();
}

void DatabaseLock::Release()
{
    // Makes a second call harmless, such as the destructor's after an explicit Release.
    if (!db_)
        return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
}

} // namespace e2e
