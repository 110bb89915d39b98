#pragma once
// The TCP listener of the server: one listening socket on every local IPv4
// address (or the one ListenAddress names), each accepted connection served
// on a thread of its own, requests framed by a NUL byte, one handler object
// per request. The main window's StartListener, StopListener and
// TCPServerExecute, and the headless run, all go through this class.
//
// Peers outside AllowedClients and connections beyond MaxConnections (or
// beyond MaxConnectionsPerClient from one address) are accepted and closed at
// once, before anything is read. A connection whose request has not arrived
// whole within RequestSeconds is closed: an idle or trickling peer would
// otherwise hold its place, and its thread, for ever. The wait of a kept
// connection for its next request has no limit, since the hotel system keeps
// those open between requests on purpose; its limit starts with the first
// byte of that request.
//
// The threads of the pool take turns at accepting: one of them (the leader)
// waits for the next connection; when it has one it wakes a parked thread to
// lead next (or starts one) and serves the connection itself, so that a
// request is never handed from one thread to another. When its connection
// ends the thread takes a connection that waits already, or else parks, to
// lead or serve a later one. Only the leader waits: a crowd of threads woken
// for every connection would crowd out the connections' own work under load.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientFilterUnit.h"
#include "LockgateErrorUnit.h"
#include "MessageHandlerUnit.h"
#include "MutexUnit.h"
#include "RecentCountUnit.h"

class TLogFile;
class TLogThrottle;
enum class TLogLevel;

// The settings a listener takes when it is activated. A count or time of 0
// or less takes the default shown.
struct TListenOptions {
    std::string ListenAddress;  // empty: every local IPv4 address
    std::string AllowedClients; // empty: every peer
    int32_t MaxConnections = 256;
    int32_t MaxConnectionsPerClient = 64; // open at once from one address
    int32_t RequestSeconds = 30;          // for a request to arrive whole
};

// Whether a connection stays open after its request: never, or, for a kind
// whose connections follow KeepConnection, while the flag is set at the end
// of the request. The flag is read, never written, and must outlive the
// listener.
class TKeepConnectionRule {
public:
    TKeepConnectionRule() = default;
    TKeepConnectionRule(bool follows, const std::atomic<bool>& flag) : flag_(follows ? &flag : nullptr) {}
    bool KeepsOpen() const { return flag_ != nullptr && flag_->load(); }

private:
    const std::atomic<bool>* flag_ = nullptr;
};

// What a listener serves with, given by whoever builds it (the kinds' table
// knows these per kind: ListenerConfigForKind).
struct TListenerConfig {
    int32_t Port = 0;         // 0 picks a free one
    std::string StartMessage; // appended to the memo by StartListener
    TKeepConnectionRule Keep;
    TListenOptions Options;
};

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

    // factory makes the handler of each request (none when empty: a request
    // is read and dropped); log is where failures go. memo and log must
    // outlive the listener.
    TListener(TInfoMemo& memo, TListenerConfig config, THandlerFactory factory, TLogFile& log);
    // Deactivates, then waits for every connection thread however long it
    // takes, so that nothing a handler uses is released under it.
    ~TListener();
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    // The window's StartListener: appends the start message to the memo,
    // then activates. Throws like Activate.
    void StartListener();
    // The window's StopListener: deactivates, then appends the stop message.
    // Throws like Deactivate (and then appends nothing).
    void StopListener();

    // Throws EListenFailed("Could not bind socket. Address and port are
    // already in use.") when the port cannot be taken, and ELockgateError
    // when ListenAddress is not an IPv4 address.
    void Activate();
    // Stops accepting and closes every idle connection at once; a request
    // already read is served and its reply sent, then its connection closed.
    // Waits up to 5 s for that; throws ELockgateError("Terminate Thread
    // Timeout") when some are still busy then. Those go on being tracked:
    // WaitForConnections or the destructor waits for them.
    void Deactivate();
    // After Deactivate: waits, without a limit, until every connection
    // thread has ended.
    void WaitForConnections();

    // While serving: the peers served and the caps from now on (the settings
    // read again); the address, the port and RequestSeconds stay as they were.
    void ApplyOptions(const TListenOptions& options);

    bool Active() const { return active_; }
    // Whether the listener accepts and answers: a thread has waited for the
    // next connection within the last seconds, and no request has been in
    // its handler for longer than stuckAfter. For the service's watchdog.
    bool Responsive(std::chrono::milliseconds stuckAfter) const;
    // The bound port (useful when the configured one is 0); 0 while inactive.
    uint16_t Port() const { return port_; }
    // Connections open now (idle ones included).
    size_t OpenConnections() const { return static_cast<size_t>(open_.load()); }
    // Connections closed unread in the last hour: outside AllowedClients or beyond a cap.
    long RefusedLastHour() const { return refused_.InLastHour(); }

