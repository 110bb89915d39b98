/*
 * Runs an HTTP/1.x server on a few threads that share one io_context. TCore accepts, counts and
 * limits the connections, and each THttpConnection works through its requests in turn on its own
 * strand. Sockets never block: a step that cannot go on waits through AwaitIo and is then called
 * again from its start, so its progress is kept in members. Framing, route and the route's Admit
 * are settled before the body is read; the route's Serve may answer later from another thread.
 * Stop first lets requests in hand finish, then shuts the gate against late answers.
 */
#include "HttpsServerUnit.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ListenerUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "LogTextUnit.h"
#include "PlainTextUnit.h"
#include "RecentCountUnit.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Each read takes at most this much: an idle connection holds no buffer, a
// busy one a small one.
constexpr std::size_t ReadChunk = 4096;
// After an answer that closes the connection, what the peer still sends is
// read and dropped for this long at most, so that it gets the answer rather
// than a reset; its bytes are never parsed.
constexpr auto LingerTime = std::chrono::milliseconds(2000);
// This is 4 MiB. The drain ends at this amount or at LingerTime, whichever comes first.
constexpr std::size_t LingerBytes = 4u << 20;
// After an accept that failed for want of descriptors: the connection stays
// queued, so trying again at once would only spin.
constexpr auto AcceptRetryPause = std::chrono::milliseconds(50);

