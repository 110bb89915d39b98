/*
 * Speaks HTTP/1.1 to a local server over one non-blocking socket, with or without TLS. Reads and
 * writes are tried first and go to Wait only when the socket or OpenSSL would block, so a deadline
 * bounds them. ReadMore fills buffer_, and Receive cuts answers off its front, leaving the bytes
 * of a following answer for the next call. ended_ records that the stream is over and is never
 * reset. SendRaw, ClosedByPeer and WaitClosed work on the socket beneath TLS, so bytes they take
 * or add bypass ssl_.
 */
#include "HttpsClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace e2e {

namespace {

// HTTP header names are compared without letter case. The casts matter because std::tolower is
// undefined for a negative char.
bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Milliseconds left for poll. A passed deadline must give 0, because poll takes a negative timeout
// as waiting forever.
int Remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

sockaddr_in Loopback(const std::string& address, uint16_t port)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return endpoint;
}

// Parses a head "HTTP/1.1 201 Created\r\nName: value\r\n..." into answer;
// answers the Content-Length, or -1 when there is none.
long ParseHead(const std::string& head, HttpAnswer& answer)
{
    // For "HTTP/1.1 201 Created" the first space is at 8, so the three characters from 9 give 201.
    const std::size_t space = head.find(' ');
    if (head.compare(0, 5, "HTTP/") != 0 || space == std::string::npos)
        throw std::runtime_error("not an HTTP answer: " + head.substr(0, 80));
    answer.status = std::stoi(head.substr(space + 1, 3));
    long length = -1;
    std::size_t at = head.find("\r\n");
    // at stands on the CRLF before the line to be read. The head must end in a CRLF: each line
    // then has an end, and the loop stops when at reaches that last one.
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // A value of blanks only becomes empty: find_first_not_of then answers npos, and erase
            // removes everything.
            value.erase(0, value.find_first_not_of(' '));
            answer.headers.emplace_back(line.substr(0, colon), value);
            if (SameName(line.substr(0, colon), "content-length"))
                length = std::stol(value);
        }
        at = end;
    }
    return length;
}

} // namespace

std::string HttpAnswer::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (SameName(key, name))
            return value;
    return {};
}

// With tls set and handshake unset, ssl_ stays null: Handshaken() is false and Send refuses, but
// SendRaw works on the connected socket.
HttpConnection::HttpConnection(uint16_t port, const ConnectOptions& options) : tls_(options.tls)
{
    const Clock::time_point deadline = Clock::now() + options.timeout;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (!options.source.empty()) {
        // Port 0 lets the kernel pick the local port; only the address is fixed.
        const sockaddr_in source = Loopback(options.source, 0);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
            throw std::runtime_error("bind to " + options.source + ": " + std::strerror(errno));
    }
    const sockaddr_in server = Loopback("127.0.0.1", port);
    int error = 0;
    socklen_t size = sizeof error;
    // A non-blocking connect usually reports EINPROGRESS. The socket turns writable when the
    // attempt is over, whether it succeeded or not, so SO_ERROR has to be read to tell which.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
        (errno != EINPROGRESS || !Wait(true, deadline) ||
         ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)) {
        ::close(fd_);
        throw std::runtime_error("connect to port " + std::to_string(port) + ": " +
                                 std::strerror(error ? error : errno));
    }
    if (!tls_ || !options.handshake)
        return;
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context_, options.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    // A server that closes TCP without a TLS close_notify then counts as an ordinary end of
    // stream.
    SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    // A null ssl_ is how Handshaken() learns of the failure. The socket stays open until the
    // destructor, so a test can still watch whether the server closes it.
    if (!Handshake(deadline)) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

HttpConnection::~HttpConnection()
{
    if (ssl_)
        SSL_free(ssl_);
    if (context_)
        SSL_CTX_free(context_);
    // SSL_set_fd leaves the descriptor with the caller, so freeing ssl_ does not close it.
    if (fd_ >= 0)
        ::close(fd_);
}

// True also on a socket error or hang-up, which poll reports unasked; the caller's next read or
// write then finds the error. False means the deadline passed or poll itself failed.
bool HttpConnection::Wait(bool forWrite, Clock::time_point deadline)
{
    pollfd ready{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int n = ::poll(&ready, 1, Remaining(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

bool HttpConnection::Handshake(Clock::time_point deadline)
{
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there could
        // turn a mere "want read" into a failure.
        ERR_clear_error();
        const int rc = SSL_connect(ssl_);
        if (rc == 1)
            return true;
        const int error = SSL_get_error(ssl_, rc);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
            !Wait(error == SSL_ERROR_WANT_WRITE, deadline))
            return false;
    }
}

bool HttpConnection::SendRaw(const std::string& bytes)
{
    const Clock::time_point deadline = Clock::now() + 30s;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN && Wait(true, deadline))
            continue;
        else
            return false;
    }
    return true;
}

