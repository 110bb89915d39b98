/*
 * Plays the hotel system's end of a framed record protocol over loopback TCP, with optional TLS,
 * so that a test can script both ends. A connection comes from dialling a port or from the
 * listener's accept; the TLS handshake runs first on a blocking socket, and the connection's
 * constructor then makes it non-blocking. Outgoing text is wrapped in STX and ETX, with a checksum
 * if the options ask for one. Incoming bytes collect in one buffer, from which single control
 * bytes and whole records are cut, and the waiting methods are layered on that step, passing one
 * deadline down as remaining time.
 */
#include "FiasPms.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "SpawnedProcess.h"
#include "TempDir.h"

namespace fiastest {
namespace {

constexpr char STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, NAK = 0x15;

// Recomputes the remaining time on each pass, so an interrupted or early poll doesn't extend the
// deadline. Less than one millisecond left counts as expired. Error and hang-up conditions also
// return true, leaving the next read or write to report them.
bool WaitFd(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return true;
    }
}

SSL_CTX* MakeContext(bool server, const TPmsOptions& options)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!options.Certificate.empty()) {
        SSL_CTX_use_certificate_chain_file(ctx, options.Certificate.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, options.PrivateKey.c_str(), SSL_FILETYPE_PEM);
    }
    if (!options.CaFile.empty()) {
        SSL_CTX_load_verify_locations(ctx, options.CaFile.c_str(), nullptr);
        // On the client side this makes the handshake fail unless the server's certificate chains
        // to CaFile.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

// The handshake on a blocking socket; nullptr when it fails.
SSL* Handshake(SSL_CTX* ctx, int fd, bool server)
{
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Ties the server certificate to the loopback address; it matters only when a CA file has
    // switched verification on.
    if (!server)
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    // Bounds each blocking receive, so a peer that stays silent during the handshake can't hang
    // the test.
    timeval five{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    const int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (rc != 1) {
        // The error queue belongs to the thread, so leftovers would confuse a later SSL_get_error
        // on another connection.
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

} // namespace

// XOR of the record's bytes and the closing ETX, but not the STX. For "LA": 0x4C ^ 0x41 = 0x0D,
// then ^ 0x03 = 0x0E.
unsigned char PmsLrc(const std::string& record)
{
    unsigned char lrc = 0;
    for (unsigned char c : record + ETX)
        lrc = static_cast<unsigned char>(lrc ^ c);
    return lrc;
}

std::string PmsFrame(const std::string& record, bool lrc)
{
    std::string frame = STX + record + ETX;
    if (lrc)
        frame += static_cast<char>(PmsLrc(record));
    return frame;
}

// Returns the first field with this id. "(missing)" marks absence, which keeps it distinct from a
// field that is present but empty; Has relies on the same text.
std::string TPmsRecord::Get(const std::string& id) const
{
    for (const auto& [fieldId, value] : Fields)
        if (fieldId == id)
            return value;
    return "(missing)";
}

bool TPmsRecord::Has(const std::string& id) const
{
    return Get(id) != "(missing)";
}

// Expects a two-character type followed by a bar, so fields start at index 3. "GI|RN101|GS" gives
// type "GI" and the fields ("RN", "101") and ("GS", ""). A trailing bar adds no field.
TPmsRecord SplitRecord(const std::string& text)
{
    TPmsRecord record;
    record.Type = text.substr(0, 2);
    std::size_t at = 3;
    while (at < text.size()) {
        std::size_t bar = text.find('|', at);
        if (bar == std::string::npos)
            bar = text.size();
        const std::string piece = text.substr(at, bar - at);
        record.Fields.emplace_back(piece.substr(0, 2), piece.size() > 2 ? piece.substr(2) : "");
        at = bar + 1;
    }
    return record;
}

TPmsConnection::TPmsConnection(int fd, const TPmsOptions& options, SSL* ssl)
    : AutoAnswer(options.AutoAnswer), fd_(fd), options_(options), ssl_(ssl)
{
    // Without TCP_NODELAY the kernel could hold back and merge small writes, such as single bytes
    // from SendByteByByte.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

TPmsConnection::~TPmsConnection()
{
    Close();
}

std::unique_ptr<TPmsConnection> TPmsConnection::Connect(uint16_t port, const TPmsOptions& options)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("no connection to port " + std::to_string(port));
    }
    SSL* ssl = nullptr;
    if (options.Tls) {
        SSL_CTX* ctx = MakeContext(false, options);
        ssl = Handshake(ctx, fd, false);
        // The SSL object holds its own reference to the context, so this one can go whether or not
        // the handshake succeeded.
        SSL_CTX_free(ctx);
        if (!ssl) {
            ::close(fd);
            throw std::runtime_error("TLS handshake with port " + std::to_string(port) + " failed");
        }
    }
    return std::make_unique<TPmsConnection>(fd, options, ssl);
}

void TPmsConnection::SendRaw(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A retry after a blocked write passes the same pointer and length, because sent has not
        // moved; SSL_write requires that. MSG_NOSIGNAL turns a write to a closed peer into an
        // error instead of a SIGPIPE.
        const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                               : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (!WaitFd(fd_, POLLOUT, Clock::now() + 5s))
            throw std::runtime_error("lockgate takes no bytes");
    }
}

void TPmsConnection::SendRecord(const std::string& text)
{
    SendRaw(PmsFrame(text, options_.Lrc));
}

void TPmsConnection::SendByteByByte(const std::string& bytes)
{
    for (char c : bytes)
        SendRaw(std::string(1, c));
}

// Appends one chunk to the buffer and returns true. False means either the deadline passed or the
// stream ended; closed_ tells the two apart.
bool TPmsConnection::Fill(Clock::time_point deadline)
{
    char chunk[4096];
    for (;;) {
        // Reads before waiting, because TLS may already hold decrypted bytes that poll on the
        // socket can't see.
        const ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || (!ssl_ && errno != EAGAIN && errno != EINTR)) {
            closed_ = true;
            return false;
        }
        if (ssl_) {
            const int error = SSL_get_error(ssl_, static_cast<int>(n));
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                closed_ = true;
                return false;
            }
        }
        if (!WaitFd(fd_, POLLIN, deadline))
            return false;
    }
}