bool SameName(std::string_view a, std::string_view b)
{
    // The lengths are compared first because std::equal with three iterators reads as many
    // characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives at most one decimal, cut and not rounded: 2000 ms is "2 s", 1500 ms is "1.5 s" and 1250 ms
// is "1.2 s".
std::string SecondsText(std::chrono::milliseconds time)
{
    const long long ms = time.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

std::string AddressText(uint32_t address)
{
    return asio::ip::address_v4(address).to_string();
}

// Starts at 1 to skip the leading slash. "/a/b" gives "a" and "b", while "/a/b/" gives a third,
// empty segment and so does not match a pattern of two. The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> Segments(std::string_view path)
{
    std::vector<std::string_view> segments;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

bool Matches(const std::string& pattern, const std::string& path, std::vector<std::string>& parameters)
{
    const auto want = Segments(pattern);
    const auto have = Segments(path);
    if (want.size() != have.size())
        return false;
    std::vector<std::string> found;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // A parameter needs at least one character between its braces, so "{}" counts as literal
        // text. An empty segment in the path does not fill a parameter.
        const bool parameter = want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}';
        if (parameter && have[i].empty())
            return false;
        // Decoding comes after the split, so an encoded slash (%2F) stays inside its parameter
        // instead of starting another segment. Literal segments are compared undecoded and with
        // case.
        if (parameter)
            found.push_back(PercentDecoded(have[i]));
        else if (want[i] != have[i])
            return false;
    }
    parameters = std::move(found);
    return true;
}

// Header values are ours, but a caller's text must not end the header early.
std::string HeaderValue(const std::string& value)
{
    std::string out = value;
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return out;
}

std::string HttpDate()
{
    // gmtime_r fills a struct of the caller's own, as several threads may write answers at once
    // and gmtime would share one. The text takes 29 characters, well within the buffer.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

std::string Serialized(const THttpResponse& response, bool close, bool headOnly)
{
    std::string out =
        "HTTP/1.1 " + std::to_string(response.Status) + " " + HttpReason(response.Status) + "\r\n";
    out += "Date: " + HttpDate() + "\r\n";
    if (!response.ContentType.empty())
        out += "Content-Type: " + HeaderValue(response.ContentType) + "\r\n";
    for (const THttpHeader& header : response.Headers)
        out += HeaderValue(header.Name) + ": " + HeaderValue(header.Value) + "\r\n";
    // The length is that of the full body even when headOnly leaves the body out, as the answer to
    // a HEAD describes what a GET would bring.
    out += "Content-Length: " + std::to_string(response.Body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (!headOnly)
        out += response.Body;
    return out;
}

// What one call on the connection's byte stream came to.
enum class TIo { Done, WantRead, WantWrite, Closed, Failed };

// A connection's byte stream on its non-blocking socket: TLS, or the socket
// itself.
class TTransport {
public:
    virtual ~TTransport() = default;
    // All three calls return at once. Only Done means that got or put holds a count; after
    // WantRead or WantWrite the caller waits for the socket and makes the same call again.
    virtual TIo Handshake() = 0;
    virtual TIo Read(char* data, std::size_t size, std::size_t& got) = 0;
    virtual TIo Write(const char* data, std::size_t size, std::size_t& put) = 0;
    // Tells the peer we are done, without waiting for its answer.
    virtual void Finish() {}
    // Why the last call Failed.
    const std::string& Why() const { return why_; }

protected:
    std::string why_;
};

// Borrows the descriptor; the connection's socket owns and closes it.
class TPlainTransport : public TTransport {
public:
    explicit TPlainTransport(int fd) : fd_(fd) {}
    TIo Handshake() override { return TIo::Done; }
    TIo Read(char* data, std::size_t size, std::size_t& got) override
    {
        // A call broken off by a signal is simply repeated. A recv of 0 is the peer's orderly end,
        // not an empty read.
        for (;;) {
            const ssize_t n = ::recv(fd_, data, size, 0);
            if (n == 0)
                return TIo::Closed;
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                return TIo::Done;
            }
            if (errno != EINTR)
                return Failure(TIo::WantRead);
        }
    }
    TIo Write(const char* data, std::size_t size, std::size_t& put) override
    {
        for (;;) {
            // MSG_NOSIGNAL turns a write to a peer that has gone into EPIPE. Without it the
            // default action of SIGPIPE would end the whole process.
            const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (n >= 0) {
                put = static_cast<std::size_t>(n);
                return TIo::Done;
            }
            if (errno != EINTR)
                return Failure(TIo::WantWrite);
        }
    }

private:
    // Must run directly after the failed call, before anything else can change errno. A reset or a
    // broken pipe counts as Closed, because the peer has merely gone, and only other errors carry
    // a reason.
    TIo Failure(TIo wouldBlock)
    {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return wouldBlock;
        if (errno == ECONNRESET || errno == EPIPE)
            return TIo::Closed;
        why_ = std::strerror(errno);
        return TIo::Failed;
    }

    int fd_;
};

// Takes the oldest error, which is usually the cause, and empties the rest of the queue. The queue
// belongs to the thread and not to the connection, so leftovers would be blamed on the next one.
// The reason string may be null for an unknown code, hence the number.
std::string OpenSslReason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

// Owns the SSL object but not the descriptor: SSL_set_fd leaves closing the descriptor to the
// connection's socket.
class TTlsTransport : public TTransport {
public:
    TTlsTransport(SSL_CTX* context, int fd) : ssl_(SSL_new(context))
    {
        if (!ssl_ || SSL_set_fd(ssl_, fd) != 1)
            throw ELockgateError("TLS cannot be set up for a connection: " + OpenSslReason());
        SSL_set_accept_state(ssl_);
        // An idle connection gives its record buffers back; an answer is
        // written from a buffer that stays put until it is sent.
        SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // HTTP frames its own messages: a peer that ends without close_notify
        // has simply gone.
        SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    ~TTlsTransport() override { SSL_free(ssl_); }
    TTlsTransport(const TTlsTransport&) = delete;
    TTlsTransport& operator=(const TTlsTransport&) = delete;

    TIo Handshake() override
    {
        // SSL_get_error looks at the thread's error queue as well as at the return code. An entry
        // left by another connection on this thread would make a plain WANT_READ look like a
        // failure, so the queue is cleared before each TLS call.
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_);
        return rc == 1 ? TIo::Done : Outcome(rc);
    }
    TIo Read(char* data, std::size_t size, std::size_t& got) override
    {
        ERR_clear_error();
        const int rc = SSL_read_ex(ssl_, data, size, &got);
        return rc == 1 ? TIo::Done : Outcome(rc);
    }
    TIo Write(const char* data, std::size_t size, std::size_t& put) override
    {
        ERR_clear_error();
        const int rc = SSL_write_ex(ssl_, data, size, &put);
        return rc == 1 ? TIo::Done : Outcome(rc);
    }
    // One SSL_shutdown sends our close_notify and does not wait for the peer's. The result is
    // ignored, because the connection closes either way.
    void Finish() override
    {
        if (!broken_) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
    }

private:
    TIo Outcome(int rc)
    {
        // TLS may need to write in order to read, and the reverse, so the wait follows from what
        // OpenSSL asks for and not from the call that was made.
        switch (SSL_get_error(ssl_, rc)) {
        case SSL_ERROR_WANT_READ:
            return TIo::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return TIo::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return TIo::Closed;
        case SSL_ERROR_SYSCALL:
            broken_ = true;
            // A system call error with an empty queue means that the connection broke underneath
            // TLS. That is treated as the peer having gone, without a reason to log.
            if (ERR_peek_error() == 0) {
                ERR_clear_error();
                return TIo::Closed;
            }
            break;
        default:
            broken_ = true;
            break;
        }
        why_ = OpenSslReason();
        return TIo::Failed;
    }

    SSL* ssl_;
    bool broken_ = false; // no close_notify may follow a fatal error
};

using TStrand = asio::strand<asio::io_context::executor_type>;

// Answers given after the server has stopped are dropped: its threads and
// their io_context may be gone by then.
struct TGate {
    std::mutex Mutex;
    bool Open = true;
};

class THttpConnection;

} // namespace

struct THttpsServer::TCore {
    explicit TCore(THttpsServerConfig config) : Config(std::move(config)) {}

    void Log(TLogLevel level, const std::string& text) { Config.Log(level, text); }
    void Throttled(TLogThrottle& throttle, TLogLevel level, const std::string& text)
    {
        if (const std::string entry = throttle.Pass(text); !entry.empty())
            Log(level, entry);
    }
    std::string From(uint32_t peer) const
    {
        return "Connection from " + AddressText(peer) + " to " + Config.Name;
    }

    void Accept();
    void Accepted(const boost::system::error_code& error, tcp::socket socket);
    // The refusal of a new connection from peer, or empty when it is taken.
    std::string Admit(uint32_t peer, TLogThrottle*& throttle);
    void Forget(THttpConnection* connection);

    THttpsServerConfig Config;
    asio::io_context Io;
    // Keeps Io.run() from returning while there is nothing to do; Stop resets it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
    TStrand AcceptStrand{asio::make_strand(Io)};
    tcp::acceptor Acceptor{AcceptStrand};
    asio::steady_timer AcceptPause{AcceptStrand};
    std::vector<std::thread> Threads;
    // Shared with the responders, which a handler may hold and call after this object has gone.
    std::shared_ptr<TGate> Gate = std::make_shared<TGate>();
    // Atomic because Stop sets it on the caller's thread while the strands read it.
    std::atomic<bool> Stopping{false};

    // Guards Open and PerClient, which connections on different strands and outside callers use at
    // once. Changed is signalled under it whenever a connection leaves, which is what Stop waits
    // for.
    mutable std::mutex Mutex;
    std::condition_variable Changed;
    std::unordered_map<THttpConnection*, std::shared_ptr<THttpConnection>> Open;
    // Holds an entry only for peers with connections: Admit raises the count and Forget lowers it
    // and erases the entry at zero, so the map does not grow with every address ever seen.
    std::unordered_map<uint32_t, int> PerClient;

    // Each kind of event has a throttle of its own, so that a flood of one does not hide the first
    // sign of another.
    TLogThrottle Refused, OverCap, OverClientCap, AcceptFailed;
    TRecentCount RefusedCount;
    TLogThrottle HandshakeLate, HandshakeFailed, RequestLate, AnswerLate, Refusals;
};

namespace {

// One accepted connection, all of whose work runs on its own strand: the
// handshake, then request after request (head, body, the route's handler,
// the answer), then, when it closes after an answer, a short drain of what
// the peer still sends. One deadline timer covers whatever phase it is in;
// the server's list holds it while it is open, its pending waits while they
// are pending, and a handler's answer finds it only while it lives.
class THttpConnection : public std::enable_shared_from_this<THttpConnection> {
public:
    using TCore = THttpsServer::TCore;

    THttpConnection(TCore& core, tcp::socket socket, uint32_t peer)
        : core_(core), socket_(std::move(socket)), timer_(socket_.get_executor()), peer_(peer)
    {
    }

    void Start();
    void Close();
    // The server stops: a connection without a request in hand closes now.
    void StopWhenIdle();
    uint32_t Peer() const { return peer_; }
    tcp::socket::executor_type Executor() { return socket_.get_executor(); }

private:
    // The phase decides three things: what TimedOut reports, whether Answer accepts an answer, and
    // whether StopWhenIdle closes the connection. It has to be set before the step that relies on
    // it.
    enum class TPhase { Handshake, Head, Body, Serving, Writing, Lingering };
    using TStep = void (THttpConnection::*)();

    void Handshake();
    void NextRequest();
    void ReadPart();
    void Head();
    void Serve();
    void Answer(THttpResponse response);
    void Write();
    void Written();
    void Refuse(int status, const std::string& detail);
    void RefuseFraming(const boost::system::error_code& error);
    void Linger();
    void Drain();

    TIo ReadSome();
    void Await(tcp::socket::wait_type type, TStep step);
    void AwaitIo(TIo io, TStep step);
    void Arm(std::chrono::milliseconds time);
    void Disarm();
    void TimedOut();
    THttpRespond Responder();
    const THttpRoute* Route(std::string& refusal, int& status);
    std::string FramingProblem(int& status) const;

    TCore& core_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    uint32_t peer_;
    std::unique_ptr<TTransport> transport_;
    TPhase phase_ = TPhase::Handshake;
    unsigned generation_ = 0; // of the deadline in force
    bool closed_ = false;
    bool closeAfter_ = false;
    bool interim_ = false;  // the answer being written is a 100 Continue
    bool headOnly_ = false; // a HEAD request: the answer goes without its body
    long served_ = 0;       // requests answered on this connection
    std::size_t lingered_ = 0;
    beast::flat_buffer in_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const THttpRoute* route_ = nullptr;
    THttpRequest request_;
    std::string allow_; // the methods of the path, for a 405
    std::string out_;
    std::size_t written_ = 0;
};

void THttpConnection::Start()
{
    boost::system::error_code ignored;
    // Without no_delay the tail of an answer could be held back until the peer has acknowledged
    // what went before.
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    try {
        if (core_.Config.Tls)
            transport_ = std::make_unique<TTlsTransport>(core_.Config.Tls.get(), socket_.native_handle());
        else
            transport_ = std::make_unique<TPlainTransport>(socket_.native_handle());
    } catch (const std::exception& e) {
        core_.Throttled(core_.HandshakeFailed, TLogLevel::Error, core_.From(peer_) + " closed: " + e.what());
        return Close();
    }
    // Armed once for the whole handshake, however many times Handshake is called again.
    // NextRequest replaces it with the request's deadline.
    Arm(core_.Config.HandshakeTime);
    Handshake();
}

void THttpConnection::Handshake()
{
    const TIo io = transport_->Handshake();
    if (io == TIo::Done)
        return NextRequest();
    // A failure is only logged here. AwaitIo below closes the connection for Failed just as it
    // does for Closed.
    if (io == TIo::Failed)
        core_.Throttled(core_.HandshakeFailed, TLogLevel::Warning,
                        core_.From(peer_) + " closed: the TLS handshake failed (" + transport_->Why() + ")");
    AwaitIo(io, &THttpConnection::Handshake);
}

void THttpConnection::AwaitIo(TIo io, TStep step)
{
    if (io == TIo::WantRead)
        return Await(tcp::socket::wait_read, step);
    if (io == TIo::WantWrite)
        return Await(tcp::socket::wait_write, step);
    Close();
}

void THttpConnection::Await(tcp::socket::wait_type type, TStep step)
{
    // The captured pointer keeps the connection alive while the wait is pending. The closed_ test
    // is still needed, as a wait may have succeeded and been queued just before Close ran.
    socket_.async_wait(type, [self = shared_from_this(), step](const boost::system::error_code& error) {
        if (!error && !self->closed_)
            ((*self).*step)();
    });
}

void THttpConnection::Arm(std::chrono::milliseconds time)
{
    // Cancelling a timer does not recall a handler that is already queued. Suppose this deadline
    // gets number 5 and Disarm raises the counter to 6: a late handler for 5 sees the difference
    // and does nothing.
    const unsigned generation = ++generation_;
    timer_.expires_after(time);
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
        if (!error && generation == self->generation_ && !self->closed_)
            self->TimedOut();
    });
}