private:
    struct TWorker;
    struct TListenSocket;
    class TClientCounts;

    // A new thread of the pool for socket, its leader when leads is set;
    // false (and logged) when no thread can be made.
    bool StartWorker(const std::shared_ptr<TListenSocket>& socket, bool leads);
    void WorkerLoop(TWorker& worker);
    // Makes the calling thread the one that accepts on socket, unless one does.
    bool TakeLead(TListenSocket& socket);
    void PassLead(const std::shared_ptr<TListenSocket>& socket);
    void EnsureLeader(const std::shared_ptr<TListenSocket>& socket);
    void HandLead(const std::shared_ptr<TListenSocket>& socket) REQUIRES(parkMutex_);
    void Park(TWorker& worker);
    int TakeWaiting(TListenSocket& socket, int& error, uint32_t& peer);
    int AcceptOne(TListenSocket& socket, uint32_t& peer);
    std::shared_ptr<TListenSocket> CurrentSocket();
    bool Admit(int fd, uint32_t peer);
    void ServeConnection(TWorker& worker, int fd, uint32_t peer);
    // TCPServerExecute: one request on the connection; answers whether the
    // connection is to be closed now.
    bool ServeRequest(TWorker& worker, int fd);
    std::chrono::milliseconds InheritedTimeout(int fd);
    void ConnectionEnded(uint32_t peer);
    // Waits up to wait for every connection to end; false when some are left.
    bool AllEnded(std::chrono::milliseconds wait);
    void JoinWorkers();
    void LogTimedOut(uint32_t peer);
    void Log(const std::string& text, TLogLevel level);

    TInfoMemo& memo_;
    const TListenerConfig config_;
    THandlerFactory factory_;
    TLogFile& log_;

    // Read by other threads (the console, the watchdog) while the owner sets it.
    std::atomic<bool> active_{false};
    uint16_t port_ = 0;
    // Taken from config_.Options at activation.
    // Read at each accept, replaced by ApplyOptions while serving.
    mutable TMutex filterMutex_;
    std::shared_ptr<const TClientFilter> filter_ GUARDED_BY(filterMutex_) = std::make_shared<TClientFilter>();
    std::atomic<int32_t> maxConnections_{256};
    std::atomic<int32_t> maxPerClient_{64};
    std::chrono::milliseconds requestLimit_{30000};
    // Whether accepted sockets start with the listening socket's receive
    // time-out: -1 not known yet, 0 no, 1 yes.
    std::atomic<int> inheritsTimeout_{-1};
    std::unique_ptr<TLogThrottle> refusedLog_, overCapLog_, perClientLog_, timedOutLog_, acceptErrorLog_;
    std::unique_ptr<TClientCounts> clients_;
    TRecentCount refused_;

    // How often the leader's wait wakes, in milliseconds.
    static constexpr int LeaderBeatMs = 1000;
    void Beat();
    std::atomic<std::chrono::steady_clock::rep> lastBeat_{0};

    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};
    // The socket of the current activation; null while inactive. A thread
    // waiting in accept holds it, so that its descriptor is closed only once
    // no thread can accept on it any more.
    TMutex socketMutex_;
    std::shared_ptr<TListenSocket> socket_ GUARDED_BY(socketMutex_);
    // Every thread made and not yet joined; grown by the threads themselves.
    mutable TMutex workersMutex_;
    std::vector<std::unique_ptr<TWorker>> workers_ GUARDED_BY(workersMutex_);
    // Threads with nothing to do, the one parked last at the back; with the
    // socket's HasLeader and each thread's Promoted and Released.
    TMutex parkMutex_;
    std::vector<TWorker*> parked_ GUARDED_BY(parkMutex_);

    // Taken only while stopping: the wait for connections to end, and a
    // thread's pause after a failed accept.
    TMutex mutex_;
    TCondVar changed_;
};

// The stop message, the same for every kind (each kind's start message is
// in the kinds' table: ListenerStartMessage).
std::string ListenerStopMessage();
