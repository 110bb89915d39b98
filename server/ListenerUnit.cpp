#include "ListenerUnit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include "LogFileUnit.h"
#include "LogTextUnit.h"
#include "PlainTextUnit.h"
#include "Utf8Unit.h"

// The connections are plain blocking descriptors: each is read and written by
// the thread that accepted it, so an event loop (and registering every socket
// with one) would buy nothing.

namespace {

// Connection threads get a modest stack of their own; they are kept and
// reused, so their number follows the connections open at the busiest time.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t ConnectionStackSize = 8u << 20;
#else
constexpr size_t ConnectionStackSize = 1u << 20;
#endif

// After an accept that failed for want of descriptors or memory: the pending
// connection stays queued, so trying again at once would only spin.
constexpr auto AcceptRetryPause = std::chrono::milliseconds(50);

const char BindFailed[] = "Could not bind socket. Address and port are already in use.";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How far a wait for bytes may run past a request's deadline before the
// socket's receive time-out is set afresh: each setting is a system call,
// and the first wait of a connection begins a moment after its deadline
// was set.
constexpr milliseconds DeadlineSlack{50};

// A failed read closes the connection whatever KeepConnection says.
class EReadFailed : public ELockgateError {
public:
    using ELockgateError::ELockgateError;
};

// The request did not arrive whole before its deadline.
class ERequestTimedOut : public EReadFailed {
public:
    ERequestTimedOut() : EReadFailed("request timed out") {}
};

std::string SocketErrorText(int error)
{
    return "Socket Error # " + std::to_string(error) + "\r\n" + std::system_category().message(error);
}

class TSocketConnection : public TConnection {
public:
    explicit TSocketConnection(int fd) : fd_(fd) {}
    void Write(const std::string& bytes) override
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw ELockgateError(SocketErrorText(errno));
            done += static_cast<size_t>(n);
        }
    }

private:
    int fd_;
};

// The deadline of the request being read on one connection, and the receive
// time-out in force on its socket, which keeps a wait for bytes from
// outlasting it.
struct TRequestWait {
    milliseconds Limit{0};
    Clock::time_point Deadline = Clock::time_point::max(); // max: none runs
    milliseconds Set{0};                                   // 0: none
};

bool SetTimeoutOn(int fd, milliseconds timeout)
{
    const timeval tv{static_cast<time_t>(timeout.count() / 1000),
                     static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

void SetReceiveTimeout(int fd, TRequestWait& wait, milliseconds timeout)
{
    if (!SetTimeoutOn(fd, timeout))
        throw EReadFailed(SocketErrorText(errno));
    wait.Set = timeout;
}

// Before each wait for bytes. A request's time starts at its first byte (or,
// on a new connection, when the connection was taken); before that byte a
// kept connection waits without a limit.
void ArmReceive(int fd, TRequestWait& wait, bool requestStarted)
{
    if (wait.Deadline == Clock::time_point::max()) {
        if (!requestStarted) {
            if (wait.Set != milliseconds(0))
                SetReceiveTimeout(fd, wait, milliseconds(0));
            return;
        }
        wait.Deadline = Clock::now() + wait.Limit;
    }
    const Clock::time_point now = Clock::now();
    if (now >= wait.Deadline)
        throw ERequestTimedOut();
    if (wait.Set == milliseconds(0) || now + wait.Set > wait.Deadline + DeadlineSlack)
        SetReceiveTimeout(fd, wait, std::chrono::ceil<milliseconds>(wait.Deadline - now));
}

// Everything before the next NUL; the NUL is consumed, later bytes stay in pending.
std::string ReadRequest(int fd, std::string& pending, TRequestWait& wait)
{
    size_t scanned = 0;
    for (;;) {
        size_t nul = pending.find('\0', scanned);
        if (nul != std::string::npos) {
            if (nul > TListener::MaxRequestLength)
                throw EReadFailed("Max line length exceeded.");
            std::string request = pending.substr(0, nul);
            pending.erase(0, nul + 1);
            return request;
        }
        if (pending.size() > TListener::MaxRequestLength)
            throw EReadFailed("Max line length exceeded.");
        scanned = pending.size();
        ArmReceive(fd, wait, !pending.empty());
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw ERequestTimedOut();
        if (n == 0)
            throw EReadFailed("Connection Closed Gracefully.");
        if (n < 0)
            throw EReadFailed(SocketErrorText(errno));
        pending.append(buffer, static_cast<size_t>(n));
    }
}

std::string AddressText(uint32_t address)
{
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A socket listening on address:port (host byte order); bound is the port
// taken (port 0 picks a free one).
int OpenListeningSocket(uint32_t address, int32_t port, uint16_t& bound)
{
    // Non-blocking: the leader waits in poll, and any thread may take a
    // connection that is already waiting without blocking.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<uint16_t>(port));
    endpoint.sin_addr.s_addr = htonl(address);
    const int on = 1;
    socklen_t size = sizeof endpoint;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
        ::listen(fd, TListener::ListenBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&endpoint), &size) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        throw EListenFailed(BindFailed, AddressText(address), port, std::system_category().message(error));
    }
    bound = ntohs(endpoint.sin_port);
    return fd;
}

} // namespace