void THttpConnection::Disarm()
{
    ++generation_;
    timer_.cancel();
}

void THttpConnection::TimedOut()
{
    // Serving has no deadline, because Serve disarms the timer, and the end of a drain is no event
    // worth a log line since the answer has been sent. Each other phase names the limit that ran
    // out.
    const std::string from = core_.From(peer_) + " closed: ";
    const THttpLimitNames& names = core_.Config.LimitNames;
    const std::string request = names.Request + " (" + SecondsText(core_.Config.RequestTime) + ")";
    switch (phase_) {
    case TPhase::Handshake:
        core_.Throttled(core_.HandshakeLate, TLogLevel::Warning,
                        from + "the TLS handshake did not end within " + names.Handshake + " (" +
                            SecondsText(core_.Config.HandshakeTime) + ")");
        break;
    case TPhase::Head:
        // A kept connection that merely waits for a next request ends quietly.
        if (in_.size() > 0 || served_ == 0)
            core_.Throttled(core_.RequestLate, TLogLevel::Warning,
                            from +
                                (in_.size() > 0 ? "the request head did not come whole within "
                                                : "no request came within ") +
                                request);
        break;
    case TPhase::Body:
        core_.Throttled(core_.RequestLate, TLogLevel::Warning,
                        from + "the request body did not come whole within " + request);
        break;
    case TPhase::Writing:
        core_.Throttled(core_.AnswerLate, TLogLevel::Warning,
                        from + "the answer was not taken within " + request);
        break;
    case TPhase::Serving:
    case TPhase::Lingering:
        break;
    }
    Close();
}

