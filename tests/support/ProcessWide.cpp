#include "ProcessWide.h"

#include "ProcessWideUnit.h"

#include "BaseDoorlockUnit.h"
#include "BaseHandUnit.h"
#include "BaseMemberUnit.h"
#include "BasePoliceUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "LogFileUnit.h"
#include "MessageHandlerUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"

namespace testsupport {

// InterfaceKind and KeepConnection are saved although no Install sets them, so a test may assign
// them directly and still have them put back.
TProcessWideGuard::TProcessWideGuard()
    : option_(Option), sysOption_(SysOption), logFile_(LogFile), doorlockDevice_(DoorlockDevice),
      doorlockRecords_(DoorlockRecords), handDevice_(HandDevice), memberDevice_(MemberDevice),
      policeDevice_(PoliceDevice), interfaceKind_(InterfaceKind), keepConnection_(KeepConnection.load())
{
}

TProcessWideGuard::~TProcessWideGuard()
{
    Option = option_;
    SysOption = sysOption_;
    LogFile = logFile_;
    DoorlockDevice = doorlockDevice_;
    DoorlockRecords = doorlockRecords_;
    HandDevice = handDevice_;
    MemberDevice = memberDevice_;
    PoliceDevice = policeDevice_;
    InterfaceKind = interfaceKind_;
    KeepConnection = keepConnection_;
}

// The pointer's type picks the overload, so a bare nullptr would be ambiguous; the returned guard
// lets calls be chained.
TProcessWideGuard& TProcessWideGuard::Install(TOption* option)
{
    Option = option;
    return *this;
}

TProcessWideGuard& TProcessWideGuard::Install(TSysOption* sysOption)
{
    SysOption = sysOption;
    return *this;
}

TProcessWideGuard& TProcessWideGuard::Install(TLogFile* logFile)
{
    LogFile = logFile;
    return *this;
}

TProcessWideGuard& TProcessWideGuard::Install(TBaseDoorlock* device)
{
    DoorlockDevice = device;
    return *this;
}

TProcessWideGuard& TProcessWideGuard::Install(TDoorlockRecordManager* records)
{
    DoorlockRecords = records;
    return *this;
}

TProcessWideGuard& TProcessWideGuard::Install(TBaseHand* device)
{
    HandDevice = device;
    return *this;
}

TProcessWideGuard& TProcessWideGuard::Install(TBaseMember* device)
{
    MemberDevice = device;
    return *this;
}

TProcessWideGuard& TProcessWideGuard::Install(TBasePolice* device)
{
    PoliceDevice = device;
    return *this;
}

// Leaves InterfaceKind and KeepConnection as they are. It also undoes installs made earlier in the
// same chain, so it belongs first.
TProcessWideGuard& TProcessWideGuard::InstallNone()
{
    Option = nullptr;
    SysOption = nullptr;
    LogFile = nullptr;
    DoorlockDevice = nullptr;
    DoorlockRecords = nullptr;
    HandDevice = nullptr;
    MemberDevice = nullptr;
    PoliceDevice = nullptr;
    return *this;
}

} // namespace testsupport
