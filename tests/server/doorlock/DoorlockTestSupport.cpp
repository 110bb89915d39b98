/*
 * Sets up the process-wide settings and log in a temporary folder for a door-lock test, and reads
 * back what the code under test left behind. The log is split into entries by the shape of its
 * time stamps. Table rows come through a separate read-only connection opened for each call, so
 * they show what is committed in the file, not what a store object holds in memory. Broken log
 * framing or a failed open or prepare throws, which ends the test.
 */
#include "DoorlockTestSupport.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"

DoorlockGlobals::DoorlockGlobals()
    : option(std::make_unique<TOption>(folder.File("Option.ini"))),
      sysOption(std::make_unique<TSysOption>(folder.File("Option.ini"))),
      logFile(std::make_unique<TLogFile>(folder.File("test.LOG"), sysOption.get()))
{
    // The guard gets plain pointers; the unique_ptr members stay the owners.
    guard_.InstallNone().Install(option.get()).Install(sysOption.get()).Install(logFile.get());
}

// Defined here because the header only forward-declares the three classes, and unique_ptr needs
// them complete to delete them.
DoorlockGlobals::~DoorlockGlobals() = default;

namespace {

// "yyyy-mm-dd hh:nn:ss " at position i.
bool StampAt(const std::string& text, std::size_t i)
{
    static const char shape[] = "dddd-dd-dd dd:dd:dd ";
    // The array size counts the closing NUL, so 20 characters are compared: in a text of 25 bytes,
    // position 5 is the last that can match. Only digits and separators are checked, not whether
    // the date exists.
    if (i + sizeof shape - 1 > text.size())
        return false;
    for (std::size_t k = 0; k + 1 < sizeof shape; ++k) {
        const char c = text[i + k];
        if (shape[k] == 'd' ? (c < '0' || c > '9') : c != shape[k])
            return false;
    }
    return true;
}

} // namespace

std::vector<std::string> DoorlockGlobals::LogEntries() const
{
    // Binary mode keeps each CR LF as written. A missing or empty log gives an empty list.
    std::ifstream in(logFile->FileName, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const std::size_t stamp = 20;
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        if (!StampAt(text, start))
            throw std::runtime_error("log entry without a time stamp at byte " + std::to_string(start));
        // An entry ends at the CR LF that is followed by the next stamp or the end.
        std::size_t end = text.find("\r\n", start + stamp);
        // A message may hold line breaks itself. For a stamp followed by "a", CR LF, "b", CR LF,
        // the break at byte 21 is passed over because "b" starts no stamp; the one at 24 ends the
        // text, so the entry is the four bytes from 20.
        while (end != std::string::npos && end + 2 < text.size() && !StampAt(text, end + 2))
            end = text.find("\r\n", end + 2);
        if (end == std::string::npos)
            throw std::runtime_error("log entry without its CR LF");
        entries.push_back(text.substr(start + stamp, end - start - stamp));
        start = end + 2;
    }
    return entries;
}

namespace {

class Database {
public:
    explicit Database(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The caller must finalize the statement before the Database goes, as sqlite3_close refuses to
    // close a connection with open statements.
    sqlite3_stmt* Prepare(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        return statement;
    }

private:
    sqlite3* db_ = nullptr;
};

std::string Text(sqlite3_stmt* statement, int column)
{
    // SQLite returns a null pointer for a NULL column, which must not reach std::string.
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

} // namespace

std::optional<double> RoomTimeInFile(const std::string& dbPath, const std::string& roomNo)
{
    Database db(dbPath);
    sqlite3_stmt* statement = db.Prepare("select LastCheckInTime from T_Room where RoomNo=?1");
    sqlite3_bind_text(statement, 1, roomNo.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<double> value;
    // Without the type check a NULL would read as 0.0, like a stored zero.
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL)
        value = sqlite3_column_double(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

int RoomRowCount(const std::string& dbPath)
{
    Database db(dbPath);
    sqlite3_stmt* statement = db.Prepare("select count(*) from T_Room");
    // An aggregate without grouping yields one row even for an empty table.
    sqlite3_step(statement);
    const int count = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    return count;
}

std::vector<IssueRow> IssueRowsInFile(const std::string& dbPath)
{
    Database db(dbPath);
    // The column numbers below follow this list's order; sorting by Id lets tests check the order
    // of insertion.
    sqlite3_stmt* statement =
        db.Prepare("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, "
                   "IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by Id");
    std::vector<IssueRow> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        IssueRow row;
        row.RegisterId = Text(statement, 0);
        row.CardNo = Text(statement, 1);
        row.RoomNo = Text(statement, 2);
        row.CardType = sqlite3_column_int(statement, 3);
        row.LastCheckInTime = sqlite3_column_double(statement, 4);
        row.CheckInTime = sqlite3_column_double(statement, 5);
        row.CheckOutTime = sqlite3_column_double(statement, 6);
        row.IsCopy = sqlite3_column_int(statement, 7);
        row.GuestName = Text(statement, 8);
        row.OpratingTime = sqlite3_column_double(statement, 9);
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
}

TDateTime At(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    TDateTimeParts parts;
    parts.Year = year;
    parts.Month = month;
    parts.Day = day;
    parts.Hour = hour;
    parts.Minute = minute;
    parts.Second = second;
    parts.Millisecond = millisecond;
    return EncodeDateTime(parts);
}
