#pragma once
// The byte stream under a FIAS link: a TCP connection, plain or in TLS, on
// a non-blocking socket that the link's thread polls. Also the ways to get
// one: connect to the hotel system's interface, or listen for it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A descriptor closed with its owner.
class TFiasFd {
public:
    TFiasFd() = default;
    explicit TFiasFd(int fd) : fd_(fd) {}
    ~TFiasFd();
    TFiasFd(TFiasFd&& other) noexcept : fd_(other.Release()) {}
    TFiasFd& operator=(TFiasFd&& other) noexcept;
    int Get() const { return fd_; }
    int Release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class TFiasStream {
public:
    enum class TIo { Done, Again, Closed, Failed };
    virtual ~TFiasStream() = default;
    int Fd() const { return fd_.Get(); }
    // Appends what can be read without waiting, at most 64 KiB. Done: some bytes came;
    // Again: none now; Closed: the peer has closed; Failed: why says why.
    virtual TIo Read(std::string& into, std::string& why) = 0;
    // Writes from the front of pending what can go without waiting and
    // removes it there.
    virtual TIo Write(std::string& pending, std::string& why) = 0;
    // TLS: the last read cannot go on until the socket can be written.
    virtual bool WantsWritable() const { return false; }
    // TLS: bytes already taken from the socket wait to be read.
    virtual bool Buffered() const { return false; }
    // Ends the stream (TLS: close_notify first); nothing more is read or written.
    virtual void Shutdown() = 0;

    const std::string Peer; // "address:port"

protected:
    TFiasStream(TFiasFd fd, std::string peer) : Peer(std::move(peer)), fd_(std::move(fd)) {}
    TFiasFd fd_;
};

std::unique_ptr<TFiasStream> PlainFiasStream(TFiasFd fd, std::string peer);

// What TLS needs on one side of the link; made once, used for every connection.
class TFiasTls {
public:
    struct TFiles {
        std::string Certificate; // PEM; the server's, or the client's own when given
        std::string PrivateKey;  // PEM, unencrypted
        std::string CaFile;      // client: the authority of the server's certificate (empty:
                            // the system's); server: when given, a client certificate from it is required
    };
    // nullptr with the reason in why when a file cannot be used.
    static std::unique_ptr<TFiasTls> Make(bool server, const TFiles& files, std::string& why);
    ~TFiasTls();
    TFiasTls(const TFiasTls&) = delete;
    TFiasTls& operator=(const TFiasTls&) = delete;

    // The handshake on a connected socket, within timeout. host: the name or
    // address the client checks the server's certificate for.
    std::unique_ptr<TFiasStream> Handshake(TFiasFd fd, const std::string& peer, const std::string& host,
                                           std::chrono::milliseconds timeout, std::string& why) const;

private:
    struct TContext;
    explicit TFiasTls(bool server, std::unique_ptr<TContext> context);
    bool server_;
    std::unique_ptr<TContext> context_;
};

// A non-blocking TCP connection to host:port (a name or an IPv4 address),
// made within timeout. An invalid descriptor with the reason in why.
TFiasFd ConnectFias(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                    std::string& peer, std::string& why);
// A listening socket on address (IPv4; empty: every address) and port.
TFiasFd ListenFias(const std::string& address, uint16_t port, std::string& why);
// The IPv4 addresses of host (a name or an address); empty when it has none.
std::vector<uint32_t> ResolveFiasHost(const std::string& host, std::string& why);
