#pragma once
// Selecting the interface kind the process serves, once, before the listener
// starts. What each kind brings (port, messages, handler, device) is the
// table of InterfaceKindUnit.
#include "InterfaceKindUnit.h"

class TBaseDoorlock;

// Sets InterfaceKind. The device of kinds 2 to 4 is published by the caller
// through that kind's own reference (HandDevice, MemberDevice, PoliceDevice)
// before this call.
void SelectInterfaceKind(TInterfaceKind kind);
// The door-lock kind: InterfaceKind = 1 and, when adapter is given,
// DoorlockDevice = adapter.
void SelectDoorlockInterface(TBaseDoorlock* adapter);
