/*
 * Opens non-blocking IPv4 TCP sockets, by connecting or by listening, and wraps connected ones as
 * byte streams that carry either plain TCP or TLS. A descriptor moves from the connecting code
 * into a stream, directly or through the TLS handshake, and has one owner at a time, so a failed
 * step closes it on the way out. One TLS context is prepared once and gives each connection its
 * own SSL object. Reads and writes take what is possible now and report the rest as a state to
 * poll for; only connecting and the handshake wait, each against a deadline. Reasons for failure
 * come back as text in why.
 */
#include "FiasStreamUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TlsFilesUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
// Enough for every record that can be on the way at once.
constexpr std::size_t ReadPiece = 64 * 1024;

// Small records go out at once instead of waiting to be merged, and keep-alive probes let an idle
// link notice a vanished peer. O_NONBLOCK is added to the flags already set; without it the read
// loops would block once the socket ran empty.
void SetUp(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Waits until fd is ready for events or the deadline has passed.
bool WaitReady(int fd, short events, Clock::time_point deadline)
{
    // The time left is worked out anew on each round, so a poll interrupted by a signal does not
    // extend the wait.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions: with 0.4 ms left the count is 0, and the deadline counts as
        // passed.
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // An error or hang-up on the socket also ends the wait with true; the caller's next socket
        // call then finds out which it was.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

std::string AddressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

class TPlainStream : public TFiasStream {
public:
    TPlainStream(TFiasFd fd, std::string peer) : TFiasStream(std::move(fd), std::move(peer)) {}

    TIo Read(std::string& into, std::string& why) override
    {
        char buffer[4096];
        std::size_t got = 0;
        while (got < ReadPiece) {
            const ssize_t n = ::recv(Fd(), buffer, sizeof buffer, 0);
            if (n > 0) {
                into.append(buffer, static_cast<std::size_t>(n));
                got += static_cast<std::size_t>(n);
                continue;
            }
            // An end met after some bytes is reported as Done, so that the caller handles those
            // bytes first; the next call meets the end again and returns Closed.
            if (n == 0)
                return got ? TIo::Done : TIo::Closed;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            why = std::strerror(errno);
            // Bytes already appended win over the error, so why can be filled although the result
            // is Done.
            return got ? TIo::Done : TIo::Failed;
        }
        // Reached when the socket has run empty or the piece is full; the limit keeps a fast
        // sender from holding the caller here.
        return got ? TIo::Done : TIo::Again;
    }

    // On Again, pending keeps exactly the unsent rest, so the caller can append to it and call
    // again once the socket is writable.
    TIo Write(std::string& pending, std::string& why) override
    {
        while (!pending.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise
            // SIGPIPE could end the whole process.
            const ssize_t n = ::send(Fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return TIo::Again;
            why = n < 0 ? std::strerror(errno) : "nothing written";
            return TIo::Failed;
        }
        return TIo::Done;
    }

    void Shutdown() override { ::shutdown(Fd(), SHUT_RDWR); }
};

// TLS over the same descriptor. The stream owns ssl_, while the descriptor stays with the base
// class and is closed after SSL_free, since base members are destroyed last.
class TTlsStream : public TFiasStream {
public:
    TTlsStream(TFiasFd fd, std::string peer, SSL* ssl)
        : TFiasStream(std::move(fd), std::move(peer)), ssl_(ssl)
    {
    }
    ~TTlsStream() override { SSL_free(ssl_); }

    TIo Read(std::string& into, std::string& why) override
    {
        char buffer[4096];
        std::size_t got = 0;
        // Tells only about the latest read, so each call starts it afresh.
        wantsWritable_ = false;
        // What is left past the piece waits in TLS's buffer: Buffered says so.
        while (got < ReadPiece) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n > 0) {
                into.append(buffer, static_cast<std::size_t>(n));
                got += static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ)
                return got ? TIo::Done : TIo::Again;
            // TLS may have to send something of its own before it can read on; polling for input
            // alone could then wait forever.
            if (error == SSL_ERROR_WANT_WRITE) {
                wantsWritable_ = true;
                return got ? TIo::Done : TIo::Again;
            }
            // Closed covers the peer's close_notify as well as a connection that ended below TLS
            // with nothing in OpenSSL's error queue. The queue belongs to the thread and is
            // emptied so that a leftover entry cannot mislead a later SSL_get_error.
            if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
                ERR_clear_error();
                return got ? TIo::Done : TIo::Closed;
            }
            why = "TLS: " + OpenSslError();
            return got ? TIo::Done : TIo::Failed;
        }
        return TIo::Done;
    }

    TIo Write(std::string& pending, std::string& why) override
    {
        while (!pending.empty()) {
            // At most 16384 bytes are offered at a time, the largest plaintext of one TLS record;
            // 40000 pending bytes go as 16384, 16384 and 7232 if the socket takes them all.
            const int n = SSL_write(ssl_, pending.data(),
                                    static_cast<int>(std::min<std::size_t>(pending.size(), 16384)));
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
                return TIo::Again;
            why = "TLS: " + OpenSslError();
            return TIo::Failed;
        }
        return TIo::Done;
    }

    bool WantsWritable() const override { return wantsWritable_; }
    // SSL_has_pending also counts records taken from the socket but not yet decrypted. Poll cannot
    // show these, so a caller relying on it alone would leave them lying.
    bool Buffered() const override { return SSL_has_pending(ssl_) == 1; }

    void Shutdown() override
    {
        // Sends close_notify without waiting for the peer's. The result does not matter because
        // the socket is shut down next, but its error entry must not stay in the thread's queue.
        SSL_shutdown(ssl_);
        ERR_clear_error();
        ::shutdown(Fd(), SHUT_RDWR);
    }

private:
    SSL* ssl_;
    bool wantsWritable_ = false;
};

} // namespace

