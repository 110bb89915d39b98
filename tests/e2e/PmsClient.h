#pragma once
// The hotel system's side of the TCP link: requests are sent as their bytes
// followed by one NUL, replies are read up to their NUL or until the server
// closes the connection.
#include <cstdint>
#include <string>

#include "E2eProcess.h"

namespace e2e {

struct Reply {
    std::string bytes;       // everything before the NUL (or before the close)
    bool terminated = false; // the NUL arrived
    bool closed = false;     // the server closed the connection
    bool timedOut = false;   // neither happened before the deadline
};

class PmsConnection {
public:
    // Connects to 127.0.0.1:port; throws std::runtime_error when refused.
    explicit PmsConnection(uint16_t port);
    ~PmsConnection();
    PmsConnection(const PmsConnection&) = delete;
    PmsConnection& operator=(const PmsConnection&) = delete;

    // Raw bytes, no NUL added.
    void SendRaw(const std::string& bytes);
    // The request and its NUL.
    void Send(const std::string& request) { SendRaw(request + std::string(1, '\0')); }
    // Reads one reply: up to its NUL, or until close or the deadline.
    Reply Receive(Clock::duration timeout = 10s);
    // Waits until the server closes the connection; bytes that arrive first
    // are answered in `extra`. False at the deadline.
    bool WaitClosed(Clock::duration timeout, std::string* extra = nullptr);
    // Closes our side for writing (the server then sees the end of the stream).
    void ShutdownWrite();
    void Close();

private:
    int fd_ = -1;
    std::string buffered_; // bytes after a reply's NUL
    bool peerClosed_ = false;
};

// One request on a connection of its own, as the PMS sends it.
Reply Exchange(uint16_t port, const std::string& request, Clock::duration timeout = 10s);

// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t FreePort();

// Whether something listens on the IPv4 port, from the kernel's socket table
// (no connection is made, so the server logs nothing).
bool IsListening(uint16_t port);

} // namespace e2e
