// Where the record store lives, as [RecordStore] in Option.ini says, and the
// connection string handed to libpq.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <fstream>
#include <map>

#include "DoorlockRecordManagerUnit.h"
#include "DoorlockTestSupport.h"
#include "LockgateErrorUnit.h"
#include "RecordStoreSettingsUnit.h"

namespace {

// The keywords of a connection string as libpq reads them back.
std::map<std::string, std::string> Keywords(const std::string& connection)
{
    // PQconninfoParse returns null and fills error when the string cannot be read. The array is
    // then never walked, and the parser's own message shows up in the test failure. On success it
    // lists the known keywords, ending with an entry whose keyword is null; those the string does
    // not mention have a null val and are left out of the map, so a test can tell unset from
    // empty.
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
    EXPECT_NE(options, nullptr) << (error ? error : "");
    std::map<std::string, std::string> set;
    for (const PQconninfoOption* o = options; o && o->keyword; ++o)
        if (o->val)
            set[o->keyword] = o->val;
    // Both the array and the message are allocated by libpq and must go back through its own
    // functions. Each accepts null, so the failing parse needs no branch here.
    PQconninfoFree(options);
    PQfreemem(error);
    return set;
}

// One [RecordStore] section and what reading it must give. When error is set the connection string
// is not looked at, so the keywords of such a case stay empty.
struct SettingsCase {
    const char* name;
    const char* section; // the [RecordStore] lines, or nullptr for none
    TRecordBackend backend;
    const char* error;                           // a piece of Error, or nullptr when there is none
    std::map<std::string, std::string> keywords; // some of the keywords handed to libpq
};

class RecordStoreSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(RecordStoreSettings, AreReadAsWritten)
{
    const SettingsCase& c = GetParam();
    DoorlockGlobals globals;
    const std::string ini = globals.folder.File("Option.ini");
    // Binary mode keeps the CRLF line ends exactly as the cases write them. A null section leaves
    // out the [RecordStore] header as well, which is not the same as an empty section.
    std::ofstream(ini, std::ios::binary) << (std::string("[SysOption]\r\nWriteLog=1\r\n") +
                                             (c.section ? std::string("[RecordStore]\r\n") + c.section : ""));
    const TRecordStoreSettings settings = ReadRecordStoreSettings(ini, globals.folder.File("Client.db"));
    EXPECT_EQ(settings.Backend, c.backend);
    EXPECT_EQ(settings.DatabaseFile, globals.folder.File("Client.db"));
    // Backend and DatabaseFile are checked before this point because they must be right even for
    // settings with an error. The connection string is parsed only when there is none.
    if (c.error) {
        EXPECT_NE(settings.Error.find(c.error), std::string::npos) << settings.Error;
        return;
    }
    EXPECT_EQ(settings.Error, "");
    const auto keywords = Keywords(settings.Connection);
    // Only the listed keywords are compared, so further defaults in the string do not fail a case.
    // A missing one is compared as "(unset)" and reported, where at() alone would throw.
    for (const auto& [keyword, value] : c.keywords)
        EXPECT_EQ(keywords.count(keyword) ? keywords.at(keyword) : "(unset)", value) << keyword;
}

// The defaults fill gaps and do not replace what the hotel wrote. connect_timeout=2 stays 2, and
// "-c search_path=desk" gets " -c statement_timeout=5000" appended. In the URI, %20 and %3D decode
// to a blank and "=", so options already sets statement_timeout=900 and nothing is added. The
// backend name is matched without regard to case, but "postgres" is not accepted as a short form:
// it gives an error and leaves Backend at Sqlite3.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordStoreSettings,
    ::testing::Values(
        SettingsCase{"NoSection", nullptr, TRecordBackend::Sqlite3, nullptr, {}},
        SettingsCase{"Sqlite", "Backend=SQLite3\r\n", TRecordBackend::Sqlite3, nullptr, {}},
        SettingsCase{"PostgreSqlWithDefaults",
                     "Backend=PostgreSQL\r\nConnection=host=db.hotel.lan dbname=lockgate user=lockgate\r\n",
                     TRecordBackend::PostgreSql,
                     nullptr,
                     {{"host", "db.hotel.lan"},
                      {"dbname", "lockgate"},
                      {"connect_timeout", "5"},
                      {"tcp_user_timeout", "9000"},
                      {"keepalives_idle", "5"},
                      {"options", "-c statement_timeout=5000"},
                      {"fallback_application_name", "lockgate"}}},
        SettingsCase{
            "OwnTimeOutsAndOptionsKept",
            "Backend=postgresql\r\nConnection=host=h connect_timeout=2 options='-c search_path=desk' "
            "application_name='front desk 2'\r\n",
            TRecordBackend::PostgreSql,
            nullptr,
            {{"connect_timeout", "2"},
             {"options", "-c search_path=desk -c statement_timeout=5000"},
             {"application_name", "front desk 2"}}},
        SettingsCase{
            "OwnStatementTimeOutKept",
            "Backend=postgresql\r\nConnection=postgresql://h/d?options=-c%20statement_timeout%3D900\r\n",
            TRecordBackend::PostgreSql,
            nullptr,
            {{"host", "h"}, {"dbname", "d"}, {"options", "-c statement_timeout=900"}}},
        SettingsCase{"PasswordRefused",
                     "Backend=postgresql\r\nConnection=host=h password=secret\r\n",
                     TRecordBackend::PostgreSql,
                     "pass file",
                     {}},
        SettingsCase{"UnreadableString",
                     "Backend=postgresql\r\nConnection=host='open\r\n",
                     TRecordBackend::PostgreSql,
                     "cannot be read",
                     {}},
        SettingsCase{"UnknownBackend",
                     "Backend=postgres\r\n",
                     TRecordBackend::Sqlite3,
                     "Unknown record store backend 'postgres'",
                     {}}),
    [](const ::testing::TestParamInfo<SettingsCase>& param) { return std::string(param.param.name); });