void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The connections open from each peer address. An address leaves the table
// with its last connection, so the table never holds more entries than
// there are connections open.
class TListener::TClientCounts {
public:
    // Counts a connection of peer unless cap of them are open already.
    bool Take(uint32_t peer, int32_t cap)
    {
        TMutexLock guard(lock_);
        auto [entry, added] = open_.try_emplace(peer, 0);
        if (entry->second >= cap) {
            if (added)
                open_.erase(entry);
            return false;
        }
        ++entry->second;
        return true;
    }
    void Release(uint32_t peer)
    {
        TMutexLock guard(lock_);
        auto entry = open_.find(peer);
        if (entry != open_.end() && --entry->second <= 0)
            open_.erase(entry);
    }

private:
    TMutex lock_;
    std::unordered_map<uint32_t, int32_t> open_ GUARDED_BY(lock_);
};

// The listening socket of one activation. HasLeader, guarded by the
// listener's parkMutex_, tells that a thread waits for its next connection or
// has been handed that job and is on its way. StopFd, an event the stop
// signals, ends the leader's wait.
struct TListener::TListenSocket {
    explicit TListenSocket(int fd) : Fd(fd), StopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TListenSocket()
    {
        ::close(Fd);
        if (StopFd >= 0)
            ::close(StopFd);
    }
    TListenSocket(const TListenSocket&) = delete;
    TListenSocket& operator=(const TListenSocket&) = delete;

    const int Fd;
    const int StopFd;
    bool HasLeader = false;
};

// A thread of the pool. Fd and Serving are guarded by Lock, which only this
// thread and a stop take.
struct TListener::TWorker {
    TMutex Lock;
    int Fd GUARDED_BY(Lock) = -1;                      // the connection being served
    bool Serving GUARDED_BY(Lock) = false;             // a request has been read whole and is in hand
    Clock::time_point ServingSince GUARDED_BY(Lock){}; // while Serving
    std::string Pending;                               // bytes after the last request's NUL
    // This thread's own, for the connection being served.
    uint32_t Peer = 0;
    TRequestWait Wait;
    // The activation it accepts for; a thread of an earlier one ends when
    // its connection does.
    std::weak_ptr<TListenSocket> Socket;
    TListener* Owner = nullptr;
    pthread_t Thread{};
    bool Started = false; // set under the listener's workersMutex_
    // A parked thread waits on Wake until it is made the next leader or let
    // go by a stop; both guarded by the listener's parkMutex_.
    TCondVar Wake;
    bool Promoted = false;
    bool Released = false;
    bool HandedLead = false; // this thread's own: it leads when it next comes round
};

TListener::TListener(TInfoMemo& memo, TListenerConfig config, THandlerFactory factory, TLogFile& log)
    : memo_(memo), config_(std::move(config)), factory_(std::move(factory)), log_(log),
      refusedLog_(std::make_unique<TLogThrottle>()), overCapLog_(std::make_unique<TLogThrottle>()),
      perClientLog_(std::make_unique<TLogThrottle>()), timedOutLog_(std::make_unique<TLogThrottle>()),
      acceptErrorLog_(std::make_unique<TLogThrottle>()), clients_(std::make_unique<TClientCounts>())
{
}

TListener::~TListener()
{
    try {
        Deactivate();
    } catch (const std::exception&) {
        // Threads still busy after the wait; they are waited for below.
    }
    WaitForConnections();
}