bool HttpConnection::Send(const std::string& bytes)
{
    if (!ssl_)
        return tls_ ? false : SendRaw(bytes);
    const Clock::time_point deadline = Clock::now() + 30s;
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t put = 0;
        ERR_clear_error();
        // After a "want" result OpenSSL expects the same write again. done has not moved, so the
        // retry passes the same bytes and length.
        const int rc = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &put);
        if (rc == 1) {
            done += put;
            continue;
        }
        const int error = SSL_get_error(ssl_, rc);
        // The direction comes from OpenSSL, not from the call: a TLS write may first have to read,
        // and a read may have to write.
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
            !Wait(error == SSL_ERROR_WANT_WRITE, deadline))
            return false;
    }
    return true;
}

bool HttpConnection::ReadMore(Clock::time_point deadline)
{
    char chunk[16384];
    for (;;) {
        if (ended_)
            return false;
        // TLS is read before polling because ssl_ may already hold decrypted bytes that poll on
        // the socket cannot see.
        if (ssl_) {
            std::size_t got = 0;
            ERR_clear_error();
            const int rc = SSL_read_ex(ssl_, chunk, sizeof chunk, &got);
            if (rc == 1) {
                buffer_.append(chunk, got);
                return true;
            }
            const int error = SSL_get_error(ssl_, rc);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                ended_ = true;
                return false;
            }
            // A passed deadline leaves ended_ unset, so a later call may go on reading the same
            // stream.
            if (!Wait(error == SSL_ERROR_WANT_WRITE, deadline))
                return false;
            continue;
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ended_ = true;
            return false;
        }
        if (errno == EAGAIN && !Wait(false, deadline))
            return false;
    }
}

HttpAnswer HttpConnection::Receive(Clock::duration timeout, bool interim)
{
    // One deadline covers the whole call, including any interim answers skipped on the way.
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
            HttpAnswer answer;
            // end + 2 keeps the CRLF of the last header line, which ParseHead needs.
            long length = ParseHead(buffer_.substr(0, end + 2), answer);
            if (answer.status < 200 || answer.status == 204 || answer.status == 304)
                length = 0; // never a body
            // Complete at end + 4 + length bytes: "HTTP/1.1 200 OK", "Content-Length: 2" and the
            // body "{}" put end at 34 and the total at 40. On a timeout buffer_ is untouched, so a
            // later Receive parses this answer again from its start.
            while (length >= 0 && buffer_.size() < end + 4 + static_cast<std::size_t>(length))
                if (!ReadMore(deadline))
                    return {};
            // With no Content-Length the body runs until the stream ends or the deadline passes.
            while (length < 0 && ReadMore(deadline)) {
            }
            const std::size_t bodyLength =
                length >= 0 ? static_cast<std::size_t>(length) : buffer_.size() - end - 4;
            answer.body = buffer_.substr(end + 4, bodyLength);
            buffer_.erase(0, end + 4 + bodyLength);
            if (answer.status >= 100 && answer.status < 200 && !interim)
                continue;
            // With exceptions turned off, a body that is not JSON gives a discarded value instead
            // of throwing.
            answer.document = nlohmann::json::parse(answer.body, nullptr, false);
            return answer;
        }
        if (!ReadMore(deadline))
            return {};
    }
}

// Over TLS this takes encrypted records away from ssl_, so Receive cannot be used on the
// connection afterwards.
bool HttpConnection::ClosedByPeer()
{
    char chunk[4096];
    for (;;) {
        if (ended_)
            return true;
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN alone means the connection is open with nothing to read; end of stream and errors
        // such as a reset count as closed.
        ended_ = n == 0 || errno != EAGAIN;
        return ended_;
    }
}

bool HttpConnection::WaitClosed(Clock::duration timeout)
{
    // On the socket under any TLS: another thread may be writing through it.
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!ClosedByPeer())
        if (!Wait(false, deadline))
            return ClosedByPeer();
    return true;
}

std::string RequestBytes(const std::string& method, const std::string& target, const Headers& headers,
                         const std::string& body, const std::string& contentType)
{
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers)
        bytes += name + ": " + value + "\r\n";
    // With an empty contentType the body is still appended, so a caller can give its own framing
    // in headers, even a wrong one.
    if (!contentType.empty())
        bytes +=
            "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

// A failed handshake or send gives status 0, while a failed TCP connect throws. timeout covers
// only the answer; connecting has its own in options.
HttpAnswer Exchange(uint16_t port, const ConnectOptions& options, const std::string& request,
                    Clock::duration timeout)
{
    HttpConnection connection(port, options);
    if (!connection.Handshaken() || !connection.Send(request))
        return {};
    return connection.Receive(timeout);
}

std::string ClientHelloBytes()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // ssl now owns both memory BIOs and SSL_free releases them, so the bytes are copied into hello
    // before that.
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl); // wants the server's answer: the hello is in out
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size > 0 ? size : 0));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

} // namespace e2e
