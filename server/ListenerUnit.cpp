#include "ListenerUnit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "InterfaceKindUnit.h"
#include "LogFileUnit.h"
#include "LogTextUnit.h"
#include "SysOptionUnit.h"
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

// A failed read closes the connection whatever KeepConnection says.
class EReadFailed : public ELockgateError {
public:
    using ELockgateError::ELockgateError;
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

// Everything before the next NUL; the NUL is consumed, later bytes stay in pending.
std::string ReadRequest(int fd, std::string& pending)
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
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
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

std::string Trimmed(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool ParseAddress(const std::string& text, uint32_t& address)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    address = ntohl(a.s_addr);
    return true;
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

TListenOptions ListenOptionsFrom(const TSysOption& options)
{
    return {options.ListenAddress, options.AllowedClients, options.MaxConnections};
}

void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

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
    std::mutex Lock;
    int Fd = -1;          // the connection being served
    bool Serving = false; // a request has been read whole and is in hand
    std::string Pending;  // bytes after the last request's NUL
    // The activation it accepts for; a thread of an earlier one ends when
    // its connection does.
    std::weak_ptr<TListenSocket> Socket;
    TListener* Owner = nullptr;
    pthread_t Thread{};
    bool Started = false; // set under the listener's workersMutex_
    // A parked thread waits on Wake until it is made the next leader or let
    // go by a stop; both guarded by the listener's parkMutex_.
    std::condition_variable Wake;
    bool Promoted = false;
    bool Released = false;
    bool HandedLead = false; // this thread's own: it leads when it next comes round
};

TListener::TListener(TInfoMemo& memo, int32_t kind, THandlerFactory factory, TLogFile* log)
    : memo_(memo), kind_(kind), factory_(std::move(factory)), log_(log),
      refusedLog_(std::make_unique<TLogThrottle>()), overCapLog_(std::make_unique<TLogThrottle>()),
      acceptErrorLog_(std::make_unique<TLogThrottle>())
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

void TListener::StartListener(int32_t port)
{
    memo_.Append(ListenerStartMessage(kind_));
    Activate(port);
}

void TListener::StartListener()
{
    StartListener(SysOption ? ListenerPortForKind(kind_, *SysOption)
                            : ListenerPortForKind(kind_, TSysOption("")));
}

void TListener::StopListener()
{
    Deactivate();
    memo_.Append(ListenerStopMessage());
}

void TListener::Activate(int32_t port)
{
    if (active_)
        return;
    const TListenOptions options = options_    ? *options_
                                   : SysOption ? ListenOptionsFrom(*SysOption)
                                               : TListenOptions{};
    uint32_t address = INADDR_ANY;
    if (!options.ListenAddress.empty() && !ParseAddress(Trimmed(options.ListenAddress), address))
        throw ELockgateError("ListenAddress \"" + options.ListenAddress + "\" is not an IPv4 address");
    if (port < 0 || port > 65535)
        throw EListenFailed(BindFailed, AddressText(address), port, "no such port");
    std::vector<std::string> errors;
    filter_ = TClientFilter::Parse(options.AllowedClients, &errors);
    for (const std::string& error : errors)
        Log(error, TLogLevel::Error);
    maxConnections_ = options.MaxConnections > 0 ? options.MaxConnections : 256;
    RaiseOpenFileLimit();

    uint16_t bound = 0;
    auto socket = std::make_shared<TListenSocket>(OpenListeningSocket(address, port, bound));
    stopping_ = false;
    {
        std::lock_guard<std::mutex> guard(socketMutex_);
        socket_ = socket;
    }
    socket->HasLeader = true; // no thread runs yet: no lock needed
    if (!StartWorker(socket, true)) {
        std::lock_guard<std::mutex> guard(socketMutex_);
        socket_.reset();
        throw ELockgateError("No thread could be started to accept connections");
    }
    port_ = bound;
    active_ = true;
}

std::shared_ptr<TListener::TListenSocket> TListener::CurrentSocket()
{
    std::lock_guard<std::mutex> guard(socketMutex_);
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
    std::lock_guard<std::mutex> guard(workersMutex_);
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
        if (!worker.HandedLead) {
            // A connection that is waiting already is taken by whichever
            // thread comes by, so that under load the queue does not wait
            // for a woken leader to get a processor.
            int error = 0;
            fd = TakeWaiting(*socket, error);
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
            fd = AcceptOne(*socket);
            // The next leader is on its way while this thread serves.
            PassLead(socket);
            if (fd < 0)
                continue;
        }
        socket.reset(); // a stop closes the listening socket without waiting for this connection
        ServeConnection(worker, fd);
        ConnectionEnded();
    }
}

