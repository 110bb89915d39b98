#pragma once
// Where the issued-card record store lives: section [RecordStore] of
// Option.ini. Backend is "sqlite3" (the default: Client.db beside Option.ini)
// or "postgresql", for a hotel whose front desks share one database; then
// Connection is a libpq connection string of keywords. The password never
// comes from Option.ini: libpq's pass file supplies it.
#include <string>

enum class TRecordBackend { Sqlite3, PostgreSql };

struct TRecordStoreSettings {
    TRecordBackend Backend = TRecordBackend::Sqlite3;
    // SQLite: the full path of the database file.
    std::string DatabaseFile;
    // PostgreSQL: Connection as Option.ini has it, and as the store hands it
    // to libpq, with the time-outs added that the configured string leaves unset.
    std::string Configured;
    std::string Connection;
    // Where issue records wait that the store refused; empty: in memory only.
    std::string SpoolFile;
    // SQLite: how long a statement waits for a lock held by another connection.
    int BusyTimeoutSeconds = 2;
    // PostgreSQL: how long one statement (or making a connection) may take
    // before the store gives up on it and drops its connection, whatever the
    // server does meanwhile ([RecordStore] StoreSeconds).
    int StoreSeconds = 5;
    // Not empty when the settings cannot be used (an unknown backend, a
    // connection string libpq rejects or one that holds a password); the
    // store then fails every operation with this text.
    std::string Error;
};

// The settings of Option.ini at iniPath; without the section, SQLite in
// sqliteFile. The spool file is IssueRecords.spool beside Option.ini. Never
// throws: a problem goes to Error.
TRecordStoreSettings ReadRecordStoreSettings(const std::string& iniPath, const std::string& sqliteFile);

// A libpq connection string with the defaults this program relies on to stay
// responsive when the database is away: connect_timeout storeSeconds, statement_timeout
// 5 s (as "-c statement_timeout=5000" in options), TCP keepalives and a TCP user
// time-out, and lockgate as the fallback application name. A keyword the
// string sets keeps its value. Throws ELockgateError for a string libpq cannot
// parse and for one that holds a password.
std::string PostgreSqlConnection(const std::string& configured, int storeSeconds = 5);

// The spool file of a home folder.
std::string SpoolFileIn(const std::string& folder);

// "sqlite3 <file>" or "postgresql <connection string>", its secrets masked
// (MaskConnectionSecrets): for the log and --check.
std::string DescribeRecordStore(const TRecordStoreSettings& settings);

// text with every part of the connection string configured that may be a
// secret replaced by "***", wherever text quotes it (as written, unquoted,
// unescaped or percent-decoded): the values of password and sslpassword
// and of keywords libpq does not know, the password of a URI's user
// information, and every word without "=" (a pass-file line put there, the
// rest of a password with a blank that lost its quotes). For every text that
// may quote the string: its description, libpq's and the server's errors.
std::string MaskConnectionSecrets(const std::string& text, const std::string& configured);
// The same with the configured string of settings.
std::string MaskStoreSecrets(const TRecordStoreSettings& settings, const std::string& text);