void TListener::StartListener()
{
    memo_.Append(config_.StartMessage);
    Activate();
}

void TListener::StopListener()
{
    Deactivate();
    memo_.Append(ListenerStopMessage());
}

void TListener::Activate()
{
    if (active_)
        return;
    const TListenOptions& options = config_.Options;
    const int32_t port = config_.Port;
    uint32_t address = INADDR_ANY;
    if (!options.ListenAddress.empty() && !ParseIpv4Address(Trimmed(options.ListenAddress), address))
        throw ELockgateError("ListenAddress \"" + options.ListenAddress + "\" is not an IPv4 address");
    if (port < 0 || port > 65535)
        throw EListenFailed(BindFailed, AddressText(address), port, "no such port");
    ApplyOptions(options);
    const TListenOptions defaults;
    requestLimit_ =
        std::chrono::seconds(options.RequestSeconds > 0 ? options.RequestSeconds : defaults.RequestSeconds);
    RaiseOpenFileLimit();

    uint16_t bound = 0;
    auto socket = std::make_shared<TListenSocket>(OpenListeningSocket(address, port, bound));
    // The sockets it accepts start with the same receive time-out, which
    // spares a system call per connection.
    inheritsTimeout_ = SetTimeoutOn(socket->Fd, requestLimit_) ? -1 : 0;
    stopping_ = false;
    Beat(); // the first leader is on its way
    {
        TMutexLock guard(socketMutex_);
        socket_ = socket;
    }
    socket->HasLeader = true; // no thread runs yet: no lock needed
    if (!StartWorker(socket, true)) {
        TMutexLock guard(socketMutex_);
        socket_.reset();
        throw ELockgateError("No thread could be started to accept connections");
    }
    port_ = bound;
    active_ = true;
}

std::shared_ptr<TListener::TListenSocket> TListener::CurrentSocket()
{
    TMutexLock guard(socketMutex_);
    return socket_;
}

bool TListener::StartWorker(const std::shared_ptr<TListenSocket>& socket, bool leads)
{
    auto worker = std::make_unique<TWorker>();
    worker->Owner = this;
    worker->HandedLead = leads;
    worker->Socket = socket;
    TWorker* const made = worker.get();
    // Listed before it runs (and kept, unstarted, if it cannot be made), so
    // that a join that is under way finds it.
    TMutexLock guard(workersMutex_);
    workers_.push_back(std::move(worker));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ConnectionStackSize);
    const int rc = pthread_create(
        &made->Thread, &attr,
        [](void* arg) -> void* {
            // The listener outlives its threads: it joins them before it goes.
            auto* w = static_cast<TWorker*>(arg);
            w->Owner->WorkerLoop(*w);
            return nullptr;
        },
        made);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
        made->Started = true;
        return true;
    }
    Log(std::system_error(rc, std::generic_category(), "pthread_create").what(), TLogLevel::Error);
    return false;
}

void TListener::WorkerLoop(TWorker& worker)
{
    for (;;) {
        std::shared_ptr<TListenSocket> socket = CurrentSocket();
        // Stopped, or started again while this thread served: the threads
        // of the new activation accept for it.
        if (!socket || socket != worker.Socket.lock())
            return;
        int fd = -1;
        uint32_t peer = 0;
        if (!worker.HandedLead) {
            // A connection that is waiting already is taken by whichever
            // thread comes by, so that under load the queue does not wait
            // for a woken leader to get a processor.
            int error = 0;
            fd = TakeWaiting(*socket, error, peer);
            if (fd >= 0) {
                EnsureLeader(socket);
            } else if (!TakeLead(*socket)) {
                socket.reset();
                Park(worker);
                continue;
            }
        }
        if (fd < 0) {
            worker.HandedLead = false;
            fd = AcceptOne(*socket, peer);
            // The next leader is on its way while this thread serves.
            PassLead(socket);
            if (fd < 0)
                continue;
        }
        socket.reset(); // a stop closes the listening socket without waiting for this connection
        ServeConnection(worker, fd, peer);
        ConnectionEnded(peer);
    }
}

bool TListener::TakeLead(TListenSocket& socket)
{
    TMutexLock guard(parkMutex_);
    if (socket.HasLeader)
        return false;
    socket.HasLeader = true;
    return true;
}