bool TListener::TakeLead(TListenSocket& socket)
{
    std::lock_guard<std::mutex> guard(parkMutex_);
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
    std::lock_guard<std::mutex> guard(parkMutex_);
    socket->HasLeader = false;
    if (!stopping_)
        HandLead(socket);
}

// After a connection taken without leading: some thread must lead.
void TListener::EnsureLeader(const std::shared_ptr<TListenSocket>& socket)
{
    std::lock_guard<std::mutex> guard(parkMutex_);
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
        next->Wake.notify_one();
        return;
    }
    if (!StartWorker(socket, true))
        socket->HasLeader = false;
}

// A stop lets go of the threads parked by then; one that comes later does
// not park (the stop has set stopping_ before it let them go).
void TListener::Park(TWorker& worker)
{
    std::unique_lock<std::mutex> lock(parkMutex_);
    if (stopping_)
        return;
    parked_.push_back(&worker);
    worker.Wake.wait(lock, [&] { return worker.Promoted || worker.Released; });
    worker.HandedLead = worker.Promoted;
    worker.Promoted = false;
}

// An admitted connection that is waiting now, or -1: none waits (error
// EAGAIN), the listener stops (error 0), or accept failed (error its errno).
int TListener::TakeWaiting(TListenSocket& socket, int& error)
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
        if (Admit(fd, ntohl(peer.sin_addr.s_addr)))
            return fd;
    }
    return -1;
}

// The leader's wait: an admitted connection, or -1 once the listener stops.
int TListener::AcceptOne(TListenSocket& socket)
{
    while (!stopping_) {
        pollfd ready[2] = {{socket.Fd, POLLIN, 0}, {socket.StopFd, POLLIN, 0}};
        // Without its stop event (no descriptor for one) the wait looks at
        // stopping_ every 100 ms instead.
        const int waited = ::poll(ready, socket.StopFd >= 0 ? 2 : 1, socket.StopFd >= 0 ? -1 : 100);
        if (waited < 0 && errno != EINTR)
            break;
        if (stopping_ || waited <= 0 || (ready[1].revents & POLLIN) != 0)
            continue;
        int error = 0;
        const int fd = TakeWaiting(socket, error);
        if (fd >= 0)
            return fd;
        // EAGAIN: another thread took the connection first.
        if (stopping_ || error == 0 || error == EAGAIN)
            continue;
        const std::string entry = acceptErrorLog_->Pass(SocketErrorText(error));
        if (!entry.empty())
            Log(entry, TLogLevel::Error);
        // Out of descriptors, say: the connections that end give them back.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, AcceptRetryPause, [this] { return stopping_.load(); });
    }
    return -1;
}

// Refused peers and connections beyond the cap are closed before anything is
// read from them, and so is one accepted while the listener stops. An
// admitted connection counts as open from here on.
bool TListener::Admit(int fd, uint32_t peer)
{
    if (stopping_) {
        ::close(fd);
        return false;
    }
    std::string refusal;
    TLogThrottle* throttle = nullptr;
    if (!filter_.Allows(peer)) {
        refusal = "Connection from " + AddressText(peer) + " refused: not in AllowedClients";
        throttle = refusedLog_.get();
    } else if (open_.fetch_add(1) >= maxConnections_) {
        --open_;
        refusal = "Connection from " + AddressText(peer) + " closed: MaxConnections (" +
                  std::to_string(maxConnections_) + ") are open";
        throttle = overCapLog_.get();
    } else {
        return true;
    }
    ::close(fd);
    const std::string entry = throttle->Pass(refusal);
    if (!entry.empty())
        Log(entry, TLogLevel::Warning);
    return false;
}

