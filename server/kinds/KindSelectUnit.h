#pragma once
// The one entry point a device module of the police, member-card or
// hand-tag kind needs: before the listener starts, it hands its device to
// the matching Select...Interface, which publishes the device, registers the
// kind's handler and makes the kind the one the process serves. The listener
// then takes its port (PolicePortNo, MemberPortNo, HandPortNo), start message
// and handler from the kind as it does for the door lock.
//
//     static TMyHandReader reader;        // lives until the program ends
//     SelectHandInterface(&reader);
//     TListener listener(memo, InterfaceKind, HandlerFactoryForKind(InterfaceKind));
//     listener.StartListener();
#include <cstdint>

class TBaseHand;
class TBaseMember;
class TBasePolice;

constexpr int32_t PoliceInterfaceKind = 2;
constexpr int32_t MemberInterfaceKind = 3;
constexpr int32_t HandInterfaceKind = 4;

// Registers the handlers of the three kinds without selecting any of them
// (for a shell that decides the kind elsewhere). Safe to call more than once.
void RegisterOtherKinds();

// device: owned by the caller, alive until the listener has stopped; null
// leaves the kind without a device, so that every request it serves fails
// the way a missing device fails.
void SelectPoliceInterface(TBasePolice* device);
void SelectMemberInterface(TBaseMember* device);
void SelectHandInterface(TBaseHand* device);
