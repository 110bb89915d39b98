#include "RecordStoreSettingsUnit.h"

#include <libpq-fe.h>

#include <map>
#include <memory>
#include <vector>

#include "IniFileUnit.h"
#include "LockgateErrorUnit.h"

namespace {

const char Section[] = "RecordStore";

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A value as libpq reads it back: in single quotes, with backslash and quote escaped.
std::string Quoted(const std::string& value)
{
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// The keywords the string sets, in libpq's own order, with their values.
std::vector<std::pair<std::string, std::string>> ParseConnection(const std::string& configured)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(configured.c_str(), &error);
    if (!options) {
        const std::string reason = error ? error : "out of memory";
        PQfreemem(error);
        throw ELockgateError("The record store's connection string cannot be read: " + reason);
    }
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> owner(options, PQconninfoFree);
    std::vector<std::pair<std::string, std::string>> set;
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        if (option->val)
            set.emplace_back(option->keyword, option->val);
    return set;
}

} // namespace

std::string PostgreSqlConnection(const std::string& configured, int storeSeconds)
{
    auto keywords = ParseConnection(configured);
    std::map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < keywords.size(); ++i)
        byName[keywords[i].first] = i;
    if (byName.count("password"))
        throw ELockgateError("The record store's connection string holds a password; keep it in the "
                             "PostgreSQL pass file (~/.pgpass, PGPASSFILE or passfile=) instead");
    const auto options = byName.find("options");
    if (options == byName.end())
        keywords.emplace_back("options", "-c statement_timeout=5000");
    else if (keywords[options->second].second.find("statement_timeout") == std::string::npos)
        keywords[options->second].second += " -c statement_timeout=5000";
    // Without these a database that has gone away would hold a request's
    // thread for as long as the operating system keeps trying.
    const std::string connectTimeout = std::to_string(storeSeconds);
    const std::pair<const char*, const char*> defaults[] = {{"connect_timeout", connectTimeout.c_str()},
                                                            {"keepalives", "1"},
                                                            {"keepalives_idle", "5"},
                                                            {"keepalives_interval", "2"},
                                                            {"keepalives_count", "2"},
                                                            {"tcp_user_timeout", "9000"},
                                                            {"fallback_application_name", "lockgate"}};
    for (const auto& [keyword, value] : defaults)
        if (!byName.count(keyword))
            keywords.emplace_back(keyword, value);
    std::string connection;
    for (const auto& [keyword, value] : keywords)
        connection += (connection.empty() ? "" : " ") + keyword + "=" + Quoted(value);
    return connection;
}

TRecordStoreSettings ReadRecordStoreSettings(const std::string& iniPath, const std::string& sqliteFile)
{
    const TIniFile ini(iniPath);
    TRecordStoreSettings settings;
    settings.DatabaseFile = sqliteFile;
    const std::size_t slash = iniPath.find_last_of('/');
    settings.SpoolFile = SpoolFileIn(slash == std::string::npos ? "." : iniPath.substr(0, slash));
    const std::string backend = Lower(ini.ReadString(Section, "Backend", "sqlite3"));
    settings.Configured = ini.ReadString(Section, "Connection", "");
    if (backend == "sqlite3" || backend.empty())
        return settings;
    if (backend != "postgresql") {
        settings.Error =
            "Unknown record store backend '" + backend + "' in [RecordStore] (sqlite3 or postgresql)";
        return settings;
    }
    settings.Backend = TRecordBackend::PostgreSql;
    const int32_t storeSeconds = ini.ReadInteger(Section, "StoreSeconds", settings.StoreSeconds);
    if (storeSeconds >= 1 && storeSeconds <= 60)
        settings.StoreSeconds = storeSeconds;
    try {
        settings.Connection = PostgreSqlConnection(settings.Configured, settings.StoreSeconds);
    } catch (const ELockgateError& e) {
        settings.Error = e.what();
    }
    return settings;
}

std::string SpoolFileIn(const std::string& folder)
{
    return (folder.empty() ? std::string(".") : folder) + "/IssueRecords.spool";
}

std::string DescribeRecordStore(const TRecordStoreSettings& settings)
{
    if (settings.Backend == TRecordBackend::Sqlite3)
        return "sqlite3 " + settings.DatabaseFile;
    return "postgresql " + settings.Configured;
}