void TListener::ServeConnection(TWorker& worker, int fd)
{
    {
        // A stop that has gone over the connections already would not see
        // this one: it is closed unread instead.
        std::lock_guard<std::mutex> guard(worker.Lock);
        if (stopping_) {
            ::close(fd);
            return;
        }
        worker.Fd = fd;
        worker.Pending.clear();
    }
    while (!ServeRequest(worker)) {
    }
    // Closed under the worker's lock, so a stop never shuts down a
    // descriptor that has been reused.
    std::lock_guard<std::mutex> guard(worker.Lock);
    ::shutdown(worker.Fd, SHUT_RDWR);
    ::close(worker.Fd);
    worker.Fd = -1;
}

void TListener::ConnectionEnded()
{
    --open_;
    if (stopping_) {
        std::lock_guard<std::mutex> guard(mutex_);
        changed_.notify_all();
    }
}

bool TListener::ServeRequest(TWorker& worker)
{
    std::string error;
    bool readFailed = false;
    bool stopped = false;
    std::unique_ptr<TMessageHandler> handler;
    try {
        handler = factory_ ? factory_(memo_) : nullptr;
        std::string request = ReadRequest(worker.Fd, worker.Pending);
        {
            // A request read while the listener stops is not taken on.
            std::lock_guard<std::mutex> guard(worker.Lock);
            stopped = stopping_;
            worker.Serving = !stopped;
        }
        if (!stopped) {
            std::string text = DecodeUtf8Request(request);
            TSocketConnection connection(worker.Fd);
            if (handler)
                handler->HandleMessage(connection, text);
        }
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
        std::lock_guard<std::mutex> guard(worker.Lock);
        worker.Serving = false;
        stopped = stopped || stopping_;
    }
    bool close = readFailed || stopped || !KindFollowsKeepConnection(kind_) || !KeepConnection.load();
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
        std::lock_guard<std::mutex> guard(socketMutex_);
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
        std::lock_guard<std::mutex> guard(parkMutex_);
        for (TWorker* worker : parked_) {
            worker->Released = true;
            worker->Wake.notify_one();
        }
        parked_.clear();
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        changed_.notify_all();
    }
    port_ = 0;
    // Idle connections (waiting for a request, or for the rest of one) are
    // closed now; a request in hand is served to its reply first.
    {
        std::lock_guard<std::mutex> guard(workersMutex_);
        for (auto& worker : workers_) {
            std::lock_guard<std::mutex> workerGuard(worker->Lock);
            if (worker->Fd >= 0 && !worker->Serving)
                ::shutdown(worker->Fd, SHUT_RDWR);
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (int check = 0; check < 20; ++check)
        if (AllEnded(lock, std::chrono::milliseconds(250)))
            break;
    if (!AllEnded(lock, std::chrono::milliseconds(0)))
        throw ELockgateError("Terminate Thread Timeout");
    lock.unlock();
    JoinWorkers();
}

bool TListener::AllEnded(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait)
{
    return changed_.wait_for(lock, wait, [this] { return open_.load() == 0; });
}

void TListener::WaitForConnections()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return open_.load() == 0; });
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
            std::lock_guard<std::mutex> guard(workersMutex_);
            if (i >= workers_.size())
                break;
            if (!workers_[i]->Started)
                continue;
            thread = workers_[i]->Thread;
        }
        pthread_join(thread, nullptr);
    }
    std::lock_guard<std::mutex> guard(workersMutex_);
    workers_.clear();
}

void TListener::Log(const std::string& text, TLogLevel level)
{
    if (TLogFile* log = log_ ? log_ : LogFile)
        log->WriteLine(text, level);
}

std::string ListenerStartMessage(int32_t kind)
{
    const TInterfaceKindRow* row = FindInterfaceKind(kind);
    return row ? row->StartMessage : std::string();
}

std::string ListenerStopMessage()
{
    return "接口监听服务器已经停止。";
}
