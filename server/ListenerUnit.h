#pragma once
// The TCP listener of the server: one listening thread on every local IPv4
// address, one thread per accepted connection without a limit, requests framed
// by a NUL byte, one handler object per request. The main window's
// StartListener, StopListener and TCPServerExecute, and the headless run, all
// go through this class.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "MessageHandlerUnit.h"

class TLogFile;

using THandlerFactory = std::function<std::unique_ptr<TMessageHandler>(TInfoMemo&)>;

class TListener {
public:
    // Longest request, in bytes before its NUL.
    static constexpr size_t MaxRequestLength = 16384;
    static constexpr int ListenBacklog = 15;

    // kind: the interface kind served (1 keeps connections open while
    // KeepConnection is set); factory makes the handler of each request;
    // log: where failures go, null meaning the process-wide LogFile.
    TListener(TInfoMemo& memo, int32_t kind, THandlerFactory factory, TLogFile* log = nullptr);
    // Deactivates, then waits for every connection thread however long it
    // takes, so that nothing a handler uses is released under it.
    ~TListener();
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    // The window's StartListener: appends the kind's start message to the
    // memo, then activates on port (0 picks a free one). Throws like Activate.
    void StartListener(int32_t port);
    // The same on the kind's port from the process-wide SysOption.
    void StartListener();
    // The window's StopListener: deactivates, then appends the stop message.
    // Throws like Deactivate (and then appends nothing).
    void StopListener();

    // Throws ELockgateError("Could not bind socket. Address and port are
    // already in use.") when the port cannot be taken.
    void Activate(int32_t port);
    // Stops accepting, closes every open connection and waits up to 5 s for
    // the connection threads; throws ELockgateError("Terminate Thread
    // Timeout") when some are still busy then. Those go on being tracked:
    // WaitForConnections or the destructor waits for them.
    void Deactivate();
    // Waits, without a limit, until every connection thread has ended.
    void WaitForConnections();

    bool Active() const { return active_; }
    // The bound port (useful after Activate(0)); 0 while inactive.
    uint16_t Port() const { return port_; }
    // Connection threads not yet ended.
    size_t OpenConnections() const;

private:
    struct TNetwork;
    struct TSlot;

    void AcceptLoop();
    void StartConnection(TSlot* slot);
    void ConnectionLoop(TSlot* slot);
    // TCPServerExecute: one request on the connection; answers whether the
    // connection is to be closed now.
    bool ServeRequest(TSlot& slot);
    void ReapFinished();
    void Log(const std::string& text);

    TInfoMemo& memo_;
    int32_t kind_;
    THandlerFactory factory_;
    TLogFile* log_;

    std::unique_ptr<TNetwork> network_;
    std::thread acceptThread_;
    bool active_ = false;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    bool stopping_ = false;
    std::list<std::unique_ptr<TSlot>> slots_;
};

// The start message of a kind ("门锁接口监听服务器已经启动..." for 1) and
// the stop message shared by all kinds.
std::string ListenerStartMessage(int32_t kind);
std::string ListenerStopMessage();