// Cuts the next event from the front of the buffer, or returns nothing when no complete one is
// there. An unfinished frame stays in place until Fill brings the rest.
std::optional<TPmsConnection::TEvent> TPmsConnection::Take()
{
    while (!buffer_.empty()) {
        const char c = buffer_[0];
        if (c == ACK || c == NAK || c == ENQ) {
            buffer_.erase(0, 1);
            return TEvent{c == ACK   ? TEvent::TKind::Ack
                          : c == NAK ? TEvent::TKind::Nak
                                     : TEvent::TKind::Enq,
                          "", true};
        }
        // Bytes between frames that are neither control bytes nor STX are dropped one at a time.
        if (c != STX) {
            buffer_.erase(0, 1);
            continue;
        }
        const std::size_t etx = buffer_.find(ETX, 1);
        // The checksum follows ETX, so the frame isn't complete without it. For STX "LA" ETX
        // checksum, etx is 3 and five bytes must be there. Taking it with the frame also matters
        // because its value may equal ACK, NAK or ENQ.
        if (etx == std::string::npos || (options_.Lrc && buffer_.size() < etx + 2))
            return std::nullopt;
        TEvent event{TEvent::TKind::Record, buffer_.substr(1, etx - 1), true};
        if (options_.Lrc)
            event.LrcOk = static_cast<unsigned char>(buffer_[etx + 1]) == PmsLrc(event.Text);
        buffer_.erase(0, etx + (options_.Lrc ? 2 : 1));
        // Answers as the record is taken out, not when it arrives, so an unread record stays
        // unanswered. AutoAnswer lets a test withhold answers on this connection.
        if (options_.Acknowledge && AutoAnswer)
            SendRaw(std::string(1, event.LrcOk ? ACK : NAK));
        return event;
    }
    return std::nullopt;
}

