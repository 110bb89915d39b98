/*
 * Keeps the [Console] settings in one table of keys that drives the defaults, the reading of the
 * ini file and the range check. Constructing a TConsoleOption only applies the defaults;
 * LoadFromFile must be called for the file's values, and ConsoleSettingsProblem then says whether
 * they can serve.
 */
#include "ConsoleOptionUnit.h"

#include "IniFileUnit.h"

namespace {

const char Section[] = "Console";

TSettingTable<TConsoleOption> MakeTable()
{
    using T = TConsoleOption;
    // The integer rows end in default, lowest and highest value; the defaults equal the initial
    // values in the class, so change both together.
    return {
        LoadOnly(Integer(Section, "Port", &T::Port, 0, 0, 65535)),
        LoadOnly(Text(Section, "Certificate", &T::Certificate, "")),
        LoadOnly(Text(Section, "PrivateKey", &T::PrivateKey, "")),
        LoadOnly(YesNo(Section, "AllowPlainHttp", &T::AllowPlainHttp, false)),
        LoadOnly(Text(Section, "AllowedClients", &T::AllowedClients, "127.0.0.1")),
        LoadOnly(Text(Section, "MetricsAllowedClients", &T::MetricsAllowedClients, "127.0.0.1")),
        LoadOnly(Integer(Section, "Recent", &T::Recent, 1000, 10, 100000)),
        LoadOnly(Integer(Section, "SessionMinutes", &T::SessionMinutes, 30, 1, 1440)),
        LoadOnly(Integer(Section, "MaxConnections", &T::MaxConnections, 64, 1, 100000)),
        LoadOnly(Integer(Section, "MaxConnectionsPerClient", &T::MaxConnectionsPerClient, 16, 1, 100000)),
        LoadOnly(Integer(Section, "HandshakeSeconds", &T::HandshakeSeconds, 10, 1, 300)),
        LoadOnly(Integer(Section, "RequestSeconds", &T::RequestSeconds, 10, 1, 300)),
    };
}

} // namespace

const TSettingTable<TConsoleOption>& ConsoleKeys()
{
    // Built on the first call, so it is ready even for a static object's constructor.
    static const TSettingTable<TConsoleOption> table = MakeTable();
    return table;
}

TConsoleOption::TConsoleOption(std::string fileName) : FileName(std::move(fileName))
{
    ApplySettingDefaults(*this, ConsoleKeys());
}

void TConsoleOption::LoadFromFile()
{
    LoadSettings(*this, ConsoleKeys(), TIniFile(FileName));
}

std::string ConsoleSettingsProblem(const TConsoleOption& o)
{
    for (const TSettingKey<TConsoleOption>& key : ConsoleKeys()) {
        // Null for the text and yes/no keys, which have no range; Port=70000 gives "Port=70000 in
        // [Console] lies outside 0..65535".
        const auto* integer = std::get_if<TIntegerKey<TConsoleOption>>(&key.Type);
        if (integer && !integer->InRange(o.*integer->Field))
            return std::string(key.Name) + "=" + std::to_string(o.*integer->Field) +
                   " in [Console] lies outside " + std::to_string(integer->Min) + ".." +
                   std::to_string(integer->Max);
    }
    // Port is not looked at, so the defaults, with Port 0 and no certificate, get this answer too.
    if (!o.AllowPlainHttp && (o.Certificate.empty() || o.PrivateKey.empty()))
        return "HTTPS needs Certificate and PrivateKey in [Console] (or AllowPlainHttp=1 for 127.0.0.1 only)";
    return {};
}
