#pragma once
// The process-wide names of the server's single instances, published by
// start-up (TServerRuntime) in the order it makes them, for the window units
// that reach them by name. Nothing else of the server names them: the core
// is given what it uses when it is made (the settings as values, the log,
// the store, the device), and a configure-time check (cmake/layers.cmake)
// keeps it so.
#include <atomic>
#include <cstdint>

#include "InterfaceKindUnit.h"

class TBaseDoorlock;
class TBaseHand;
class TBaseMember;
class TBasePolice;
class TDoorlockRecordManager;
class TLogFile;
class TOption;
class TSysOption;

extern TOption* Option;
extern TSysOption* SysOption;
extern TLogFile* LogFile;
extern TDoorlockRecordManager* DoorlockRecords;
// Set once by start-up before the listener starts; empty until then.
extern TBaseDoorlock* DoorlockDevice;
// The devices of the other kinds; nothing in lockgate sets them.
extern TBaseHand* HandDevice;
extern TBaseMember* MemberDevice;
extern TBasePolice* PoliceDevice;
// 1 door lock, 2 police, 3 member card, 4 hand tag; written once at start-up.
extern int32_t InterfaceKind;
// Door-lock connections stay open after their reply while this is set.
extern std::atomic<bool> KeepConnection;

// Sets InterfaceKind.
void SelectInterfaceKind(TInterfaceKind kind);
// The door-lock kind: InterfaceKind = 1 and, when adapter is given,
// DoorlockDevice = adapter.
void SelectDoorlockInterface(TBaseDoorlock* adapter);

// The one entry point a device module of the police, member-card or
// hand-tag kind needs: before the listener starts, it hands its device to
// the matching Select...Interface, which publishes the device and makes the
// kind the one the process serves. Start-up then gives the device to the
// kind's handlers with the rest of their context.
//
// device: owned by the caller, alive until the listener has stopped; null
// leaves the kind without a device, so that every request it serves fails
// the way a missing device fails.
void SelectPoliceInterface(TBasePolice* device);
void SelectMemberInterface(TBaseMember* device);
void SelectHandInterface(TBaseHand* device);
