#pragma once
// What the listener and the request handlers share: the connection a reply
// is written on, the memo sink, the handler contract, the interface kind and
// the door-lock KeepConnection flag.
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

// 1 door lock, 2 police, 3 member card, 4 hand tag; written once at start-up.
extern int32_t InterfaceKind;
// Door-lock connections stay open after their reply while this is set.
extern std::atomic<bool> KeepConnection;