TIo THttpConnection::ReadSome()
{
    // The space is asked for before each read, and only the bytes that came are committed. If
    // nothing came and nothing is held, the buffer is given back, so a kept connection costs
    // little while it waits.
    const auto space = in_.prepare(ReadChunk);
    std::size_t got = 0;
    const TIo io = transport_->Read(static_cast<char*>(space.data()), space.size(), got);
    if (io == TIo::Done)
        in_.commit(got);
    else if (in_.size() == 0)
        in_.shrink_to_fit(); // nothing in hand while it waits
    return io;
}

void THttpConnection::NextRequest()
{
    if (core_.Stopping)
        return Close();
    // A Beast parser takes one message only, so each request gets a new one, with its limits set
    // before the first byte. The buffer in_ is deliberately not cleared: it may already hold the
    // start of a pipelined request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_.Config.MaxHeadLength));
    parser_->body_limit(core_.Config.MaxBodyLength);
    route_ = nullptr;
    request_ = {};
    headOnly_ = false;
    phase_ = TPhase::Head;
    // One deadline covers the whole head. Later reads do not extend it, so a head that arrives a
    // byte at a time must still be whole within RequestTime.
    Arm(core_.Config.RequestTime);
    ReadPart();
}

// Feeds what has come to the parser and reads more, until the part of the
// request being read (its head, or its body) is whole.
void THttpConnection::ReadPart()
{
    for (;;) {
        if (in_.size() > 0) {
            boost::system::error_code error;
            // The parser may take less than it is given, and only what it used is removed.
            // need_more is no fault: the rest stays in the buffer until the next read adds to it.
            const std::size_t used = parser_->put(in_.data(), error);
            in_.consume(used);
            if (error && error != http::error::need_more)
                return RefuseFraming(error);
            // Looked at as soon as the head is whole and before the body is fed on, so that Head
            // can refuse the request without taking its body.
            if (phase_ == TPhase::Head && parser_->is_header_done())
                return Head();
            if (phase_ == TPhase::Body && parser_->is_done())
                return Serve();
            // The parser got on and did not ask for more, so what is left in the buffer is tried
            // again before reading. Otherwise the loop could wait for bytes that have already
            // arrived.
            if (used > 0 && !error)
                continue;
        }
        const TIo io = ReadSome();
        if (io != TIo::Done)
            return AwaitIo(io, &THttpConnection::ReadPart);
    }
}

