#include "SysOptionUnit.h"

#include "IniFileUnit.h"
#include "PasswordUnit.h"

TSysOption* SysOption = nullptr;

namespace {
const char Sys[] = "SysOption";
const char Door[] = "DoorlockOption";
} // namespace

TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

void TSysOption::LoadFromFile()
{
    TIniFile ini(FileName);
    // The initial password file is read only when the key is missing.
    Password = ini.KeyExists(Sys, "Password") ? ini.ReadString(Sys, "Password", "") : InitialPasswordHash();
    DoorlockPortNo = ini.ReadInteger(Sys, "DoorlockPortNo", 8886);
    HandPortNo = ini.ReadInteger(Sys, "HandPortNo", 8886);
    PolicePortNo = ini.ReadInteger(Sys, "PolicePortNo", 8885);
    MemberPortNo = ini.ReadInteger(Sys, "MemberPortNo", 8883);
    ScanPortNo = ini.ReadInteger(Sys, "ScanPortNo", 8881);
    WriteLog = ini.ReadBool(Sys, "WriteLog", true);
    ListenAddress = ini.ReadString(Sys, "ListenAddress", "");
    AllowedClients = ini.ReadString(Sys, "AllowedClients", "");
    MaxConnections = ini.ReadInteger(Sys, "MaxConnections", 256);
    DelayMinutes = ini.ReadInteger(Door, "DelayMinutes", 0);
    DelayMinutes2 = ini.ReadInteger(Door, "DelayMinutes2", 0);
    UseNativeDoorlockDb = ini.ReadBool(Door, "UseNativeDoorlockDb", false);
    SaveDoorlockRecord = ini.ReadBool(Door, "SaveDoorlockRecord", false);
    AutoReadDoorCard = ini.ReadBool(Door, "AutoReadDoorCard", false);
    PmsServer = ini.ReadString(Door, "PmsServer", "127.0.0.1");
    PmsServerPort = ini.ReadInteger(Door, "PmsServerPort", 9873);
}

void TSysOption::SaveToFile() const
{
    TIniFile ini(FileName);
    // A clear-text password from an older file never goes back to disk as such.
    ini.WriteString(Sys, "Password", IsPasswordHash(Password) ? Password : HashAdminPassword(Password));
    ini.WriteInteger(Sys, "DoorlockPortNo", DoorlockPortNo);
    ini.WriteInteger(Sys, "HandPortNo", HandPortNo);
    ini.WriteInteger(Sys, "PolicePortNo", PolicePortNo);
    ini.WriteInteger(Sys, "MemberPortNo", MemberPortNo);
    ini.WriteInteger(Sys, "ScanPortNo", ScanPortNo);
    ini.WriteBool(Sys, "WriteLog", WriteLog);
    ini.WriteInteger(Door, "DelayMinutes", DelayMinutes);
    ini.WriteInteger(Door, "DelayMinutes2", DelayMinutes2);
    ini.WriteBool(Door, "UseNativeDoorlockDb", UseNativeDoorlockDb);
    ini.WriteBool(Door, "SaveDoorlockRecord", SaveDoorlockRecord);
    ini.WriteBool(Door, "AutoReadDoorCard", AutoReadDoorCard);
    ini.WriteString(Door, "PmsServer", PmsServer);
    ini.WriteInteger(Door, "PmsServerPort", PmsServerPort);
}
