#pragma once
// The four interface kinds and what each brings to the shell, in one table:
// its listener port setting, start message, window title, whether its
// connections follow KeepConnection, its request handler and its device.
// The window adds each kind's options and test actions in a table of its
// own, keyed by the same enumeration, so that no core unit needs a window
// header.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "MessageHandlerUnit.h"

class TSysOption;
struct TListenerConfig;

// The values are those of InterfaceKind.
enum class TInterfaceKind : int32_t { Doorlock = 1, Police = 2, Member = 3, Hand = 4 };

struct TInterfaceKindRow {
    TInterfaceKind Kind;
    // The [SysOption] key of the listener port (DoorlockPortNo, ...).
    int32_t TSysOption::*PortNo;
    // Written to the memo when the listener starts (the stop message is the
    // same for every kind: ListenerStopMessage).
    const char* StartMessage;
    // The window caption and application title.
    const char* Title;
    // Only door-lock connections stay open while KeepConnection is set.
    bool FollowsKeepConnection;
    // A new handler for one request, carried out with context.
    std::unique_ptr<TMessageHandler> (*MakeHandler)(TInfoMemo& memo, const TKindContext& context);
};

// The row of a kind; null for a value that names none.
const TInterfaceKindRow* FindInterfaceKind(int32_t kind);
const TInterfaceKindRow& InterfaceKindRow(TInterfaceKind kind);

// The handler factory of a kind, carried out with context (which must
// outlive the factory); empty for a value that names none, or for the door
// lock without its context (the listener then serves no request).
THandlerFactory HandlerFactoryForKind(int32_t kind, const TKindContext& context);
// The kind's listener port from options; the door-lock port for a value
// that names no kind.
int32_t ListenerPortForKind(int32_t kind, const TSysOption& options);
// The window caption and application title; empty for a value that names
// no kind.
std::string InterfaceTitle(int32_t kind);
// Whether a connection of the kind stays open after its request while
// KeepConnection is set.
bool KindFollowsKeepConnection(int32_t kind);
// The kind's start message ("门锁接口监听服务器已经启动..." for 1); empty for
// a value that names no kind.
std::string ListenerStartMessage(int32_t kind);
// What the listener of the kind serves with: its port, start message and
// listen settings from options, its connections kept open while
// keepConnection is set when the kind follows it. keepConnection must
// outlive the listener.
TListenerConfig ListenerConfigForKind(int32_t kind, const TSysOption& options,
                                      const std::atomic<bool>& keepConnection);
