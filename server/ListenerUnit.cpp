#include "ListenerUnit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "InterfaceKindUnit.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "Utf8Unit.h"

// The connections are plain blocking descriptors: each is read and written by
// its own thread only, so an event loop (and registering every socket with
// one) would buy nothing.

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

TClientFilter TClientFilter::Parse(const std::string& list, std::vector<std::string>* errors)
{
    TClientFilter filter;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        const std::string entry = Trimmed(list.substr(start, comma - start));
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (entry.empty())
            continue;
        filter.restricted_ = true;
        const size_t slash = entry.find('/');
        uint32_t address = 0;
        int bits = 32;
        bool ok = ParseAddress(entry.substr(0, slash), address);
        if (ok && slash != std::string::npos) {
            const std::string prefix = entry.substr(slash + 1);
            ok = !prefix.empty() && prefix.size() <= 2 &&
                 prefix.find_first_not_of("0123456789") == std::string::npos && std::stoi(prefix) <= 32;
            bits = ok ? std::stoi(prefix) : 0;
        }
        if (!ok) {
            if (errors)
                errors->push_back("AllowedClients: \"" + entry +
                                  "\" is neither an IPv4 address nor a network");
            continue;
        }
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        filter.networks_.push_back({address & mask, mask});
    }
    return filter;
}

bool TClientFilter::Allows(uint32_t address) const
{
    if (!restricted_)
        return true;
    for (const TNetwork& n : networks_)
        if ((address & n.Mask) == n.Address)
            return true;
    return false;
}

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

// One log entry per second at most for a kind of event that a peer can cause
// at will; the next entry says how many were left out.
class TListener::TThrottle {
public:
    // Answers the text to log now, or empty when it is held back.
    std::string Pass(const std::string& text)
    {
        const auto now = std::chrono::steady_clock::now();
        if (logged_ && now - last_ < std::chrono::seconds(1)) {
            ++held_;
            return {};
        }
        std::string entry = text;
        if (held_ > 0)
            entry += " (" + std::to_string(held_) + " more since the last entry)";
        logged_ = true;
        last_ = now;
        held_ = 0;
        return entry;
    }

private:
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_;
    long held_ = 0;
};

// A connection thread of the pool. Fd and Serving are guarded by Lock, which
// only this thread and the accepting thread (or a stop) take.
struct TListener::TWorker {
    std::mutex Lock;
    std::condition_variable Wake;
    int Fd = -1;          // the connection being served
    bool Serving = false; // a request has been read whole and is in hand
    bool Exit = false;
    std::string Pending; // bytes after the last request's NUL
    TWorker* NextReturned = nullptr;
    TListener* Owner = nullptr;
    pthread_t Thread{};
};

TListener::TListener(TInfoMemo& memo, int32_t kind, THandlerFactory factory, TLogFile* log)
    : memo_(memo), kind_(kind), factory_(std::move(factory)), log_(log),
      refusedLog_(std::make_unique<TThrottle>()), overCapLog_(std::make_unique<TThrottle>()),
      acceptErrorLog_(std::make_unique<TThrottle>())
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

    listenFd_ = OpenListeningSocket(address, port, port_);
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    active_ = true;
}

void TListener::AcceptLoop()
{
    while (!stopping_) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (stopping_) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd >= 0) {
            if (Admit(fd, ntohl(peer.sin_addr.s_addr)))
                HandOver(fd);
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EAGAIN)
            continue;
        const std::string entry = acceptErrorLog_->Pass(SocketErrorText(error));
        if (!entry.empty())
            Log(entry, TLogLevel::Error);
        // Out of descriptors, say: the connections that end give them back.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, AcceptRetryPause, [this] { return stopping_.load(); });
    }
}

// Refused peers and connections beyond the cap are closed before anything is
// read from them.
bool TListener::Admit(int fd, uint32_t peer)
{
    std::string refusal;
    TThrottle* throttle = nullptr;
    if (!filter_.Allows(peer)) {
        refusal = "Connection from " + AddressText(peer) + " refused: not in AllowedClients";
        throttle = refusedLog_.get();
    } else if (open_.load() >= maxConnections_) {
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

void TListener::HandOver(int fd)
{
    TWorker* worker = IdleWorker();
    if (!worker) {
        ::close(fd);
        return;
    }
    ++open_;
    std::lock_guard<std::mutex> guard(worker->Lock);
    worker->Fd = fd;
    worker->Pending.clear();
    worker->Wake.notify_one();
}

// A parked worker, or a new one; null (and logged) when no thread can be made.
TListener::TWorker* TListener::IdleWorker()
{
    if (idle_.empty())
        for (TWorker* w = returned_.exchange(nullptr); w; w = w->NextReturned)
            idle_.push_back(w);
    if (!idle_.empty()) {
        TWorker* worker = idle_.back();
        idle_.pop_back();
        return worker;
    }
    auto worker = std::make_unique<TWorker>();
    worker->Owner = this;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ConnectionStackSize);
    const int rc = pthread_create(
        &worker->Thread, &attr,
        [](void* arg) -> void* {
            // The listener outlives its workers: it joins them before it goes.
            auto* w = static_cast<TWorker*>(arg);
            w->Owner->WorkerLoop(*w);
            return nullptr;
        },
        worker.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        Log(std::system_error(rc, std::generic_category(), "pthread_create").what(), TLogLevel::Error);
        return nullptr;
    }
    workers_.push_back(std::move(worker));
    return workers_.back().get();
}

void TListener::WorkerLoop(TWorker& worker)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(worker.Lock);
            worker.Wake.wait(lock, [&] { return worker.Fd >= 0 || worker.Exit; });
            if (worker.Fd < 0)
                return;
        }
        ServeConnection(worker);
        // Back in the pool before the connection stops counting, so that a
        // connection admitted in its place finds a thread waiting.
        TWorker* head = returned_.load();
        do
            worker.NextReturned = head;
        while (!returned_.compare_exchange_weak(head, &worker));
        ConnectionEnded();
    }
}

void TListener::ServeConnection(TWorker& worker)
{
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
    // Wakes the accept; the accepting thread owns the workers until it ends.
    ::shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        changed_.notify_all();
    }
    acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    port_ = 0;
    // Idle connections (waiting for a request, or for the rest of one) are
    // closed now; a request in hand is served to its reply first.
    for (auto& worker : workers_) {
        std::lock_guard<std::mutex> guard(worker->Lock);
        worker->Exit = true;
        if (worker->Fd >= 0 && !worker->Serving)
            ::shutdown(worker->Fd, SHUT_RDWR);
        worker->Wake.notify_one();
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

// Once no connection is open every worker has been told to exit.
void TListener::JoinWorkers()
{
    for (auto& worker : workers_)
        pthread_join(worker->Thread, nullptr);
    workers_.clear();
    idle_.clear();
    returned_ = nullptr;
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
