#include "port_lock.h"

#include <map>
#include <prlock.h>
#include <sys/stat.h>

#include "serial_link.h"

namespace vexacard {

struct PortLocks::Port {
    explicit Port(const Codec& codec) : lock(PR_NewLock()), exchange(codec) {}
    ~Port() { PR_DestroyLock(lock); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    PRLock* lock;
    Exchange exchange;
    // Changed only under the table lock, not under this port's lock.
    int users = 0; // operations holding or waiting for the lock
};

// The ports in use; a port is forgotten when its last operation ends.
struct PortLocks::State {
    explicit State(const Codec& c) : codec(c), lock(PR_NewLock()) {}
    ~State() { PR_DestroyLock(lock); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const Codec& codec;
    PRLock* lock;
    std::map<std::string, std::unique_ptr<Port>> ports;
    // By port path; only ports that owe answers are here.
    std::map<std::string, OwedAnswers> owed;
};

PortLocks::PortLocks(const Codec& codec) : state_(std::make_unique<State>(codec)) {}

PortLocks::~PortLocks() = default;

std::string PortLocks::DeviceKey(const char* portName)
{
    const std::string path = PortPath(portName == nullptr ? "" : portName);
    struct stat st {};
    // Keyed by device number, so a symbolic link and its target share one lock.
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "device " + std::to_string(static_cast<unsigned long long>(st.st_rdev));
    // Nothing to open there (the operation will fail to open it) or not a
    // device: the path itself.
    return "path " + path;
}

PortLocks::Lease PortLocks::Take(const char* portName)
{
    const std::string key = DeviceKey(portName);
    std::string path = PortPath(portName == nullptr ? "" : portName);
    PR_Lock(state_->lock);
    std::unique_ptr<Port>& slot = state_->ports[key];
    if (!slot)
        slot = std::make_unique<Port>(state_->codec);
    Port& port = *slot;
    ++port.users;
    PR_Unlock(state_->lock);
    PR_Lock(port.lock);
    PR_Lock(state_->lock);
    const auto owed = state_->owed.find(path);
    port.exchange.SetOwed(owed == state_->owed.end() ? OwedAnswers{} : owed->second);
    PR_Unlock(state_->lock);
    return Lease(*state_, port, std::move(path));
}

PortLocks::Lease::Lease(State& state, Port& port, std::string path)
    : state_(&state), port_(&port), path_(std::move(path))
{
}

PortLocks::Lease::Lease(Lease&& other) noexcept
    : state_(other.state_), port_(other.port_), path_(std::move(other.path_))
{
    other.port_ = nullptr;
}

PortLocks::Lease::~Lease()
{
    if (port_ == nullptr)
        return;
    PR_Lock(state_->lock);
    if (const OwedAnswers& owed = port_->exchange.Owed(); owed.Any())
        state_->owed[path_] = owed;
    else
        state_->owed.erase(path_);
    PR_Unlock(state_->lock);
    PR_Unlock(port_->lock);
    PR_Lock(state_->lock);
    if (--port_->users == 0) {
        for (auto it = state_->ports.begin(); it != state_->ports.end(); ++it) {
            if (it->second.get() == port_) {
                state_->ports.erase(it);
                break;
            }
        }
    }
    PR_Unlock(state_->lock);
}

// The reference is good only as long as the lease is held.
Exchange& PortLocks::Lease::PortExchange()
{
    return port_->exchange;
}

} // namespace vexacard
