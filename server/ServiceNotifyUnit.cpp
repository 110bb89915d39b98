/*
 * Sends service states to systemd as sd_notify datagrams, while a thread started by the first
 * Ready that finds a watchdog interval sends keep-alives until the destructor sets stopped_ and
 * joins it.
 */
#include "ServiceNotifyUnit.h"

#include <systemd/sd-daemon.h>

#include <chrono>

namespace {

void Notify(const std::string& state)
{
    // A manager that is away is no reason to stop serving.
    (void)sd_notify(0, state.c_str());
}

} // namespace

TServiceNotifier::~TServiceNotifier()
{
    {
        // Set under the mutex, so the thread cannot miss the wake-up between testing stopped_ and
        // going to sleep.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stop_.notify_all();
    if (watchdog_.joinable())
        watchdog_.join();
}

void TServiceNotifier::Ready(const std::string& status)
{
    Notify("READY=1\nSTATUS=" + status);
    uint64_t usec = 0;
    // Ready comes again after a reload; assigning over a joinable thread would call
    // std::terminate.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0 && !watchdog_.joinable())
        watchdog_ = std::thread([this, usec] { Watchdog(usec); });
}

void TServiceNotifier::Status(const std::string& status)
{
    Notify("STATUS=" + status);
}

void TServiceNotifier::Reloading()
{
    Notify("RELOADING=1\nSTATUS=reading Option.ini again");
}

void TServiceNotifier::Stopping(const std::string& status)
{
    Notify("STOPPING=1\nSTATUS=" + status);
}

void TServiceNotifier::Watchdog(unsigned long long intervalUsec)
{
    // An interval of 30000000 gives a beat each 15 s, so one late beat still arrives in time.
    const auto period = std::chrono::microseconds(intervalUsec / 2);
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        Notify("WATCHDOG=1");
        // Releases the mutex while asleep; the destructor's notify ends the wait early.
        stop_.wait_for(lock, period, [this] { return stopped_; });
    }
}