// A leader that has its connection hands the waiting on: to the thread that
// parked last (its stack and data are the likeliest still to be in the
// caches) or, without one, to a new thread.
void TListener::PassLead(const std::shared_ptr<TListenSocket>& socket)
{
    TMutexLock guard(parkMutex_);
    socket->HasLeader = false;
    if (!stopping_)
        HandLead(socket);
}

// After a connection taken without leading: some thread must lead.
void TListener::EnsureLeader(const std::shared_ptr<TListenSocket>& socket)
{
    TMutexLock guard(parkMutex_);
    if (!socket->HasLeader && !stopping_)
        HandLead(socket);
}

// Called with parkMutex_ held, when no thread leads.
void TListener::HandLead(const std::shared_ptr<TListenSocket>& socket)
{
    socket->HasLeader = true;
    if (!parked_.empty()) {
        TWorker* next = parked_.back();
        parked_.pop_back();
        next->Promoted = true;
        next->Wake.NotifyOne();
        return;
    }
    if (!StartWorker(socket, true))
        socket->HasLeader = false;
}

// A stop lets go of the threads parked by then; one that comes later does
// not park (the stop has set stopping_ before it let them go).
void TListener::Park(TWorker& worker)
{
    TMutexLock lock(parkMutex_);
    if (stopping_)
        return;
    parked_.push_back(&worker);
    while (!worker.Promoted && !worker.Released)
        worker.Wake.Wait(lock);
    worker.HandedLead = worker.Promoted;
    worker.Promoted = false;
}

// An admitted connection that is waiting now, and its peer's address, or
// -1: none waits (error EAGAIN), the listener stops (error 0), or accept
// failed (error its errno).
int TListener::TakeWaiting(TListenSocket& socket, int& error, uint32_t& peerAddress)
{
    error = 0;
    while (!stopping_) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(socket.Fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            error = errno == EWOULDBLOCK ? EAGAIN : errno;
            return -1;
        }
        peerAddress = ntohl(peer.sin_addr.s_addr);
        if (Admit(fd, peerAddress))
            return fd;
    }
    return -1;
}

void TListener::Beat()
{
    lastBeat_.store(Clock::now().time_since_epoch().count());
}

bool TListener::Responsive(std::chrono::milliseconds stuckAfter) const
{
    if (!active_)
        return false;
    const auto now = Clock::now();
    const Clock::time_point beat{Clock::duration(lastBeat_.load())};
    if (now - beat > std::chrono::milliseconds(3 * LeaderBeatMs))
        return false;
    TMutexLock guard(workersMutex_);
    for (const auto& worker : workers_) {
        TMutexLock workerGuard(worker->Lock);
        if (worker->Serving && now - worker->ServingSince > stuckAfter)
            return false;
    }
    return true;
}

// The leader's wait: an admitted connection, or -1 once the listener stops.
int TListener::AcceptOne(TListenSocket& socket, uint32_t& peer)
{
    while (!stopping_) {
        pollfd ready[2] = {{socket.Fd, POLLIN, 0}, {socket.StopFd, POLLIN, 0}};
        // Without its stop event (no descriptor for one) the wait looks at
        // stopping_ every 100 ms instead.
        // The wait wakes now and then, so that a leader that waits shows
        // that it is there (Responsive).
        Beat();
        const int waited = ::poll(ready, socket.StopFd >= 0 ? 2 : 1, socket.StopFd >= 0 ? LeaderBeatMs : 100);
        if (waited < 0 && errno != EINTR)
            break;
        if (stopping_ || waited <= 0 || (ready[1].revents & POLLIN) != 0)
            continue;
        int error = 0;
        const int fd = TakeWaiting(socket, error, peer);
        if (fd >= 0)
            return fd;
        // EAGAIN: another thread took the connection first.
        if (stopping_ || error == 0 || error == EAGAIN)
            continue;
        const std::string entry = acceptErrorLog_->Pass(SocketErrorText(error));
        if (!entry.empty())
            Log(entry, TLogLevel::Error);
        // Out of descriptors, say: the connections that end give them back.
        TMutexLock lock(mutex_);
        const auto pauseUntil = Clock::now() + AcceptRetryPause;
        while (!stopping_ && changed_.WaitUntil(lock, pauseUntil)) {
        }
    }
    return -1;
}

