#pragma once
// Client.db as the tests see it: opened read-only with sqlite3's own API, so
// the rows are checked without the store's code in between; and a second
// connection that holds the database locked, as another program could.
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

struct Cell {
    int type = SQLITE_NULL;
    std::string text; // the value as sqlite3 renders it as text
    double real = 0;
};

using Row = std::map<std::string, Cell>;

// All rows of a query, column name to value. Throws std::runtime_error with
// sqlite3's message when the database cannot be opened or the query fails.
std::vector<Row> QueryRows(const std::string& dbPath, const std::string& sql);

// Days since 1899-12-30 00:00 for a local date and time, the form the store
// keeps date-times in.
double DayCount(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The present local time as a day count.
double NowDayCount();

// Holds an exclusive lock on the database from construction until Release
// or destruction.
class DatabaseLock {
public:
    explicit DatabaseLock(const std::string& dbPath);
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
    void Release();

private:
    sqlite3* db_ = nullptr;
};

} // namespace e2e
