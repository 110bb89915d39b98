#pragma once
// What each interface kind brings to the shell: its handler class, its
// listener port and its window title. The door-lock kind is built in; the
// other kinds are registered by the code that brings their devices.
#include <cstdint>
#include <string>

#include "ListenerUnit.h"

class TBaseDoorlock;
class TSysOption;

// The handler factory of a kind; an empty factory for a kind nobody has
// registered (the listener then serves no request of it).
THandlerFactory HandlerFactoryForKind(int32_t kind);
// Installs or replaces the handler factory of a kind.
void RegisterHandlerFactory(int32_t kind, THandlerFactory factory);

// The listener port of a kind from the settings (DoorlockPortNo,
// PolicePortNo, MemberPortNo, HandPortNo).
int32_t ListenerPortForKind(int32_t kind, const TSysOption& options);
// The window caption and application title of a kind.
std::string InterfaceTitle(int32_t kind);

// Selecting the kind the process serves, once, before the listener starts:
// sets InterfaceKind and, when factory is given, registers it for that kind.
// The device of kinds 2 to 4 is published by the caller through that kind's
// own reference (HandDevice, MemberDevice, PoliceDevice) before this call.
void SelectInterfaceKind(int32_t kind, THandlerFactory factory = {});
// The door-lock kind: InterfaceKind = 1 and, when adapter is given,
// DoorlockDevice = adapter.
void SelectDoorlockInterface(TBaseDoorlock* adapter);
