#pragma once
// An HTTP/1.1 server for the front ends that face a network (the room keys
// today), over TLS or, for loopback only, plain TCP: event-driven on a few
// threads of its own, so that a connection costs no thread while it waits,
// whatever it waits for. The caller gives the routes and their handlers; a
// handler may answer later from any thread.
//
// What a peer can do to it is bounded before it costs anything: a peer
// outside the client filter, and any connection beyond the caps, is closed
// as it is accepted, before a byte is read; the TLS handshake, the request
// head and the request body each have a deadline for the whole of them (not
// for each read), and so has a kept connection's wait for its next request.
// Requests on one connection are taken one at a time, pipelined ones in
// order. A request refused for its framing or by a route's admission is
// answered and its connection closed: its unread body is never taken for a
// next request. The log gets the peer's address and our own texts only, and
// entries a peer can cause at will are throttled to one a second.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ClientFilterUnit.h"

enum class TLogLevel;
typedef struct ssl_ctx_st SSL_CTX;

// The text with each %XX escape taken as its byte, anything else as it is.
std::string PercentDecoded(std::string_view text);

struct THttpHeader {
    std::string Name, Value;
};

struct THttpRequest {
    std::string Method;
    std::string Target; // as received, not decoded
    std::string Path;   // the target up to its query, not decoded
    int Version = 11;   // 10 or 11
    std::vector<THttpHeader> Headers;
    std::string Body;
    std::string Peer;         // the peer's IPv4 address as text
    uint32_t PeerAddress = 0; // the same in host byte order
    // The route's {name} segments in their order, percent-decoded (bytes as
    // they come; a %00 gives a NUL).
    std::vector<std::string> PathParameters;

    // The first header of that name (ASCII letter case aside), or empty.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

struct THttpResponse {
    int Status = 200;
    std::string ContentType; // empty: none
    std::vector<THttpHeader> Headers;
    std::string Body;
    bool Close = false; // the connection is closed once this is sent
};

// How a handler answers: once, from any thread. After the server has
// stopped, or once the connection has gone, the answer is dropped.
using THttpRespond = std::function<void(THttpResponse)>;

struct THttpRoute {
    // "/fof/v1/hotels/{hotelId}/roomKeysOutbound": each {name} matches one
    // non-empty segment; the rest matches as written.
    std::string Pattern;
    std::vector<std::string> Methods; // a request with another is answered 405
    // On the request's head (Body empty), before its body is read, on a
    // network thread (never blocking): an answer refuses the request.
    std::function<std::optional<THttpResponse>(const THttpRequest&)> Admit;
    // The whole request, on a network thread: hand long work to a thread of
    // your own and answer through respond.
    std::function<void(THttpRequest, THttpRespond)> Serve;
};

// The names of the limits in the log's lines, as the settings call them.
struct THttpLimitNames {
    std::string MaxConnections = "MaxConnections";
    std::string MaxConnectionsPerClient = "MaxConnectionsPerClient";
    std::string Handshake = "HandshakeSeconds";
    std::string Request = "RequestSeconds";
    std::string AllowedClients = "AllowedClients";
};

struct THttpsServerConfig {
    std::string Name;    // the server in log lines, e.g. "the room-key port 8443"
    std::string Address; // the IPv4 address to bind; empty: every local address
    uint16_t Port = 0;   // 0: a free one (see Port())
    // The TLS context (certificate and key set); null serves plain HTTP.
    std::shared_ptr<SSL_CTX> Tls;
    TClientFilter Clients;
    int MaxConnections = 256;
    int MaxConnectionsPerClient = 16;
    std::chrono::milliseconds HandshakeTime{10000};
    // For the request head, for its body apart, for writing the answer, and
    // for a kept connection's wait for the next request: each whole.
    std::chrono::milliseconds RequestTime{10000};
    std::size_t MaxTargetLength = 8000;  // longer: 414
    std::size_t MaxHeadLength = 16384;   // longer: 431 (414 when the target makes it so)
    std::size_t MaxBodyLength = 1 << 20; // longer, however framed: 413
    int Threads = 2;
    THttpLimitNames LimitNames;
    // Where the server's own entries go (never null).
    std::function<void(TLogLevel, const std::string&)> Log;
    // The answer the server makes itself (400, 404, 405, 413, 414, 431, 501,
    // 503), with the reason as our own text.
    std::function<THttpResponse(int status, const std::string& detail)> ErrorResponse;
    std::vector<THttpRoute> Routes;
};

class THttpsServer {
public:
    explicit THttpsServer(THttpsServerConfig config);
    // Stop with no grace.
    ~THttpsServer();
    THttpsServer(const THttpsServer&) = delete;
    THttpsServer& operator=(const THttpsServer&) = delete;

    // Binds and serves. Throws ELockgateError when the address is no IPv4
    // address or the port cannot be bound.
    void Start();
    // Takes no more connections and closes the ones that have no request in
    // hand; waits up to grace for the others to be answered, then closes
    // what is left and ends its threads. Answers given later are dropped.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

    uint16_t Port() const { return port_; }
    // Connections open now, idle ones included.
    std::size_t OpenConnections() const;
    // Connections closed unread in the last hour: outside the client filter or beyond a cap.
    long RefusedLastHour() const;

    // The state its connections share; opaque outside the unit.
    struct TCore;

private:
    std::unique_ptr<TCore> core_;
    uint16_t port_ = 0;
};

// The reason phrase of a status code ("Not Found").
std::string HttpReason(int status);
