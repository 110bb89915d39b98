/*
 * Holds the process-wide pointers and the kind served, and publishes a device together with its
 * kind. Only KeepConnection is atomic; the rest must be set before other threads read it.
 */
#include "ProcessWideUnit.h"

TOption* Option = nullptr;
TSysOption* SysOption = nullptr;
TLogFile* LogFile = nullptr;
TDoorlockRecordManager* DoorlockRecords = nullptr;
TBaseDoorlock* DoorlockDevice = nullptr;
TBaseHand* HandDevice = nullptr;
TBaseMember* MemberDevice = nullptr;
TBasePolice* PoliceDevice = nullptr;
int32_t InterfaceKind = 0;
std::atomic<bool> KeepConnection{false};

void SelectInterfaceKind(TInterfaceKind kind)
{
    InterfaceKind = static_cast<int32_t>(kind);
}

void SelectDoorlockInterface(TBaseDoorlock* adapter)
{
    SelectInterfaceKind(TInterfaceKind::Doorlock);
    // A null adapter selects the kind but keeps the device already published; the three functions
    // below store null.
    if (adapter)
        DoorlockDevice = adapter;
}

void SelectPoliceInterface(TBasePolice* device)
{
    PoliceDevice = device;
    SelectInterfaceKind(TInterfaceKind::Police);
}

void SelectMemberInterface(TBaseMember* device)
{
    MemberDevice = device;
    SelectInterfaceKind(TInterfaceKind::Member);
}

void SelectHandInterface(TBaseHand* device)
{
    HandDevice = device;
    SelectInterfaceKind(TInterfaceKind::Hand);
}
