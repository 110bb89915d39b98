#include "RecordStoreSettingsUnit.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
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
        // Without the backslash a quote inside the value would end it early: it's becomes 'it\'s'.
        if (c == '\\' || c == '\'')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

bool IsBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The keywords the string sets, in libpq's own order, with their values.
std::vector<std::pair<std::string, std::string>> ParseConnection(const std::string& configured)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(configured.c_str(), &error);
    if (!options) {
        std::string reason = error ? error : "out of memory";
        PQfreemem(error);
        // libpq ends its message with a line break; the reason goes inside a line.
        while (!reason.empty() && IsBlank(reason.back()))
            reason.pop_back();
        throw ELockgateError("The record store's connection string cannot be read: " + reason);
    }
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> owner(options, PQconninfoFree);
    std::vector<std::pair<std::string, std::string>> set;
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        if (option->val)
            set.emplace_back(option->keyword, option->val);
    return set;
}

// The keywords libpq knows, and which of them it keeps out of sight (a
// display character "*": the password and the client key's passphrase).
const std::map<std::string, bool>& KnownKeywords()
{
    static const std::map<std::string, bool> known = [] {
        std::map<std::string, bool> keywords;
        std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> defaults(PQconndefaults(),
                                                                                PQconninfoFree);
        for (const PQconninfoOption* option = defaults.get(); option && option->keyword; ++option)
            keywords[option->keyword] =
                option->dispchar && std::string(option->dispchar).find('*') != std::string::npos;
        return keywords;
    }();
    return known;
}

// Whether a keyword's value may be a secret: a password, or a keyword libpq
// does not know (a misspelt password would otherwise be shown as written).
bool SecretKeyword(const std::string& keyword)
{
    const auto known = KnownKeywords().find(keyword);
    return known == KnownKeywords().end() || known->second;
}

void AddSecret(std::vector<std::string>& secrets, const std::string& secret)
{
    if (!secret.empty())
        secrets.push_back(secret);
}

// The keyword=value form as libpq reads it: a value in single quotes or up
// to the next blank, a backslash escaping the character after it. A word
// without "=" (a pass-file line pasted in, the rest of a password with a
// blank that lost its quotes) is taken for a secret as a whole.
void KeywordSecrets(const std::string& text, std::vector<std::string>& secrets)
{
    std::size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < text.size() && IsBlank(text[at]))
            ++at;
    };
    for (skipBlanks(); at < text.size(); skipBlanks()) {
        const std::size_t start = at;
        while (at < text.size() && !IsBlank(text[at]) && text[at] != '=')
            ++at;
        const std::string keyword = text.substr(start, at - start);
        skipBlanks();
        if (at >= text.size() || text[at] != '=') {
            AddSecret(secrets, keyword);
            continue;
        }
        ++at;
        skipBlanks();
        const std::size_t valueStart = at;
        const bool quoted = at < text.size() && text[at] == '\'';
        std::string value;
        for (at += quoted ? 1 : 0; at < text.size(); ++at) {
            if (quoted ? text[at] == '\'' : IsBlank(text[at]))
                break;
            if (text[at] == '\\' && at + 1 < text.size())
                ++at;
            value += text[at];
        }
        if (quoted && at < text.size())
            ++at;
        if (SecretKeyword(keyword)) {
            AddSecret(secrets, text.substr(valueStart, at - valueStart));
            AddSecret(secrets, value);
        }
    }
}

std::string PercentDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// postgresql://user:secret@host/db?password=secret: the password of the
// user information and the values of secret query parameters, as written
// and decoded. The user information is taken up to the last "@" before the
// query, so that a password holding "/" or "@" is masked whole.
void UriSecrets(const std::string& text, std::size_t afterScheme, std::vector<std::string>& secrets)
{
    const std::size_t query = text.find('?', afterScheme);
    const std::size_t at = text.rfind('@', query == std::string::npos ? std::string::npos : query);
    if (at != std::string::npos && at >= afterScheme) {
        const std::size_t colon = text.find(':', afterScheme);
        if (colon != std::string::npos && colon < at) {
            AddSecret(secrets, text.substr(colon + 1, at - colon - 1));
            AddSecret(secrets, PercentDecoded(text.substr(colon + 1, at - colon - 1)));
        }
    }
    if (query == std::string::npos)
        return;
    for (std::size_t start = query + 1; start <= text.size();) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string parameter = text.substr(start, end - start);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string::npos) {
            AddSecret(secrets, parameter);
        } else if (SecretKeyword(PercentDecoded(parameter.substr(0, equals)))) {
            AddSecret(secrets, parameter.substr(equals + 1));
            AddSecret(secrets, PercentDecoded(parameter.substr(equals + 1)));
        }
        start = end + 1;
    }
}

// Every text in configured that may be a secret, longest first.
std::vector<std::string> SecretsOf(const std::string& configured)
{
    std::vector<std::string> secrets;
    std::size_t afterScheme = 0;
    for (const char* scheme : {"postgresql://", "postgres://"})
        if (configured.rfind(scheme, 0) == 0)
            afterScheme = std::string(scheme).size();
    if (afterScheme > 0)
        UriSecrets(configured, afterScheme, secrets);
    else
        KeywordSecrets(configured, secrets);
    // What libpq itself reads as a password, however it was spelt.
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
        PQconninfoParse(configured.c_str(), nullptr), PQconninfoFree);
    for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option)
        if (option->val && SecretKeyword(option->keyword))
            AddSecret(secrets, option->val);
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

} // namespace

std::string MaskConnectionSecrets(const std::string& text, const std::string& configured)
{
    std::string masked = text;
    for (const std::string& secret : SecretsOf(configured))
        for (std::size_t at = masked.find(secret); at != std::string::npos; at = masked.find(secret, at + 3))
            masked.replace(at, secret.size(), "***");
    return masked;
}

std::string MaskStoreSecrets(const TRecordStoreSettings& settings, const std::string& text)
{
    return MaskConnectionSecrets(text, settings.Configured);
}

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
        // libpq's reason may quote the string it could not read.
        settings.Error = MaskConnectionSecrets(e.what(), settings.Configured);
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
    return "postgresql " + MaskConnectionSecrets(settings.Configured, settings.Configured);
}
