#pragma once
// The cloud hotel system's side of the room-key front end, and an attacker's:
// a TCP connection to 127.0.0.1 (from any loopback address), TLS on it made
// with OpenSSL and checked against the test's certificate, requests written
// as the bytes they are (so that malformed framing can be sent too), answers
// read with a small HTTP/1.1 reader of its own, with deadlines.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "E2eProcess.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    int status = 0; // 0: no answer (the connection ended, or the deadline passed)
    Headers headers;
    std::string body;
    nlohmann::json document; // the body as JSON; discarded when it is none
    // The first header of that name (letter case aside), or empty.
    std::string Header(const std::string& name) const;
};

struct ConnectOptions {
    bool tls = true;
    std::string caFile;            // the certificate the server's must be
    std::string source;            // a local address to connect from, e.g. "127.0.0.2"; empty: any
    bool handshake = true;         // false: TCP only, for bytes written before any TLS
    Clock::duration timeout = 10s; // for the connect and the handshake
};

class HttpConnection {
public:
    // Connects; throws std::runtime_error when the TCP connect fails. A TLS
    // handshake that fails leaves Handshaken() false.
    HttpConnection(uint16_t port, const ConnectOptions& options);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool Handshaken() const { return ssl_ != nullptr || !tls_; }
    // Writes bytes through TLS (or plain TCP); false once the server has
    // closed its end.
    bool Send(const std::string& bytes);
    // Writes bytes on the TCP connection under any TLS.
    bool SendRaw(const std::string& bytes);
    // The next answer, 1xx answers skipped unless interim is set.
    HttpAnswer Receive(Clock::duration timeout = 30s, bool interim = false);
    // Whether the server has closed the connection by now, without waiting;
    // what has arrived is dropped unread (for connections that only send).
    bool ClosedByPeer();
    // Waits until the server closes the connection (end of stream or reset);
    // false at the deadline. What arrives before is dropped unread.
    bool WaitClosed(Clock::duration timeout);
    int Fd() const { return fd_; }

private:
    bool Handshake(Clock::time_point deadline);
    // Appends what arrives to buffer_; false at the end of the stream, on an
    // error or at the deadline.
    bool ReadMore(Clock::time_point deadline);
    bool Wait(bool forWrite, Clock::time_point deadline);

    int fd_ = -1;
    bool tls_ = true;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    bool ended_ = false;
};

// A request's bytes: request line, Host, the headers given, Content-Type and
// Content-Length (both left out when contentType is empty), the body.
std::string RequestBytes(const std::string& method, const std::string& target, const Headers& headers,
                         const std::string& body,
                         const std::string& contentType = "application/json;charset=UTF-8");

// One request on a connection of its own, as the hotel system sends it.
HttpAnswer Exchange(uint16_t port, const ConnectOptions& options, const std::string& request,
                    Clock::duration timeout = 30s);

// The first flight of a TLS client (its ClientHello record), as OpenSSL
// sends it: for connections that send it one byte at a time.
std::string ClientHelloBytes();

} // namespace e2e
