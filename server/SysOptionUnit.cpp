#include "SysOptionUnit.h"

#include <utility>

#include "IniFileUnit.h"
#include "PasswordUnit.h"

namespace {
const char Sys[] = "SysOption";
constexpr int32_t kMaxDelayMinutes = 3 * 1440;
const char Door[] = "DoorlockOption";

// A clear-text password from an older file never goes back to disk as such.
std::string PasswordToFile(const std::string& password)
{
    return IsPasswordHash(password) ? password : HashAdminPassword(password);
}

TSettingKey<TSysOption> PasswordKey()
{
    TTextKey<TSysOption> password{&TSysOption::Password, ""};
    // The initial password file is read only when the key is missing.
    password.DefaultFrom = InitialPasswordHash;
    password.ToFile = PasswordToFile;
    password.Secret = true;
    return {Sys, "Password", password, true};
}

TSettingTable<TSysOption> MakeTable()
{
    using T = TSysOption;
    return {
        PasswordKey(),
        Integer(Sys, "DoorlockPortNo", &T::DoorlockPortNo, 8886),
        Integer(Sys, "HandPortNo", &T::HandPortNo, 8886),
        Integer(Sys, "PolicePortNo", &T::PolicePortNo, 8885),
        Integer(Sys, "MemberPortNo", &T::MemberPortNo, 8883),
        Integer(Sys, "ScanPortNo", &T::ScanPortNo, 8881),
        YesNo(Sys, "WriteLog", &T::WriteLog, true),
        // Edited in the file only, as the hotel's keeping of records says.
        LoadOnly(Integer(Sys, "LogKeepDays", &T::LogKeepDays, 0, 0, 36500)),
        // Edited in the file only: a save leaves them as they are.
        LoadOnly(Text(Sys, "ListenAddress", &T::ListenAddress, "")),
        LoadOnly(Text(Sys, "AllowedClients", &T::AllowedClients, "")),
        LoadOnly(Integer(Sys, "MaxConnections", &T::MaxConnections, 256, 1, 1048576)),
        // A hotel system whose workstations all come through one address
        // (a terminal server, a NAT) still fits in the default.
        LoadOnly(Integer(Sys, "MaxConnectionsPerClient", &T::MaxConnectionsPerClient, 64, 1, 1048576)),
        LoadOnly(Integer(Sys, "RequestSeconds", &T::RequestSeconds, 30, 1, 3600)),
        // At most three days either way: a larger shift makes a card that
        // opens before the stay or long after it.
        Integer(Door, "DelayMinutes", &T::DelayMinutes, 0, -kMaxDelayMinutes, kMaxDelayMinutes),
        Integer(Door, "DelayMinutes2", &T::DelayMinutes2, 0, -kMaxDelayMinutes, kMaxDelayMinutes),
        YesNo(Door, "UseNativeDoorlockDb", &T::UseNativeDoorlockDb, false),
        YesNo(Door, "SaveDoorlockRecord", &T::SaveDoorlockRecord, false),
        YesNo(Door, "AutoReadDoorCard", &T::AutoReadDoorCard, false),
        Text(Door, "PmsServer", &T::PmsServer, "127.0.0.1"),
        Integer(Door, "PmsServerPort", &T::PmsServerPort, 9873),
        // Edited in the file only. The hotel system gives up after about 20 s.
        LoadOnly(Integer(Door, "EncoderWaitSeconds", &T::EncoderWaitSeconds, 10, 1, 15)),
    };
}
} // namespace

const TSettingTable<TSysOption>& SysOptionKeys()
{
    static const TSettingTable<TSysOption> table = MakeTable();
    return table;
}

TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName))
{
    ApplySettingDefaults(*this, SysOptionKeys());
}

void TSysOption::LoadFromFile()
{
    LoadSettings(*this, SysOptionKeys(), TIniFile(FileName));
    LoadWarnings.clear();
    // A value outside these keys' ranges would make wrong cards, a front
    // desk that waits without end or a log pruned to nothing; the default is
    // safe.
    const std::pair<const char*, const char*> checked[] = {
        {Door, "DelayMinutes"}, {Door, "DelayMinutes2"}, {Door, "EncoderWaitSeconds"}, {Sys, "LogKeepDays"}};
    for (const auto& [section, name] : checked) {
        const auto* key = FindSettingKey(SysOptionKeys(), section, name);
        const auto& integer = std::get<TIntegerKey<TSysOption>>(key->Type);
        const int32_t value = this->*integer.Field;
        if (integer.InRange(value))
            continue;
        this->*integer.Field = integer.Default;
        LoadWarnings.push_back(std::string(name) + "=" + std::to_string(value) + " in [" + section + "] of " +
                               FileName + " is outside " + std::to_string(integer.Min) + ".." +
                               std::to_string(integer.Max) + "; " + std::to_string(integer.Default) +
                               " is used instead");
    }
}

void TSysOption::SaveToFile() const
{
    SaveSettings(*this, SysOptionKeys(), TIniFile(FileName));
}
