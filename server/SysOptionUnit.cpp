#include "SysOptionUnit.h"

#include "IniFileUnit.h"
#include "PasswordUnit.h"

TSysOption* SysOption = nullptr;

namespace {
const char Sys[] = "SysOption";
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
        // Edited in the file only: a save leaves them as they are.
        LoadOnly(Text(Sys, "ListenAddress", &T::ListenAddress, "")),
        LoadOnly(Text(Sys, "AllowedClients", &T::AllowedClients, "")),
        LoadOnly(Integer(Sys, "MaxConnections", &T::MaxConnections, 256, 1, 1048576)),
        Integer(Door, "DelayMinutes", &T::DelayMinutes, 0),
        Integer(Door, "DelayMinutes2", &T::DelayMinutes2, 0),
        YesNo(Door, "UseNativeDoorlockDb", &T::UseNativeDoorlockDb, false),
        YesNo(Door, "SaveDoorlockRecord", &T::SaveDoorlockRecord, false),
        YesNo(Door, "AutoReadDoorCard", &T::AutoReadDoorCard, false),
        Text(Door, "PmsServer", &T::PmsServer, "127.0.0.1"),
        Integer(Door, "PmsServerPort", &T::PmsServerPort, 9873),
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
}

void TSysOption::SaveToFile() const
{
    SaveSettings(*this, SysOptionKeys(), TIniFile(FileName));
}
