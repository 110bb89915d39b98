#include "ListenerUnit.h"

#include <asio.hpp>
#include <pthread.h>
#include <sys/socket.h>

#include "KindUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "Utf8Unit.h"

using asio::ip::tcp;

struct TListener::TNetwork {
    asio::io_context Io;
    tcp::acceptor Acceptor{Io};
};

struct TListener::TSlot {
    explicit TSlot(asio::io_context& io) : Socket(io) {}
    tcp::socket Socket;
    std::string Pending; // bytes after the last request's NUL
    bool Finished = false; // guarded by the listener's mutex
};

namespace {

// Connection threads get a modest stack of their own: with the default 8 MiB
// the C library keeps only a handful of ended stacks for reuse, so under load
// every connection maps and unmaps a stack, and each unmap stops every core
// of the process for a TLB flush.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t ConnectionStackSize = 8u << 20;
#else
constexpr size_t ConnectionStackSize = 1u << 20;
#endif

// Starts fn on a detached thread; throws std::system_error when no thread
// can be made.
void StartDetached(std::function<void()> fn)
{
    auto* task = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ConnectionStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
            (*run)();
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete task;
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
}

const char BindFailed[] = "Could not bind socket. Address and port are already in use.";

// A failed read closes the connection whatever KeepConnection says.
class EReadFailed : public ELockgateError {
public:
    using ELockgateError::ELockgateError;
};

std::string SocketErrorText(const asio::error_code& ec)
{
    return "Socket Error # " + std::to_string(ec.value()) + "\r\n" + ec.message();
}

class TSocketConnection : public TConnection {
public:
    explicit TSocketConnection(tcp::socket& socket) : socket_(socket) {}
    void Write(const std::string& bytes) override
    {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
        if (ec)
            throw ELockgateError(SocketErrorText(ec));
    }

private:
    tcp::socket& socket_;
};

// Everything before the next NUL; the NUL is consumed, later bytes stay in pending.
std::string ReadRequest(tcp::socket& socket, std::string& pending)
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
        asio::error_code ec;
        size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::eof)
            throw EReadFailed("Connection Closed Gracefully.");
        if (ec)
            throw EReadFailed(SocketErrorText(ec));
        pending.append(buffer, n);
    }
}

} // namespace

TListener::TListener(TInfoMemo& memo, int32_t kind, THandlerFactory factory, TLogFile* log)
    : memo_(memo), kind_(kind), factory_(std::move(factory)), log_(log),
      network_(std::make_unique<TNetwork>())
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
    if (port < 0 || port > 65535)
        throw ELockgateError(BindFailed);
    asio::error_code ec;
    tcp::acceptor& acceptor = network_->Acceptor;
    tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(ListenBacklog, ec);
    if (ec) {
        acceptor.close(ec);
        throw ELockgateError(BindFailed);
    }
    port_ = acceptor.local_endpoint(ec).port();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = false;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    active_ = true;
}

void TListener::AcceptLoop()
{
    for (;;) {
        auto slot = std::make_unique<TSlot>(network_->Io);
        asio::error_code ec;
        network_->Acceptor.accept(slot->Socket, ec);
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        if (ec) {
            lock.unlock();
            Log(SocketErrorText(ec));
            // Out of descriptors, say: give the system a moment instead of spinning.
            lock.lock();
            finished_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
            continue;
        }
        ReapFinished();
        slots_.push_back(std::move(slot));
        StartConnection(slots_.back().get());
    }
}

// Called with the mutex held.
void TListener::StartConnection(TSlot* slot)
{
    try {
        // Detached: a join would make the accepting thread wait for the
        // ending thread's stack to be released, and the next connection
        // behind it. The end of a connection is seen through Finished.
        StartDetached([this, slot] { ConnectionLoop(slot); });
    } catch (const std::system_error& e) {
        slot->Finished = true;
        asio::error_code ignored;
        slot->Socket.close(ignored);
        // The log takes its own lock, never the listener's.
        Log(e.what());
    }
}

void TListener::ConnectionLoop(TSlot* slot)
{
    while (!ServeRequest(*slot)) {
    }
    // Closed under the lock, so Deactivate never shuts down a descriptor
    // that has been reused; once Finished is set the slot belongs to the
    // listener and this thread touches nothing of it any more.
    std::lock_guard<std::mutex> guard(mutex_);
    asio::error_code ignored;
    slot->Socket.shutdown(tcp::socket::shutdown_both, ignored);
    slot->Socket.close(ignored);
    slot->Finished = true;
    finished_.notify_all();
}

bool TListener::ServeRequest(TSlot& slot)
{
    std::string error;
    bool readFailed = false;
    std::unique_ptr<TMessageHandler> handler;
    try {
        handler = factory_ ? factory_(memo_) : nullptr;
        std::string text = DecodeUtf8Request(ReadRequest(slot.Socket, slot.Pending));
        TSocketConnection connection(slot.Socket);
        if (handler)
            handler->HandleMessage(connection, text);
    } catch (const EReadFailed& e) {
        readFailed = true;
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown exception";
    }
    handler.reset();
    bool close = readFailed || kind_ != 1 || !KeepConnection.load();
    if (!error.empty())
        Log(error);
    return close;
}

// Called with the mutex held: drops the slots whose connections have ended.
void TListener::ReapFinished()
{
    slots_.remove_if([](const std::unique_ptr<TSlot>& slot) { return slot->Finished; });
}

void TListener::Deactivate()
{
    if (!active_)
        return;
    active_ = false;
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    // Wakes the accept and every blocked read; the sockets themselves are
    // closed by their own threads.
    ::shutdown(network_->Acceptor.native_handle(), SHUT_RDWR);
    for (auto& slot : slots_)
        if (!slot->Finished)
            ::shutdown(slot->Socket.native_handle(), SHUT_RDWR);
    finished_.notify_all();
    lock.unlock();
    acceptThread_.join();
    asio::error_code ignored;
    network_->Acceptor.close(ignored);
    port_ = 0;
    lock.lock();
    auto allFinished = [this] {
        for (auto& slot : slots_)
            if (!slot->Finished)
                return false;
        return true;
    };
    for (int check = 0; check < 20 && !allFinished(); ++check)
        finished_.wait_for(lock, std::chrono::milliseconds(250), allFinished);
    if (!allFinished())
        throw ELockgateError("Terminate Thread Timeout");
    ReapFinished();
}

void TListener::WaitForConnections()
{
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] {
        for (auto& slot : slots_)
            if (!slot->Finished)
                return false;
        return true;
    });
    ReapFinished();
}

size_t TListener::OpenConnections() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    size_t open = 0;
    for (auto& slot : slots_)
        open += slot->Finished ? 0 : 1;
    return open;
}

void TListener::Log(const std::string& text)
{
    if (TLogFile* log = log_ ? log_ : LogFile)
        log->WriteLine(text);
}

std::string ListenerStartMessage(int32_t kind)
{
    switch (kind) {
    case 1:
        return "门锁接口监听服务器已经启动...";
    case 2:
        return "公安接口监听服务器已经启动...";
    case 3:
        return "会员卡接口监听服务器已经启动...";
    case 4:
        return "手牌接口监听服务器已经启动...";
    default:
        return {};
    }
}

std::string ListenerStopMessage()
{
    return "接口监听服务器已经停止。";
}