std::string THttpConnection::FramingProblem(int& status) const
{
    const auto& head = parser_->get();
    // The status for all the refusals below that do not set another. It means something only when
    // the returned text is not empty.
    status = 400;
    if (head.version() != 10 && head.version() != 11) {
        status = 505;
        return "Only HTTP/1.1 and HTTP/1.0 are served";
    }
    if (head.target().size() > core_.Config.MaxTargetLength) {
        status = 414;
        return "The request target is longer than " + std::to_string(core_.Config.MaxTargetLength) + " bytes";
    }
    // None and several are both refused; HTTP/1.0 requests may go without a Host.
    if (head.version() == 11 && head.count(http::field::host) != 1)
        return "An HTTP/1.1 request names its Host once";
    const auto lengths = head.count(http::field::content_length);
    // Catches both forms of repetition: two header lines, and one line with a list such as "5, 5".
    if (lengths > 1 ||
        (lengths == 1 && head[http::field::content_length].find(',') != beast::string_view::npos))
        return "The request gives more than one Content-Length";
    if (head.count(http::field::transfer_encoding) == 0)
        return {};
    const std::string codings = std::string(head[http::field::transfer_encoding]);
    // The last coding must be chunked, or the end of the body is unknown. "gzip, chunked" ends
    // properly but needs a decoder that is not here, so it is 501; "chunked, gzip" is 400, and so
    // is any coding on HTTP/1.0.
    const std::size_t comma = codings.rfind(',');
    const std::string last = Trimmed(comma == std::string::npos ? codings : codings.substr(comma + 1));
    if (head.version() == 10 || !SameName(last, "chunked"))
        return "The length of the body cannot be known: chunked is not its last Transfer-Encoding";
    if (comma != std::string::npos) {
        status = 501;
        return "Only the chunked Transfer-Encoding is understood";
    }
    return {};
}

const THttpRoute* THttpConnection::Route(std::string& refusal, int& status)
{
    const std::string& path = request_.Path;
    // Remembers the first route whose path fits but whose methods do not. That tells a 405 from a
    // 404 when the loop finds no full match. PathParameters is filled only for the route that is
    // returned.
    const THttpRoute* samePath = nullptr;
    for (const THttpRoute& route : core_.Config.Routes) {
        std::vector<std::string> parameters;
        if (!Matches(route.Pattern, path, parameters))
            continue;
        samePath = samePath ? samePath : &route;
        if (std::find(route.Methods.begin(), route.Methods.end(), request_.Method) != route.Methods.end()) {
            request_.PathParameters = std::move(parameters);
            return &route;
        }
    }
    // Nothing of the request is quoted: its credentials have not been seen.
    status = samePath ? 405 : 404;
    allow_.clear();
    for (const std::string& method : samePath ? samePath->Methods : std::vector<std::string>{})
        allow_ += (allow_.empty() ? "" : ", ") + method;
    refusal = samePath ? "This resource takes " + allow_ + " requests only" : "There is no such resource";
    return nullptr;
}

void THttpConnection::Head()
{
    int status = 400;
    if (const std::string problem = FramingProblem(status); !problem.empty())
        return Refuse(status, problem);
    const auto& head = parser_->get();
    request_.Method = std::string(head.method_string());
    request_.Target = std::string(head.target());
    // The query is left out of the matching, so "/a?b=1" is looked up as "/a". Target keeps the
    // whole text for the log.
    request_.Path = request_.Target.substr(0, request_.Target.find_first_of("?#"));
    request_.Version = static_cast<int>(head.version());
    headOnly_ = request_.Method == "HEAD";
    for (const auto& field : head)
        request_.Headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request_.Peer = AddressText(peer_);
    request_.PeerAddress = peer_;
    // Refuses the other forms that a target can have, such as "*" or a full URL, because Segments
    // counts on a leading slash.
    if (request_.Path.empty() || request_.Path.front() != '/')
        return Refuse(400, "The request target is not a path");
    std::string refusal;
    route_ = Route(refusal, status);
    if (!route_)
        return Refuse(status, refusal);
    if (route_->Admit) {
        if (std::optional<THttpResponse> answer = route_->Admit(request_)) {
            // The body has not been read, and its bytes would be taken for the next request, so
            // the connection cannot be kept. The phase is set to Serving because Answer accepts
            // nothing in any other.
            closeAfter_ = true;
            phase_ = TPhase::Serving;
            return Answer(std::move(*answer));
        }
    }
    if (parser_->is_done())
        return Serve();
    // The caller holds its body back until it is told to go on, so this is sent only after Admit
    // has let the request pass. Written sees interim_ and continues with the body instead of the
    // next request.
    if (request_.Version == 11 && SameName(Trimmed(request_.Header("expect")), "100-continue")) {
        interim_ = true;
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        written_ = 0;
        phase_ = TPhase::Writing;
        return Write();
    }
    phase_ = TPhase::Body;
    // The body gets the full RequestTime again and not what the head has left of it.
    Arm(core_.Config.RequestTime);
    ReadPart();
}

