#pragma once
// The TCP listener of the server: one listening socket on every local IPv4
// address (or the one ListenAddress names), each accepted connection served
// on a thread of its own, requests framed by a NUL byte, one handler object
// per request. The main window's StartListener, StopListener and
// TCPServerExecute, and the headless run, all go through this class.
//
// Peers outside AllowedClients and connections beyond MaxConnections are
// accepted and closed at once, before anything is read. The threads of the
// pool take turns at accepting: one of them (the leader) waits for the next
// connection; when it has one it wakes a parked thread to lead next (or
// starts one) and serves the connection itself, so that a request is never
// handed from one thread to another. When its connection ends the thread
// takes a connection that waits already, or else parks, to lead or serve a
// later one. Only the leader waits: a crowd of threads woken for every
// connection would crowd out the connections' own work under load.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClientFilterUnit.h"
#include "LockgateErrorUnit.h"
#include "MessageHandlerUnit.h"

class TLogFile;
class TLogThrottle;
class TSysOption;
enum class TLogLevel;

// The settings a listener takes when it is activated.
struct TListenOptions {
    std::string ListenAddress;  // empty: every local IPv4 address
    std::string AllowedClients; // empty: every peer
    int32_t MaxConnections = 256;
};
TListenOptions ListenOptionsFrom(const TSysOption& options);

// The activation failure: what() is the text the user sees; Port and Detail
// tell which port and why, for the lines that name the setting.
class EListenFailed : public ELockgateError {
public:
    EListenFailed(const std::string& text, std::string address, int32_t port, std::string detail)
        : ELockgateError(text), Address(std::move(address)), Port(port), Detail(std::move(detail))
    {
    }
    const std::string Address;
    const int32_t Port;
    const std::string Detail; // e.g. "Address already in use"
};

// Raises the soft limit of open files to the hard limit, so that idle
// connections up to the cap do not run the process out of descriptors.
void RaiseOpenFileLimit();

class TListener {
public:
    // Longest request, in bytes before its NUL.
    static constexpr size_t MaxRequestLength = 16384;
    static constexpr int ListenBacklog = 15;

    // kind: the interface kind served (whether its connections stay open
    // while KeepConnection is set is the kind's); factory makes the handler
    // of each request;
    // log: where failures go, null meaning the process-wide LogFile.
    TListener(TInfoMemo& memo, int32_t kind, THandlerFactory factory, TLogFile* log = nullptr);
    // Deactivates, then waits for every connection thread however long it
    // takes, so that nothing a handler uses is released under it.
    ~TListener();
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    // The settings of the next activation; without them the process-wide
    // SysOption's (or the defaults when there is none) apply.
    void SetListenOptions(TListenOptions options) { options_ = std::move(options); }

    // The window's StartListener: appends the kind's start message to the
    // memo, then activates on port (0 picks a free one). Throws like Activate.
    void StartListener(int32_t port);
    // The same on the kind's port from the process-wide SysOption.
    void StartListener();
    // The window's StopListener: deactivates, then appends the stop message.
    // Throws like Deactivate (and then appends nothing).
    void StopListener();

    // Throws EListenFailed("Could not bind socket. Address and port are
    // already in use.") when the port cannot be taken, and ELockgateError
    // when ListenAddress is not an IPv4 address.
    void Activate(int32_t port);
    // Stops accepting and closes every idle connection at once; a request
    // already read is served and its reply sent, then its connection closed.
    // Waits up to 5 s for that; throws ELockgateError("Terminate Thread
    // Timeout") when some are still busy then. Those go on being tracked:
    // WaitForConnections or the destructor waits for them.
    void Deactivate();
    // After Deactivate: waits, without a limit, until every connection
    // thread has ended.
    void WaitForConnections();

    bool Active() const { return active_; }
    // The bound port (useful after Activate(0)); 0 while inactive.
    uint16_t Port() const { return port_; }
    // Connections open now (idle ones included).
    size_t OpenConnections() const { return static_cast<size_t>(open_.load()); }

private:
    struct TWorker;
    struct TListenSocket;

    // A new thread of the pool for socket, its leader when leads is set;
    // false (and logged) when no thread can be made.
    bool StartWorker(const std::shared_ptr<TListenSocket>& socket, bool leads);
    void WorkerLoop(TWorker& worker);
    // Makes the calling thread the one that accepts on socket, unless one does.
    bool TakeLead(TListenSocket& socket);
    void PassLead(const std::shared_ptr<TListenSocket>& socket);
    void EnsureLeader(const std::shared_ptr<TListenSocket>& socket);
    void HandLead(const std::shared_ptr<TListenSocket>& socket);
    void Park(TWorker& worker);
    int TakeWaiting(TListenSocket& socket, int& error);
    int AcceptOne(TListenSocket& socket);
    std::shared_ptr<TListenSocket> CurrentSocket();
    bool Admit(int fd, uint32_t peer);
    void ServeConnection(TWorker& worker, int fd);
    // TCPServerExecute: one request on the connection; answers whether the
    // connection is to be closed now.
    bool ServeRequest(TWorker& worker);
    void ConnectionEnded();
    bool AllEnded(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait);
    void JoinWorkers();
    void Log(const std::string& text, TLogLevel level);

    TInfoMemo& memo_;
    int32_t kind_;
    THandlerFactory factory_;
    TLogFile* log_;
    std::optional<TListenOptions> options_;

    bool active_ = false;
    uint16_t port_ = 0;
    TClientFilter filter_;
    int32_t maxConnections_ = 256;
    std::unique_ptr<TLogThrottle> refusedLog_, overCapLog_, acceptErrorLog_;

    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};
    // The socket of the current activation; null while inactive. A thread
    // waiting in accept holds it, so that its descriptor is closed only once
    // no thread can accept on it any more.
    std::mutex socketMutex_;
    std::shared_ptr<TListenSocket> socket_;
    // Every thread made and not yet joined; grown by the threads themselves.
    std::mutex workersMutex_;
    std::vector<std::unique_ptr<TWorker>> workers_;
    // Threads with nothing to do, the one parked last at the back; with the
    // socket's HasLeader and each thread's Promoted and Released.
    std::mutex parkMutex_;
    std::vector<TWorker*> parked_;

    // Taken only while stopping: the wait for connections to end, and a
    // thread's pause after a failed accept.
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The start message of a kind ("门锁接口监听服务器已经启动..." for 1) and
// the stop message shared by all kinds.
std::string ListenerStartMessage(int32_t kind);
std::string ListenerStopMessage();
