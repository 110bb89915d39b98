#pragma once
// What the listener and the request handlers share: the connection a reply
// is written on, the memo sink, the handler contract, the interface kind and
// the door-lock KeepConnection flag.
//
// The order in which the locks of a request may be taken. A thread that
// holds one of them takes only locks further down the list, never one above
// it, so no two requests can each wait for the other:
//
//   1. room     TDoorlockRecordManager::RoomTransaction, held by IssueCard
//               from reading the room's start time to updating it, across
//               the card write.
//   2. adapter  the door-lock adapter's DriverMutex (VexaV3DoorlockUnit)
//               around each use of the driver handle (an adapter of its own
//               encoder, for the room-key front end, has its own); at the same level, the
//               device locks of the other kinds (HandDeviceLock,
//               MemberDeviceLock, PoliceDeviceLock) around each device call.
//   3. driver   the library's own lock around each card operation, taken
//               inside the adapter's call into it.
//   4. store    the record store's statement lock, one store operation at a
//               time; taken under the room lock, never under the adapter's.
//   5. log      the log file's entry lock: innermost; every unit above may
//               log while it holds its own lock, and the log takes none of
//               theirs.
//
// The listener's own locks are never held while a handler runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One accepted TCP connection as a handler sees it.
class TConnection {
public:
    virtual ~TConnection() = default;
    // Writes all bytes in one write; throws ELockgateError on a network error.
    virtual void Write(const std::string& bytes) = 0;
};

// The main window's InfoMemo as the core sees it: the window implements it
// with its memo, the headless run with standard output. Only the main thread
// appends to it.
class TInfoMemo {
public:
    virtual ~TInfoMemo() = default;
    virtual void Append(const std::string& line) = 0;
};

// The handler contract: one object per request, constructed with the memo
// (kept, not owned, not written); HandleMessage writes its own reply and may
// throw ELockgateError, whose text the listener logs.
class TMessageHandler {
public:
    explicit TMessageHandler(TInfoMemo& memo) : InfoMemo(memo) {}
    virtual ~TMessageHandler() = default;
    virtual void HandleMessage(TConnection& connection, const std::string& text) = 0;

protected:
    TInfoMemo& InfoMemo;
};

// Makes the handler of one request.
using THandlerFactory = std::function<std::unique_ptr<TMessageHandler>(TInfoMemo&)>;

class TBaseHand;
class TBaseMember;
class TBasePolice;
class TLogFile;
struct TDoorlockContext;

// What the handlers of the kinds are carried out with: each kind's device
// (none: every request of the kind fails as without a device) and the log.
// Start-up makes it and keeps it alive while the listener serves.
struct TKindContext {
    const TDoorlockContext* Doorlock = nullptr; // the door-lock kind serves no request without it
    TBaseHand* Hand = nullptr;
    TBaseMember* Member = nullptr;
    TBasePolice* Police = nullptr;
    TLogFile* Log = nullptr;
};
