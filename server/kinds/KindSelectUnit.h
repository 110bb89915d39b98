#pragma once
// The one entry point a device module of the police, member-card or
// hand-tag kind needs: before the listener starts, it hands its device to
// the matching Select...Interface, which publishes the device and makes the
// kind the one the process serves. The listener then takes its port
// (PolicePortNo, MemberPortNo, HandPortNo), start message and handler from
// the kind's row of the kind table, as it does for the door lock.
//
//     static TMyHandReader reader;        // lives until the program ends
//     SelectHandInterface(&reader);
//     TListener listener(memo, ListenerConfigForKind(InterfaceKind, *SysOption, KeepConnection),
//                        HandlerFactoryForKind(InterfaceKind), *LogFile);
//     listener.StartListener();
#include <cstdint>

#include "InterfaceKindUnit.h"

class TBaseHand;
class TBaseMember;
class TBasePolice;

constexpr int32_t PoliceInterfaceKind = static_cast<int32_t>(TInterfaceKind::Police);
constexpr int32_t MemberInterfaceKind = static_cast<int32_t>(TInterfaceKind::Member);
constexpr int32_t HandInterfaceKind = static_cast<int32_t>(TInterfaceKind::Hand);

// device: owned by the caller, alive until the listener has stopped; null
// leaves the kind without a device, so that every request it serves fails
// the way a missing device fails.
void SelectPoliceInterface(TBasePolice* device);
void SelectMemberInterface(TBaseMember* device);
void SelectHandInterface(TBaseHand* device);