// Secrets in the connection string, however they got there, are masked in
// the store's description, in the reason it cannot be used (libpq's own
// reason quotes what it could not read) and in whatever the store logs.
struct SecretCase {
    const char* name;
    std::string connection;
    std::string described;           // after "postgresql "
    std::vector<std::string> hidden; // texts no output may hold
};

void PrintTo(const SecretCase& c, std::ostream* os)
{
    *os << c.connection;
}

class ConnectionSecrets : public ::testing::TestWithParam<SecretCase> {};

TEST_P(ConnectionSecrets, AreMaskedWhereverTheyAreQuoted)
{
    const SecretCase& c = GetParam();
    DoorlockGlobals globals;
    const std::string ini = globals.folder.File("Option.ini");
    std::ofstream(ini, std::ios::binary)
        << "[RecordStore]\r\nBackend=postgresql\r\nConnection=" + c.connection + "\r\n";
    const TRecordStoreSettings settings = ReadRecordStoreSettings(ini, globals.folder.File("Client.db"));
    ASSERT_EQ(settings.Configured, c.connection);
    EXPECT_EQ(DescribeRecordStore(settings), "postgresql " + c.described);
    TDoorlockRecordManager store(settings);
    EXPECT_FALSE(store.UpdateLastCheckInTime("101", At(2013, 5, 6, 15, 30)));
    // What libpq and the server could say about the string, quoted whole.
    const std::string quoting = "invalid connection option: \"" + c.connection + "\"";
    std::vector<std::string> outputs = {DescribeRecordStore(settings), settings.Error, store.Ping(),
                                        MaskStoreSecrets(settings, quoting)};
    for (const std::string& entry : globals.LogEntries())
        outputs.push_back(entry);
    for (const std::string& output : outputs)
        for (const std::string& secret : c.hidden)
            EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in " << output;
    // A string without secrets is quoted as it is.
    EXPECT_EQ(MaskStoreSecrets(settings, quoting) == quoting, c.hidden.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionSecrets,
    ::testing::Values(
        SecretCase{"Keyword", "host=h password=Zebra-41 user=u", "host=h password=*** user=u", {"Zebra-41"}},
        SecretCase{"QuotedWithBlanks",
                   "host=h password = 'Ze bra\\'41'",
                   "host=h password = ***",
                   {"Ze bra", "bra'41", "bra\\'41"}},
        SecretCase{"UriUserInformation",
                   "postgresql://lockgate:Zebra%2F42@db.hotel.lan:5432/lockgate",
                   "postgresql://lockgate:***@db.hotel.lan:5432/lockgate",
                   {"Zebra%2F42", "Zebra/42"}},
        SecretCase{"UriUserInformationWithAnAt",
                   "postgres://lockgate:Ze@bra-42@db/lockgate",
                   "postgres://lockgate:***@db/lockgate",
                   {"Ze@bra", "bra-42"}},
        SecretCase{"UriQueryParameter",
                   "postgresql://db/lockgate?user=lockgate&password=Zebra-43&sslmode=disable",
                   "postgresql://db/lockgate?user=lockgate&password=***&sslmode=disable",
                   {"Zebra-43"}},
        SecretCase{
            "PassFileLinePutThere", "db.hotel.lan:5432:lockgate:lockgate:Zebra-44", "***", {"Zebra-44"}},
        SecretCase{"BlankThatLostItsQuotes",
                   "host=h password=Zebra 45th",
                   "host=h password=*** ***",
                   {"Zebra", "45th"}},
        SecretCase{"MisspeltKeyword", "host=h pasword=Zebra-46", "host=h pasword=***", {"Zebra-46"}},
        SecretCase{"KeyPassphrase",
                   "host=h sslpassword=Zebra-47 user=u",
                   "host=h sslpassword=*** user=u",
                   {"Zebra-47"}},
        SecretCase{"PassFileNamedIsNoSecret",
                   "host=h password=Zebra-48 passfile=/srv/lockgate/.pgpass",
                   "host=h password=*** passfile=/srv/lockgate/.pgpass",
                   {"Zebra-48"}},
        SecretCase{"NoSecret",
                   "host=db.hotel.lan dbname=lockgate user=lockgate",
                   "host=db.hotel.lan dbname=lockgate user=lockgate",
                   {}}),
    [](const ::testing::TestParamInfo<SecretCase>& param) { return std::string(param.param.name); });

// A value with blanks, quotes and backslashes reaches libpq as it was written.
TEST(RecordStoreConnection, KeepsEveryCharacterOfAValue)
{
    // Two layers of escaping are at work. The compiler turns this into user='o\'brien' and
    // passfile='/srv/a b\\c', and libpq then removes its own backslashes, which leaves o'brien and
    // /srv/a b\c.
    const std::string connection = PostgreSqlConnection("host=h user='o\\'brien' passfile='/srv/a b\\\\c'");
    const auto keywords = Keywords(connection);
    EXPECT_EQ(keywords.at("user"), "o'brien");
    EXPECT_EQ(keywords.at("passfile"), "/srv/a b\\c");
    EXPECT_EQ(connection.find("secret"), std::string::npos);
}

// Settings that cannot be used leave the store unopened: every operation
// fails with the reason in the log, and nothing is created.
TEST(RecordStoreConnection, UnusableSettingsFailEveryOperationWithTheReason)
{
    DoorlockGlobals globals;
    TRecordStoreSettings settings;
    settings.Backend = TRecordBackend::PostgreSql;
    settings.Configured = "host=h password=secret";
    settings.Error = "The record store's connection string holds a password";
    TDoorlockRecordManager store(settings, globals.logFile.get());
    EXPECT_THROW(store.Open(), ELockgateError);
    EXPECT_THROW(store.CreateSchema(), ELockgateError);
    EXPECT_EQ(store.Ping(), settings.Error);
    EXPECT_FALSE(store.UpdateLastCheckInTime("101", At(2013, 5, 6, 15, 30)));
    {
        TDoorlockRecordManager::RoomTransaction held(store, "101");
        bool failed = false;
        EXPECT_EQ(store.GetLastCheckInTime("101", &failed).Value, 0.0);
        EXPECT_TRUE(failed);
        EXPECT_FALSE(held.Commit());
    }
    EXPECT_EQ(globals.LogEntries(), (std::vector<std::string>{settings.Error, settings.Error}));
}

// The SQLite store keeps a write-ahead log and syncs every commit.
TEST(RecordStoreConnection, SqliteKeepsAWriteAheadLog)
{
    DoorlockGlobals globals;
    const std::string path = globals.folder.File("Client.db");
    TDoorlockRecordManager::CreateDatabase(path);
    TDoorlockRecordManager store(path, 1, globals.logFile.get());
    store.Open();
    EXPECT_TRUE(store.InsertRoom("101", At(2013, 5, 6, 15, 30)));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "pragma journal_mode", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    sqlite3_finalize(statement);
    sqlite3_close(db);
    EXPECT_EQ(store.Ping(), "");
    EXPECT_EQ(store.Description(), "sqlite3 " + path);
}

} // namespace