std::optional<TPmsConnection::TEvent> TPmsConnection::Next(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Looks in the buffer before checking closed_, so records received ahead of the peer's
        // close are still delivered.
        if (auto event = Take()) {
            // Controls keeps a log of the control bytes, which a test can still inspect after
            // NextRecord has skipped them.
            if (event->Kind != TEvent::TKind::Record)
                Controls.push_back(event->Kind);
            return event;
        }
        if (closed_ || !Fill(deadline))
            return std::nullopt;
    }
}

std::optional<std::string> TPmsConnection::NextRecord(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (auto event = Next(deadline - Clock::now())) {
        if (event->Kind == TEvent::TKind::Record)
            return event->Text;
    }
    return std::nullopt;
}

// Records that don't match are consumed and lost unless the caller passes skipped. All of them
// share the one timeout.
std::optional<std::string> TPmsConnection::WaitRecord(const std::string& prefix, Clock::duration timeout,
                                                      std::vector<std::string>* skipped)
{
    const auto deadline = Clock::now() + timeout;
    while (auto record = NextRecord(deadline - Clock::now())) {
        if (record->rfind(prefix, 0) == 0)
            return record;
        if (skipped)
            skipped->push_back(*record);
    }
    return std::nullopt;
}

// Collects from the first "LD|" record through the next "LA|", both included, dropping what came
// before. Without an "LD|" the result is empty; if time runs out later it is partial, so callers
// should check the last entry.
std::vector<std::string> TPmsConnection::ReadDescription(Clock::duration timeout)
{
    std::vector<std::string> records;
    const auto deadline = Clock::now() + timeout;
    if (auto ld = WaitRecord("LD|", timeout))
        records.push_back(*ld);
    else
        return records;
    while (auto record = NextRecord(deadline - Clock::now())) {
        records.push_back(*record);
        if (record->rfind("LA|", 0) == 0)
            break;
    }
    return records;
}

bool TPmsConnection::WaitClosed(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!closed_) {
        // Unread input is thrown away without being parsed, so records arriving here are neither
        // answered nor logged.
        buffer_.clear();
        if (!Fill(deadline) && !closed_)
            return false;
    }
    return true;
}

// May be called repeatedly: the destructor calls it again after an explicit close. SSL_free leaves
// the descriptor open because SSL_set_fd doesn't take ownership, hence the separate close.
void TPmsConnection::Close()
{
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    closed_ = true;
}

TPmsListener::TPmsListener(const TPmsOptions& options) : options_(options)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port was left at zero, so the kernel picks a free one, and getsockname writes it back
    // into address for port_.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the test's hotel system cannot listen");
    port_ = ntohs(address.sin_port);
    if (options_.Tls)
        ctx_ = MakeContext(true, options_);
}

TPmsListener::~TPmsListener()
{
    ::close(fd_);
    SSL_CTX_free(ctx_);
}

// Returns null alike for a timeout, a failed accept and a failed handshake, whereas Connect
// throws.
std::unique_ptr<TPmsConnection> TPmsListener::Accept(Clock::duration timeout)
{
    if (!WaitFd(fd_, POLLIN, Clock::now() + timeout))
        return nullptr;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    SSL* ssl = nullptr;
    if (ctx_) {
        ssl = Handshake(ctx_, fd, true);
        if (!ssl) {
            ::close(fd);
            return nullptr;
        }
    }
    return std::make_unique<TPmsConnection>(fd, options_, ssl);
}

// Writes name.pem and name-key.pem into the folder. Being self-signed, the certificate can also
// serve as the other side's CaFile. The IP entry in subjectAltName is what the client's address
// check compares, and -nodes leaves the key without a passphrase so it loads unattended.
void MakeCertificate(const std::string& folder, const std::string& name)
{
    testsupport::SpawnedProcess openssl(
        folder, "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
         folder + "/" + name + "-key.pem", "-out", folder + "/" + name + ".pem"});
    if (openssl.Wait() != 0)
        throw std::runtime_error("openssl req failed: " + openssl.Err());
}

} // namespace fiastest