void THttpConnection::Serve()
{
    // The handler may take as long as its work needs, so no deadline runs until Answer sets one
    // for the writing.
    Disarm();
    phase_ = TPhase::Serving;
    // This and the body must be taken out before the parser is reset two lines further on.
    closeAfter_ = !parser_->get().keep_alive();
    headOnly_ = request_.Method == "HEAD";
    request_.Body = std::move(parser_->get().body());
    parser_.reset();
    // Frees unused space while the handler works, but keeps the bytes of a request that has
    // already followed this one.
    in_.shrink_to_fit();
    // Covers only what Serve throws on this thread. Work that it has handed to another thread must
    // answer through the responder, or the connection stays in Serving until the server stops.
    try {
        route_->Serve(std::move(request_), Responder());
    } catch (const std::exception& e) {
        core_.Log(TLogLevel::Error,
                  "A request to " + core_.Config.Name + " failed: " + EscapeControls(e.what()));
        Answer(core_.Config.ErrorResponse(500, "The request could not be served"));
    }
}

THttpRespond THttpConnection::Responder()
{
    // The callback may run on any thread, so it only posts the answer to the connection's strand.
    // It holds the connection weakly: if the peer has gone by then, the answer is dropped. The
    // gate stays locked during the post, so Stop cannot take the io_context away in the middle of
    // it.
    return [weak = weak_from_this(), gate = core_.Gate,
            executor = socket_.get_executor()](THttpResponse response) {
        std::lock_guard<std::mutex> guard(gate->Mutex);
        if (!gate->Open)
            return;
        asio::post(executor, [weak, response = std::move(response)]() mutable {
            if (const auto self = weak.lock())
                self->Answer(std::move(response));
        });
    };
}

void THttpConnection::Answer(THttpResponse response)
{
    // Ignores an answer for a connection that has closed, and a second one that comes while the
    // first is being written.
    if (closed_ || phase_ != TPhase::Serving)
        return;
    // Any one of the three is enough: the request or a refusal asked for it, the handler did, or
    // the server is stopping. It must be settled before Serialized, which writes the Connection
    // header from it.
    closeAfter_ = closeAfter_ || response.Close || core_.Stopping;
    out_ = Serialized(response, closeAfter_, headOnly_);
    written_ = 0;
    ++served_;
    phase_ = TPhase::Writing;
    Arm(core_.Config.RequestTime);
    Write();
}

void THttpConnection::Write()
{
    // A call may take only part of the text. written_ is a member so that, when the socket is
    // full, the next call goes on from there: after 4096 of 10000 bytes it offers the remaining
    // 5904.
    while (written_ < out_.size()) {
        std::size_t put = 0;
        const TIo io = transport_->Write(out_.data() + written_, out_.size() - written_, put);
        if (io != TIo::Done)
            return AwaitIo(io, &THttpConnection::Write);
        written_ += put;
    }
    Written();
}

void THttpConnection::Written()
{
    out_.clear();
    out_.shrink_to_fit();
    // After a 100 Continue the same request goes on with its body. That line is no final answer,
    // so neither served_ nor closeAfter_ applies to it.
    if (interim_) {
        interim_ = false;
        phase_ = TPhase::Body;
        Arm(core_.Config.RequestTime);
        return ReadPart();
    }
    if (closeAfter_)
        return Linger();
    NextRequest();
}

// Closes after the answer, because the rest of the request is unread and may have no clear end.
// The log line is throttled and holds the peer, the status and our own text.
void THttpConnection::Refuse(int status, const std::string& detail)
{
    core_.Throttled(core_.Refusals, TLogLevel::Warning,
                    "Request from " + AddressText(peer_) + " to " + core_.Config.Name + " answered " +
                        std::to_string(status) + ": " + detail);
    closeAfter_ = true;
    phase_ = TPhase::Serving;
    THttpResponse response = core_.Config.ErrorResponse(status, detail);
    if (status == 405)
        response.Headers.push_back({"Allow", allow_});
    Answer(std::move(response));
}

void THttpConnection::RefuseFraming(const boost::system::error_code& error)
{
    const THttpsServerConfig& c = core_.Config;
    if (error == http::error::body_limit)
        return Refuse(413, "The body is larger than " + std::to_string(c.MaxBodyLength) + " bytes");
    if (error == http::error::header_limit) {
        // The request line alone is too long when no line end comes before
        // the longest target and its method and version could have.
        const std::string_view head(static_cast<const char*>(in_.data().data()), in_.size());
        // The look ahead is the longest target plus 32 bytes. With a limit of 8000, no line end
        // within the first 8032 bytes means that the request line itself is too long (414); with
        // one, the header lines are to blame (431).
        if (head.substr(0, c.MaxTargetLength + 32).find('\n') == std::string_view::npos)
            return Refuse(414, "The request target is longer than " + std::to_string(c.MaxTargetLength) +
                                   " bytes");
        return Refuse(431, "The request head is longer than " + std::to_string(c.MaxHeadLength) + " bytes");
    }
    if (error == http::error::bad_content_length)
        return Refuse(400, "The Content-Length is not one number of bytes, or comes with chunked");
    if (error == http::error::bad_transfer_encoding)
        return Refuse(400, "The Transfer-Encoding is given twice, or with a Content-Length");
    if (error == http::error::bad_chunk || error == http::error::bad_chunk_extension)
        return Refuse(400, "The chunked body is malformed");
    Refuse(400, "The request is not well-formed HTTP/1.1");
}

void THttpConnection::Linger()
{
    // The close_notify must go out before the sending side is shut, since nothing can be sent
    // after that. The receiving side stays open for the drain.
    transport_->Finish();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (core_.Stopping)
        return Close();
    phase_ = TPhase::Lingering;
    Arm(LingerTime);
    Drain();
}

