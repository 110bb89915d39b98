#pragma once
// What the headless server tells systemd (Type=notify) through sd_notify:
// READY=1 once the listener accepts, STATUS= with the state of the
// interface, STOPPING=1 when a stop begins, and WATCHDOG=1 at half the
// interval the unit sets (WATCHDOG_USEC). Outside systemd (no NOTIFY_SOCKET)
// every call does nothing.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class TServiceNotifier {
public:
    TServiceNotifier() = default;
    // Stops the watchdog.
    ~TServiceNotifier();
    TServiceNotifier(const TServiceNotifier&) = delete;
    TServiceNotifier& operator=(const TServiceNotifier&) = delete;

    // READY=1 with a status; starts the watchdog when the unit asks for one.
    void Ready(const std::string& status);
    void Status(const std::string& status);
    // RELOADING=1: the settings are being read again; Ready follows.
    void Reloading();
    // STOPPING=1 with a status; the watchdog goes on until destruction, since
    // stopping waits for requests in progress.
    void Stopping(const std::string& status);

private:
    void Watchdog(unsigned long long intervalUsec);

    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopped_ = false;
    std::thread watchdog_;
};