// Refused peers and connections beyond the caps are closed before anything
// is read from them, and so is one accepted while the listener stops. An
void TListener::ApplyOptions(const TListenOptions& options)
{
    std::vector<std::string> errors;
    auto filter =
        std::make_shared<const TClientFilter>(TClientFilter::Parse(options.AllowedClients, &errors));
    for (const std::string& error : errors)
        Log(error, TLogLevel::Error);
    {
        TMutexLock guard(filterMutex_);
        filter_ = std::move(filter);
    }
    const TListenOptions defaults;
    maxConnections_ = options.MaxConnections > 0 ? options.MaxConnections : defaults.MaxConnections;
    maxPerClient_ = options.MaxConnectionsPerClient > 0 ? options.MaxConnectionsPerClient
                                                        : defaults.MaxConnectionsPerClient;
}

// admitted connection counts as open, in all and for its peer, from here on.
bool TListener::Admit(int fd, uint32_t peer)
{
    if (stopping_) {
        ::close(fd);
        return false;
    }
    std::string refusal;
    TLogThrottle* throttle = nullptr;
    std::shared_ptr<const TClientFilter> filter;
    {
        TMutexLock guard(filterMutex_);
        filter = filter_;
    }
    const int32_t maxConnections = maxConnections_.load();
    const int32_t maxPerClient = maxPerClient_.load();
    if (!filter->Allows(peer)) {
        refusal = "Connection from " + AddressText(peer) + " refused: not in AllowedClients";
        throttle = refusedLog_.get();
    } else if (open_.fetch_add(1) >= maxConnections) {
        --open_;
        refusal = "Connection from " + AddressText(peer) + " closed: MaxConnections (" +
                  std::to_string(maxConnections) + ") are open";
        throttle = overCapLog_.get();
    } else if (!clients_->Take(peer, maxPerClient)) {
        --open_;
        refusal = "Connection from " + AddressText(peer) + " closed: MaxConnectionsPerClient (" +
                  std::to_string(maxPerClient) + ") are open from this address";
        throttle = perClientLog_.get();
    } else {
        return true;
    }
    ::close(fd);
    refused_.Add();
    const std::string entry = throttle->Pass(refusal);
    if (!entry.empty())
        Log(entry, TLogLevel::Warning);
    return false;
}

void TListener::ServeConnection(TWorker& worker, int fd, uint32_t peer)
{
    {
        // A stop that has gone over the connections already would not see
        // this one: it is closed unread instead.
        TMutexLock guard(worker.Lock);
        if (stopping_) {
            ::close(fd);
            return;
        }
        worker.Fd = fd;
        worker.Pending.clear();
    }
    worker.Peer = peer;
    // The first request's time runs from now.
    worker.Wait = {requestLimit_, Clock::now() + requestLimit_, InheritedTimeout(fd)};
    while (!ServeRequest(worker, fd)) {
    }
    // Closed under the worker's lock, so a stop never shuts down a
    // descriptor that has been reused.
    TMutexLock guard(worker.Lock);
    ::shutdown(worker.Fd, SHUT_RDWR);
    ::close(worker.Fd);
    worker.Fd = -1;
}

// The receive time-out an accepted socket starts with: the listening
// socket's, which Linux hands on to the sockets it accepts. Looked at on the
// first connection of an activation, so that a kernel that does not hand it
// on is found out (the time-out is then set per connection).
milliseconds TListener::InheritedTimeout(int fd)
{
    int inherits = inheritsTimeout_.load(std::memory_order_relaxed);
    if (inherits < 0) {
        timeval tv{};
        socklen_t size = sizeof tv;
        inherits =
            ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size) == 0 && (tv.tv_sec != 0 || tv.tv_usec != 0);
        inheritsTimeout_.store(inherits, std::memory_order_relaxed);
    }
    return inherits == 1 ? requestLimit_ : milliseconds(0);
}

void TListener::ConnectionEnded(uint32_t peer)
{
    clients_->Release(peer);
    --open_;
    if (stopping_) {
        TMutexLock guard(mutex_);
        changed_.NotifyAll();
    }
}

