#pragma once
// The card-operation lock and the exchange buffers of one serial port. Card
// operations on one port run one after the other; operations on two ports
// run side by side. A port is known by the device it names, so two names of
// one device (a link and its target, COM1 and /dev/ttyS0) share one lock.
// The answers a port still owes outlive its operations: they are kept by the
// path the port name stands for, as a device number is given to the next
// pseudo-terminal once one is gone.
#include <memory>
#include <string>

#include "codec.h"
#include "exchange.h"

namespace vexacard {

class PortLocks {
public:
    class Lease;

    explicit PortLocks(const Codec& codec);
    ~PortLocks();
    PortLocks(const PortLocks&) = delete;
    PortLocks& operator=(const PortLocks&) = delete;

    // Waits until no other operation holds the port's lock and takes it; the
    // lease gives the port's exchange, with the answers the port still owes,
    // keeps what it owes at the end and releases the lock.
    Lease Take(const char* portName);

    // What identifies the device behind a port name: its device number when
    // it is a character device, otherwise the path the name stands for.
    static std::string DeviceKey(const char* portName);

private:
    struct Port;
    struct State;
    std::unique_ptr<State> state_;
};

class PortLocks::Lease {
public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Exchange& PortExchange();

private:
    friend class PortLocks;
    Lease(State& state, Port& port, std::string path);
    State* state_;
    Port* port_;
    std::string path_;
};

} // namespace vexacard
