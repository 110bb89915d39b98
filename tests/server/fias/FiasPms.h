#pragma once
// The hotel system's side of a FIAS link for the tests, written apart from
// the server's code: its own framing and LRC, plain TCP or TLS, and either
// role (it listens for lockgate in client mode, connects to it in server
// mode). Records are read with deadlines; in acknowledgement mode it answers
// every record ACK (NAK for a bad LRC) unless told to answer otherwise.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fiastest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TPmsOptions {
    bool Lrc = false;
    bool Acknowledge = false;
    // In acknowledgement mode: answer each record of lockgate's at once.
    bool AutoAnswer = true;
    std::string CaFile;      // TLS client: the authority of lockgate's certificate
    std::string Certificate; // TLS server (or client certificate)
    std::string PrivateKey;
    bool Tls = false;
};

// The LRC as the hotel system computes it: XOR of the bytes after STX up to ETX.
unsigned char PmsLrc(const std::string& record);
// STX record ETX [LRC].
std::string PmsFrame(const std::string& record, bool lrc);

// A record's id and fields, for the tests' checks.
struct TPmsRecord {
    std::string Type;
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Get(const std::string& id) const; // "(missing)" when absent
    bool Has(const std::string& id) const;
};
TPmsRecord SplitRecord(const std::string& text);

class TPmsConnection {
public:
    struct TEvent {
        enum class TKind { Record, Ack, Nak, Enq } Kind;
        std::string Text; // Record: between STX and ETX
        bool LrcOk = true;
    };

    TPmsConnection(int fd, const TPmsOptions& options, SSL* ssl);
    ~TPmsConnection();
    TPmsConnection(const TPmsConnection&) = delete;
    TPmsConnection& operator=(const TPmsConnection&) = delete;

    // Connects to lockgate on 127.0.0.1:port (TLS when options say so); throws when refused.
    static std::unique_ptr<TPmsConnection> Connect(uint16_t port, const TPmsOptions& options);

    void SendRecord(const std::string& text);
    void SendRaw(const std::string& bytes);
    // Each byte in a write of its own.
    void SendByteByByte(const std::string& bytes);

    // The next event (ACK, NAK and ENQ also kept in Controls); nullopt at
    // the deadline or when lockgate closed.
    std::optional<TEvent> Next(Clock::duration timeout = 5s);
    // The next record, after any ACK, NAK and ENQ.
    std::optional<std::string> NextRecord(Clock::duration timeout = 5s);
    // The next record starting with prefix; the others before it go to skipped.
    std::optional<std::string> WaitRecord(const std::string& prefix, Clock::duration timeout = 5s,
                                          std::vector<std::string>* skipped = nullptr);
    // LD, the LRs and LA, as lockgate sends them after an LS.
    std::vector<std::string> ReadDescription(Clock::duration timeout = 5s);
    // Whether lockgate closed the connection before the deadline.
    bool WaitClosed(Clock::duration timeout = 5s);
    void Close();

    std::vector<TEvent::TKind> Controls; // ACK, NAK and ENQ seen, in order
    bool AutoAnswer;

private:
    bool Fill(Clock::time_point deadline);
    std::optional<TEvent> Take();

    int fd_;
    TPmsOptions options_;
    SSL* ssl_;
    std::string buffer_;
    bool closed_ = false;
};

// Listens on 127.0.0.1, on a port of the kernel's choosing, for lockgate in
// client mode.
class TPmsListener {
public:
    explicit TPmsListener(const TPmsOptions& options = {});
    ~TPmsListener();
    uint16_t Port() const { return port_; }
    // The next connection; nullptr at the deadline.
    std::unique_ptr<TPmsConnection> Accept(Clock::duration timeout = 5s);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    TPmsOptions options_;
    SSL_CTX* ctx_ = nullptr;
};

// A self-signed certificate for 127.0.0.1 in folder (NAME.pem, NAME-key.pem),
// made with the openssl tool.
void MakeCertificate(const std::string& folder, const std::string& name = "cert");

} // namespace fiastest