void THttpConnection::Drain()
{
    char buffer[ReadChunk];
    for (;;) {
        // Reads from the socket directly, under TLS too: the bytes are thrown away, so there is no
        // need to decrypt them.
        const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && lingered_ < LingerBytes)
            return Await(tcp::socket::wait_read, &THttpConnection::Drain);
        // Closes when the peer has ended (0), on any other error, and once the total reaches
        // LingerBytes. The total is added up only when n is positive, as the first test
        // short-circuits.
        if (n <= 0 || (lingered_ += static_cast<std::size_t>(n)) >= LingerBytes)
            return Close();
    }
}

// Serving and Writing are the phases that owe an answer. A request whose head or body is still
// arriving is given up, and so is a drain.
void THttpConnection::StopWhenIdle()
{
    if (phase_ != TPhase::Serving && phase_ != TPhase::Writing)
        Close();
}

void THttpConnection::Close()
{
    if (closed_)
        return;
    // Forget removes the list's reference; without this one the object could be destroyed while
    // Close is still running.
    const auto self = shared_from_this(); // the server's list may hold the last reference
    closed_ = true;
    ++generation_;
    boost::system::error_code ignored;
    timer_.cancel();
    // The transport goes first, while the descriptor it uses is still open, and before its number
    // can be given to another connection.
    transport_.reset();
    socket_.close(ignored);
    core_.Forget(this);
}

} // namespace

void THttpsServer::TCore::Accept()
{
    // Each connection gets a new strand as its socket's executor, and its timer uses the same one.
    // Its handlers therefore never overlap, and its members need no lock.
    Acceptor.async_accept(asio::make_strand(Io),
                          [this](const boost::system::error_code& error, tcp::socket socket) {
                              Accepted(error, std::move(socket));
                          });
}

void THttpsServer::TCore::Accepted(const boost::system::error_code& error, tcp::socket socket)
{
    if (Stopping || error == asio::error::operation_aborted)
        return;
    if (error) {
        Throttled(AcceptFailed, TLogLevel::Error,
                  "A connection to " + Config.Name + " could not be accepted: " + error.message());
        AcceptPause.expires_after(AcceptRetryPause);
        AcceptPause.async_wait([this](const boost::system::error_code& e) {
            if (!e)
                Accept();
        });
        return;
    }
    // A peer may have gone between the accept and this call. Its address is then unknown, so the
    // socket is closed without a log line and without being counted as refused.
    boost::system::error_code gone;
    const auto endpoint = socket.remote_endpoint(gone);
    const uint32_t peer = endpoint.address().is_v4() ? endpoint.address().to_v4().to_uint() : 0;
    TLogThrottle* throttle = nullptr;
    const std::string refusal = gone ? std::string() : Admit(peer, throttle);
    if (gone || !refusal.empty()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        if (!refusal.empty())
            RefusedCount.Add();
        if (throttle)
            Throttled(*throttle, TLogLevel::Warning, refusal);
    } else {
        // The connection is listed before its Start is posted, so that a Close during Start finds
        // the entry to remove. The post moves the work to the connection's own strand.
        const auto connection = std::make_shared<THttpConnection>(*this, std::move(socket), peer);
        {
            std::lock_guard<std::mutex> guard(Mutex);
            Open.emplace(connection.get(), connection);
        }
        asio::post(connection->Executor(), [connection] { connection->Start(); });
    }
    // The next accept begins only after this connection has been listed. With one accept under way
    // at a time, the count that Admit checks is never behind.
    Accept();
}

// Returns the text instead of logging it, so that the log is written after the mutex is released.
// The address filter comes first and needs no lock. A peer that is taken has already been counted
// on return, and Forget must undo that.
std::string THttpsServer::TCore::Admit(uint32_t peer, TLogThrottle*& throttle)
{
    const THttpLimitNames& names = Config.LimitNames;
    if (!Config.Clients.Allows(peer)) {
        throttle = &Refused;
        return From(peer) + " refused: not in " + names.AllowedClients;
    }
    std::lock_guard<std::mutex> guard(Mutex);
    if (static_cast<int>(Open.size()) >= Config.MaxConnections) {
        throttle = &OverCap;
        return From(peer) + " closed: " + names.MaxConnections + " (" +
               std::to_string(Config.MaxConnections) + ") are open";
    }
    int& fromPeer = PerClient[peer];
    // With a limit of 10, the tenth connection finds 9 and is taken, raising the count to 10; the
    // eleventh finds 10 and is refused without being counted.
    if (fromPeer >= Config.MaxConnectionsPerClient) {
        throttle = &OverClientCap;
        return From(peer) + " closed: " + names.MaxConnectionsPerClient + " (" +
               std::to_string(Config.MaxConnectionsPerClient) + ") are open from it";
    }
    ++fromPeer;
    return {};
}

void THttpsServer::TCore::Forget(THttpConnection* connection)
{
    std::lock_guard<std::mutex> guard(Mutex);
    // A connection that is not in the list has already been forgotten, so its peer's count is not
    // lowered twice.
    if (Open.erase(connection) == 0)
        return;
    const auto it = PerClient.find(connection->Peer());
    if (it != PerClient.end() && --it->second <= 0)
        PerClient.erase(it);
    Changed.notify_all();
}