bool TListener::ServeRequest(TWorker& worker, int fd)
{
    std::string error;
    bool readFailed = false;
    bool timedOut = false;
    bool stopped = false;
    std::unique_ptr<TMessageHandler> handler;
    try {
        handler = factory_ ? factory_(memo_) : nullptr;
        std::string request = ReadRequest(fd, worker.Pending, worker.Wait);
        {
            // A request read while the listener stops is not taken on.
            TMutexLock guard(worker.Lock);
            stopped = stopping_;
            worker.Serving = !stopped;
            worker.ServingSince = Clock::now();
        }
        if (!stopped) {
            std::string text = DecodeUtf8Request(request);
            TSocketConnection connection(fd);
            if (handler)
                handler->HandleMessage(connection, text);
        }
    } catch (const ERequestTimedOut&) {
        readFailed = timedOut = true;
    } catch (const EReadFailed& e) {
        readFailed = true;
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown exception";
    }
    handler.reset();
    {
        TMutexLock guard(worker.Lock);
        worker.Serving = false;
        stopped = stopped || stopping_;
    }
    const bool close = readFailed || stopped || !config_.Keep.KeepsOpen();
    if (!close)
        worker.Wait.Deadline = Clock::time_point::max(); // the next request's time starts with its first byte
    if (timedOut)
        LogTimedOut(worker.Peer);
    if (!error.empty())
        Log(error, error == "Connection Closed Gracefully." ? TLogLevel::Info : TLogLevel::Error);
    return close;
}

void TListener::Deactivate()
{
    if (!active_)
        return;
    active_ = false;
    stopping_ = true;
    std::shared_ptr<TListenSocket> socket;
    {
        TMutexLock guard(socketMutex_);
        socket = std::move(socket_);
    }
    // Wakes the thread waiting for a connection and refuses new ones; the
    // descriptor is closed once no thread holds it any more. The parked
    // threads are let go.
    if (socket->StopFd >= 0)
        (void)::eventfd_write(socket->StopFd, 1);
    ::shutdown(socket->Fd, SHUT_RDWR);
    socket.reset();
    {
        TMutexLock guard(parkMutex_);
        for (TWorker* worker : parked_) {
            worker->Released = true;
            worker->Wake.NotifyOne();
        }
        parked_.clear();
    }
    {
        TMutexLock guard(mutex_);
        changed_.NotifyAll();
    }
    port_ = 0;
    // Idle connections (waiting for a request, or for the rest of one) are
    // closed now; a request in hand is served to its reply first.
    {
        TMutexLock guard(workersMutex_);
        for (auto& worker : workers_) {
            TMutexLock workerGuard(worker->Lock);
            if (worker->Fd >= 0 && !worker->Serving)
                ::shutdown(worker->Fd, SHUT_RDWR);
        }
    }
    if (!AllEnded(std::chrono::seconds(5)))
        throw ELockgateError("Terminate Thread Timeout");
    JoinWorkers();
}

// Looks every 250 ms as well, in case an end was signalled before the wait.
bool TListener::AllEnded(std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    TMutexLock lock(mutex_);
    while (open_.load() != 0) {
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        changed_.WaitUntil(lock, std::min(deadline, now + milliseconds(250)));
    }
    return true;
}

void TListener::WaitForConnections()
{
    {
        TMutexLock lock(mutex_);
        while (open_.load() != 0)
            changed_.Wait(lock);
    }
    JoinWorkers();
}

// Once no connection is open and the listener is stopped, every thread is on
// its way out. A thread started meanwhile is added before the one that
// started it ends, so it is found by a later turn of the loop.
void TListener::JoinWorkers()
{
    for (std::size_t i = 0;; ++i) {
        pthread_t thread;
        {
            TMutexLock guard(workersMutex_);
            if (i >= workers_.size())
                break;
            if (!workers_[i]->Started)
                continue;
            thread = workers_[i]->Thread;
        }
        pthread_join(thread, nullptr);
    }
    TMutexLock guard(workersMutex_);
    workers_.clear();
}

void TListener::LogTimedOut(uint32_t peer)
{
    const std::string entry =
        timedOutLog_->Pass("Connection from " + AddressText(peer) + " closed: no complete request within " +
                           "RequestSeconds (" + std::to_string(requestLimit_.count() / 1000) + ")");
    if (!entry.empty())
        Log(entry, TLogLevel::Warning);
}

void TListener::Log(const std::string& text, TLogLevel level)
{
    log_.WriteLine(text, level);
}

std::string ListenerStopMessage()
{
    return "接口监听服务器已经停止。";
}