TFiasFd::~TFiasFd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The descriptor held so far is closed before the new one is taken. Without the self check,
// assigning an object to itself would close the descriptor it should keep.
TFiasFd& TFiasFd::operator=(TFiasFd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

// The caller now has to close the descriptor; the -1 left behind makes the destructor do nothing.
int TFiasFd::Release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::unique_ptr<TFiasStream> PlainFiasStream(TFiasFd fd, std::string peer)
{
    SetUp(fd.Get());
    return std::make_unique<TPlainStream>(std::move(fd), std::move(peer));
}

// Owns the SSL_CTX, so that each early return in Make frees it; SSL_CTX_free accepts null. Being
// defined here, it keeps OpenSSL's types out of the header.
struct TFiasTls::TContext {
    SSL_CTX* Ctx = nullptr;
    ~TContext() { SSL_CTX_free(Ctx); }
};

TFiasTls::TFiasTls(bool server, std::unique_ptr<TContext> context)
    : server_(server), context_(std::move(context))
{
}

// Defaulted here because the unique_ptr can only delete TContext where that type is complete.
TFiasTls::~TFiasTls() = default;

// The steps form one else-if chain, so the first that fails sets why and the later ones are
// skipped. PrivateKey is looked at only when a Certificate is given.
std::unique_ptr<TFiasTls> TFiasTls::Make(bool server, const TFiles& files, std::string& why)
{
    auto context = std::make_unique<TContext>();
    context->Ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX* ctx = context->Ctx;
    if (!ctx) {
        why = "TLS cannot be set up: " + OpenSslError();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Write passes the front of a string that shrinks and may be reallocated between tries. The
    // first mode reports each record written; the second allows a retry from a different buffer
    // address, which OpenSSL otherwise rejects.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!files.Certificate.empty() && SSL_CTX_use_certificate_chain_file(ctx, files.Certificate.c_str()) != 1)
        why = "the certificate " + files.Certificate + " cannot be used: " + OpenSslError();
    else if (!files.Certificate.empty() &&
             SSL_CTX_use_PrivateKey_file(ctx, files.PrivateKey.c_str(), SSL_FILETYPE_PEM) != 1)
        why = "the private key " + files.PrivateKey + " cannot be used: " + OpenSslError();
    else if (!files.Certificate.empty() && SSL_CTX_check_private_key(ctx) != 1)
        why = "the private key " + files.PrivateKey + " does not belong to the certificate " +
              files.Certificate;
    else if (!files.CaFile.empty() && SSL_CTX_load_verify_locations(ctx, files.CaFile.c_str(), nullptr) != 1)
        why = "the CA file " + files.CaFile + " cannot be used: " + OpenSslError();
    else if (files.CaFile.empty() && !server && SSL_CTX_set_default_verify_paths(ctx) != 1)
        why = "the system's certificate authorities cannot be read: " + OpenSslError();
    // why doubles as the failure flag, so it must be empty on entry: text from an earlier failure
    // would make a good setup return nullptr.
    if (!why.empty())
        return nullptr;
    // A client checks the server's chain in every case; the name it must match is set per
    // connection in Handshake.
    if (!server)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    else if (!files.CaFile.empty())
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return std::unique_ptr<TFiasTls>(new TFiasTls(server, std::move(context)));
}

std::unique_ptr<TFiasStream> TFiasTls::Handshake(TFiasFd fd, const std::string& peer, const std::string& host,
                                                 std::chrono::milliseconds timeout, std::string& why) const
{
    SetUp(fd.Get());
    SSL* ssl = SSL_new(context_->Ctx);
    if (!ssl) {
        why = "TLS: " + OpenSslError();
        return nullptr;
    }
    // From here the stream owns both the descriptor and ssl, so each return below cleans up by
    // itself.
    auto stream = std::make_unique<TTlsStream>(std::move(fd), peer, ssl);
    SSL_set_fd(ssl, stream->Fd());
    if (!server_) {
        // An address is matched against the certificate's IP entries, a name against its DNS
        // names. Only a name is sent as server name indication, which does not allow literal
        // addresses.
        in_addr address{};
        const bool isAddress = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
        if (isAddress)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        else {
            SSL_set1_host(ssl, host.c_str());
            SSL_set_tlsext_host_name(ssl, host.c_str());
        }
    }
    // One deadline covers all rounds, so a peer that answers in small pieces cannot stretch the
    // handshake.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int rc = server_ ? SSL_accept(ssl) : SSL_connect(ssl);
        if (rc == 1)
            return stream;
        const int error = SSL_get_error(ssl, rc);
        const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                             : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                             : 0;
        if (events == 0) {
            // A failed certificate check is named first, as it says more than the general
            // handshake error.
            const long verify = SSL_get_verify_result(ssl);
            why = "TLS handshake with " + peer + " failed: " +
                  (verify != X509_V_OK ? X509_verify_cert_error_string(verify) : OpenSslError().c_str());
            ERR_clear_error();
            return nullptr;
        }
        if (!WaitReady(stream->Fd(), events, deadline)) {
            why =
                "TLS handshake with " + peer + " took longer than " + std::to_string(timeout.count()) + " ms";
            return nullptr;
        }
    }
}

// Addresses are returned in host byte order, and ConnectFias turns them back with htonl. Asking
// for SOCK_STREAM keeps getaddrinfo from listing an address once per socket type.
std::vector<uint32_t> ResolveFiasHost(const std::string& host, std::string& why)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<uint32_t> addresses;
    if (rc != 0) {
        why = "the host " + host + " is not known (" + ::gai_strerror(rc) + ")";
        return addresses;
    }
    for (addrinfo* a = found; a; a = a->ai_next)
        addresses.push_back(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
    ::freeaddrinfo(found);
    return addresses;
}

// Tries the addresses in the order the resolver gave them, all under one deadline. After a failure
// peer names the last address tried.
TFiasFd ConnectFias(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                    std::string& peer, std::string& why)
{
    const auto deadline = Clock::now() + timeout;
    const std::vector<uint32_t> addresses = ResolveFiasHost(host, why);
    for (uint32_t address : addresses) {
        sockaddr_in endpoint{};
        endpoint.sin_family = AF_INET;
        endpoint.sin_port = htons(port);
        endpoint.sin_addr.s_addr = htonl(address);
        peer = AddressText(endpoint);
        TFiasFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            why = std::strerror(errno);
            return {};
        }
        int error = 0;
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // Preset for the case that the wait gives up; otherwise SO_ERROR replaces it with
                // the outcome of the connect, 0 when it succeeded.
                error = ETIMEDOUT;
                socklen_t size = sizeof error;
                if (WaitReady(fd.Get(), POLLOUT, deadline))
                    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
            }
        }
        // why may still hold the failure of an earlier address, so the descriptor, not why, tells
        // success.
        if (error == 0)
            return fd;
        why = "no connection to " + peer + ": " + std::strerror(error);
    }
    // why holds the last address's failure, or the resolver's reason when there was no address to
    // try.
    return {};
}

TFiasFd ListenFias(const std::string& address, uint16_t port, std::string& why)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = htonl(INADDR_ANY);
    // inet_pton overwrites the wildcard set above only when an address is given; host names are
    // not resolved here.
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1) {
        why = "the listening address " + address + " is not an IPv4 address";
        return {};
    }
    TFiasFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // SO_REUSEADDR lets a restarted program bind the port while old connections on it are still in
    // TIME_WAIT.
    const int on = 1;
    if (!fd || ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
        ::listen(fd.Get(), 8) != 0) {
        why = "port " + std::to_string(port) + " on " + (address.empty() ? "0.0.0.0" : address) +
              " cannot be bound: " + std::strerror(errno);
        return {};
    }
    return fd;
}