THttpsServer::THttpsServer(THttpsServerConfig config) : core_(std::make_unique<TCore>(std::move(config))) {}

THttpsServer::~THttpsServer()
{
    Stop();
}

void THttpsServer::Start()
{
    TCore& c = *core_;
    boost::system::error_code error;
    const auto address = c.Config.Address.empty() ? asio::ip::address_v4::any()
                                                  : asio::ip::make_address_v4(c.Config.Address, error);
    if (error)
        throw ELockgateError("\"" + c.Config.Address + "\" is not an IPv4 address");
    const tcp::endpoint endpoint(address, c.Config.Port);
    RaiseOpenFileLimit();
    c.Acceptor.open(endpoint.protocol(), error);
    // Lets the server bind its port again soon after a restart, while old connections are still in
    // TIME_WAIT. Each step runs only if the one before succeeded, so error keeps the first failure
    // for the message.
    if (!error)
        c.Acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        c.Acceptor.bind(endpoint, error);
    if (!error)
        c.Acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        boost::system::error_code ignored;
        c.Acceptor.close(ignored);
        throw ELockgateError("port " + std::to_string(c.Config.Port) + " on " + address.to_string() +
                             " cannot be bound: " + error.message());
    }
    // Asked of the socket and not copied from the settings, because a configured port of 0 lets
    // the system choose one.
    port_ = c.Acceptor.local_endpoint(error).port();
    c.Work.emplace(c.Io.get_executor());
    asio::post(c.AcceptStrand, [&c] { c.Accept(); });
    for (int i = 0; i < std::max(1, c.Config.Threads); ++i)
        c.Threads.emplace_back([&c] {
            // An exception thrown by a handler comes out of run(). It is logged and run() is
            // entered again, so that one bad handler does not cost the server a thread. The loop
            // ends when run() returns, which happens after Stop.
            for (;;) {
                try {
                    c.Io.run();
                    return;
                } catch (const std::exception& e) {
                    c.Log(TLogLevel::Error, c.Config.Name + ": " + EscapeControls(e.what()));
                }
            }
        });
}

void THttpsServer::Stop(std::chrono::milliseconds grace)
{
    TCore& c = *core_;
    if (c.Threads.empty())
        return;
    c.Stopping = true;
    // Acceptor and timer are not thread-safe, so they are touched only on their strand, like
    // everything else that uses them.
    asio::post(c.AcceptStrand, [&c] {
        boost::system::error_code ignored;
        c.Acceptor.close(ignored);
        c.AcceptPause.cancel();
    });
    // Only posts the work: post does not run it here, so Close can take the mutex in Forget later
    // without a deadlock. Each job holds its own reference to the connection.
    const auto closeAll = [&c](bool idleOnly) {
        std::lock_guard<std::mutex> guard(c.Mutex);
        for (const auto& [key, connection] : c.Open)
            asio::post(connection->Executor(), [connection = connection, idleOnly] {
                idleOnly ? connection->StopWhenIdle() : connection->Close();
            });
    };
    closeAll(true);
    std::unique_lock<std::mutex> lock(c.Mutex);
    c.Changed.wait_for(lock, grace, [&c] { return c.Open.empty(); });
    lock.unlock();
    // Whatever still has a request in hand after the grace is cut off now, along with a connection
    // that was being accepted while the first round went through the list. The wait that follows
    // gives these closes up to 5 seconds to run.
    closeAll(false);
    lock.lock();
    c.Changed.wait_for(lock, std::chrono::seconds(5), [&c] { return c.Open.empty(); });
    lock.unlock();
    {
        std::lock_guard<std::mutex> guard(c.Gate->Mutex);
        c.Gate->Open = false;
    }
    // Only after the gate is shut, so no responder can post to an io_context that is ending. The
    // threads are joined before the lists are cleared.
    c.Work.reset();
    c.Io.stop();
    for (std::thread& thread : c.Threads)
        thread.join();
    c.Threads.clear();
    std::lock_guard<std::mutex> guard(c.Mutex);
    c.Open.clear();
    c.PerClient.clear();
}

std::size_t THttpsServer::OpenConnections() const
{
    std::lock_guard<std::mutex> guard(core_->Mutex);
    return core_->Open.size();
}

long THttpsServer::RefusedLastHour() const
{
    return core_->RefusedCount.InLastHour();
}

std::string THttpRequest::Header(std::string_view name) const
{
    // Gives the first header of that name, whatever its case. A missing header and an empty one
    // both come back as empty text; HasHeader tells them apart.
    for (const THttpHeader& header : Headers)
        if (SameName(header.Name, name))
            return header.Value;
    return {};
}

bool THttpRequest::HasHeader(std::string_view name) const
{
    return std::any_of(Headers.begin(), Headers.end(),
                       [&](const THttpHeader& h) { return SameName(h.Name, name); });
}

std::string HttpReason(int status)
{
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    return std::string(reason.data(), reason.size());
}

std::string PercentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decodes only a percent sign followed by two hex digits: in "A%20B" high is 2 and low is
        // 0, which gives byte 32, a space. "%zz" and a "%4" at the end stay as they are, and the
        // bounds test keeps the look ahead within the text. A plus sign is not turned into a
        // space.
        const int high = i + 2 < text.size() && text[i] == '%' ? HexDigitValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}
