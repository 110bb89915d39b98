/*
 * Keeps the hotel system's link up on a thread of its own, from Start to Stop. Start builds a
 * TRunning, lets Prepare check the settings and open what they need, then runs ClientLoop, which
 * connects, serves and reconnects, or AcceptLoop, which gives each accepted link a further thread.
 * Either way Secure turns the socket into a stream and a TFiasLink runs on it, sharing Workers.
 * Stop ends the workers first, then sets Stopping under Mutex, wakes the loop and joins it.
 */
#include "FiasFrontEndUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "ClientFilterUnit.h"
#include "FiasStreamUnit.h"
#include "FiasWorkersUnit.h"
#include "HttpFrontEndOptionUnit.h"
#include "LogFileUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Joined(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const std::string& text : texts)
        joined += (joined.empty() ? "" : "; ") + text;
    return joined;
}

// Whole seconds are shown as such, anything else in milliseconds: 2000 gives "2 s", 1500 gives
// "1500 ms".
std::string Seconds(milliseconds wait)
{
    const auto ms = wait.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

// Sets neither the authentication key, which Prepare reads at each start, nor Started, which is
// left to the caller.
TFiasFrontEndSettings FiasFrontEndSettings(const TFiasFrontEndOption& option, const std::string& home,
                                           const std::string& listenAddress, const std::string& version)
{
    TFiasFrontEndSettings settings;
    settings.Section = option;
    settings.Home = home;
    settings.ListenAddress = listenAddress;
    TFiasLinkSettings& link = settings.Link;
    link.ServerRole = option.ServerMode();
    link.Channel.Lrc = option.Lrc;
    link.Channel.Acknowledge = option.Acknowledge;
    link.Channel.CodePage = option.CodePage;
    link.Version = version;
    link.DeclareCardSerial = option.DeclareCardSerial;
    link.DeclareKeyOptions = option.DeclareKeyOptions;
    link.DeclareSuite = option.DeclareSuite;
    link.KeyTimeout = std::chrono::seconds(option.KeyTimeoutSeconds);
    link.Timings.AliveInterval = std::chrono::seconds(option.AliveSeconds);
    return settings;
}

// What one run needs, made anew by Start and dropped by Stop, so that flags such as Announced and
// Stopping do not carry over to the next run.
struct TFiasFrontEnd::TRunning {
    TRunning(TFiasFrontEndSettings settings, TLogFile* log)
        : Settings(std::move(settings)), Log(log), WakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
    }
    ~TRunning() { ::close(WakeFd); }

    void Note(const std::string& text, TLogLevel level = TLogLevel::Info) const
    {
        if (Log)
            Log->WriteLine("FIAS: " + text, level);
    }
    // Called from one thread per run, so Announced needs no lock: by Start in server mode, and in
    // client mode by ClientLoop after each connection, where only the first gets through.
    void Announce(const std::string& message)
    {
        if (!Announced && Settings.Started)
            Settings.Started(message);
        Announced = true;
    }
    std::unique_ptr<TFiasStream> Secure(TFiasFd fd, const std::string& peer, const std::string& host) const;
    void ClientLoop(const std::string& message);
    // Answers whether the next connection may be tried at once.
    bool ServeClientLink(TFiasStream& stream);
    // Why the settings cannot be used; empty when they can, and then Tls,
    // the client filter, the listener and the key are ready.
    std::string Prepare();
    void AcceptLoop();
    void Accept();
    void EndServedLink(bool leave);
    void Stop();

    TFiasFrontEndSettings Settings;
    TLogFile* Log;
    std::unique_ptr<TFiasTls> Tls;
    TClientFilter Clients;
    std::unique_ptr<TFiasWorkers> Workers;
    TFiasFd Listener;
    // Stop writes to it to end the poll in AcceptLoop, which Changed could not do.
    const int WakeFd;
    std::thread Thread;
    bool Announced = false;

    std::mutex Mutex;
    std::condition_variable Changed;
    bool Stopping = false;        // guarded by Mutex
    // Points to a local of ServeClientLink, which clears it before that link is destroyed; Stop
    // uses it under the lock and so cannot reach a link that is gone.
    TFiasLink* Current = nullptr; // client mode, guarded by Mutex

    // Server mode, on the accepting thread.
    std::unique_ptr<TFiasStream> ServedStream;
    std::unique_ptr<TFiasLink> ServedLink;
    std::thread ServedThread;
};

// Gives null when the handshake fails; the reason is logged here, so callers need not log it
// again.
std::unique_ptr<TFiasStream> TFiasFrontEnd::TRunning::Secure(TFiasFd fd, const std::string& peer,
                                                             const std::string& host) const
{
    if (!Tls)
        return PlainFiasStream(std::move(fd), peer);
    std::string why;
    auto stream = Tls->Handshake(std::move(fd), peer, host, Settings.Link.Timings.HandshakeTimeout, why);
    if (!stream)
        Note(why, TLogLevel::Error);
    return stream;
}

bool TFiasFrontEnd::TRunning::ServeClientLink(TFiasStream& stream)
{
    const TFiasTimings& t = Settings.Link.Timings;
    const std::string& host = Settings.Section.Host;
    Note("connected to " + host + " (" + stream.Peer + ")");
    TFiasLink link(stream, Settings.Link, *Workers, Log);
    {
        // Stop may have run before Current was set and so found no link to end; Stopping, read
        // under the same lock, catches that case.
        std::lock_guard lock(Mutex);
        Current = &link;
        if (Stopping)
            link.Stop(true);
    }
    const auto began = Clock::now();
    const TFiasLink::TEnd end = link.Run();
    {
        std::lock_guard lock(Mutex);
        Current = nullptr;
    }
    Note("link to " + host + " ended: " + FiasLinkEndText(end) +
             (link.Why().empty() ? "" : ": " + link.Why()),
         end == TFiasLink::TEnd::Failed ? TLogLevel::Error : TLogLevel::Warning);
    // A link that breaks sooner than ReconnectMost, without the peer leaving in order, gives
    // false, so that an interface that accepts and then drops is still met with growing waits.
    return end == TFiasLink::TEnd::PeerLeft || Clock::now() - began >= t.ReconnectMost;
}

void TFiasFrontEnd::TRunning::ClientLoop(const std::string& message)
{
    const TFiasTimings& t = Settings.Link.Timings;
    const std::string& host = Settings.Section.Host;
    const auto port = static_cast<uint16_t>(Settings.Section.Port);
    milliseconds wait = t.ReconnectFirst;
    for (;;) {
        std::string peer, why;
        TFiasFd fd = ConnectFias(host, port, t.ConnectTimeout, peer, why);
        std::unique_ptr<TFiasStream> stream = fd ? Secure(std::move(fd), peer, host) : nullptr;
        if (stream) {
            Announce(message);
            // A link that lasted, or that the interface ended in order, is made again at once.
            if (ServeClientLink(*stream))
                wait = t.ReconnectFirst;
        } else if (!why.empty()) {
            Note("cannot connect to " + host + ":" + std::to_string(port) + ": " + why, TLogLevel::Error);
        }
        std::unique_lock lock(Mutex);
        if (Stopping)
            return;
        Note("next connection attempt in " + Seconds(wait));
        // Gives up Mutex while waiting, so Stop can set Stopping; its notify_all cuts the wait
        // short.
        Changed.wait_for(lock, wait, [this] { return Stopping; });
        if (Stopping)
            return;
        // Grows after the wait, so a first wait of 1 s and a most of 5 s would give 1, 2, 4, 5, 5.
        wait = std::min(wait * 2, t.ReconnectMost);
    }
}

// A link that ended by itself stays here, its thread finished, until this joins it. The order
// matters: the join waits for Run to return, and only then may the link, and after it the stream,
// be destroyed.
void TFiasFrontEnd::TRunning::EndServedLink(bool leave)
{
    if (!ServedLink)
        return;
    ServedLink->Stop(leave);
    ServedThread.join();
    ServedLink.reset();
    ServedStream.reset();
}

void TFiasFrontEnd::TRunning::Accept()
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    TFiasFd fd(::accept4(Listener.Get(), reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC));
    if (!fd)
        return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    const std::string peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    if (!Clients.Allows(ntohl(address.sin_addr.s_addr))) {
        Note("connection from " + peer + " refused: the address is not in AllowedClients of [FiasFrontEnd]",
             TLogLevel::Warning);
        return;
    }
    // Done while the old link still runs, so a peer that fails the handshake does not displace it.
    // It happens on the accepting thread, so no other connection is accepted meanwhile.
    std::unique_ptr<TFiasStream> stream = Secure(std::move(fd), peer, "");
    if (!stream)
        return;
    if (ServedLink)
        Note("the connection from " + peer + " replaces the one from " + ServedStream->Peer);
    // Must come before the assignments below: the old link still uses ServedStream, and assigning
    // to a thread that has not been joined ends the program.
    EndServedLink(false);
    Note("connection from " + peer);
    ServedStream = std::move(stream);
    ServedLink = std::make_unique<TFiasLink>(*ServedStream, Settings.Link, *Workers, Log);
    ServedThread = std::thread([this, link = ServedLink.get(), from = peer] {
        const TFiasLink::TEnd end = link->Run();
        Note("link with " + from + " ended: " + FiasLinkEndText(end) +
                 (link->Why().empty() ? "" : ": " + link->Why()),
             end == TFiasLink::TEnd::Failed ? TLogLevel::Error : TLogLevel::Info);
    });
}

void TFiasFrontEnd::TRunning::AcceptLoop()
{
    for (;;) {
        // Made anew each round, so after an interrupted poll revents is 0 and nothing is accepted.
        // The poll has no time limit, as WakeFd ends it.
        pollfd fds[2] = {{Listener.Get(), POLLIN, 0}, {WakeFd, POLLIN, 0}};
        ::poll(fds, 2, -1);
        {
            std::lock_guard lock(Mutex);
            if (Stopping)
                break;
        }
        if (fds[0].revents & POLLIN)
            Accept();
    }
    EndServedLink(true);
}

void TFiasFrontEnd::TRunning::Stop()
{
    // The cards in progress finish and answer on the link before it ends;
    // what comes meanwhile is answered busy.
    Workers->Stop();
    {
        std::lock_guard lock(Mutex);
        Stopping = true;
        if (Current)
            Current->Stop(true);
    }
    Changed.notify_all();
    // AcceptLoop does not read WakeFd, so it stays readable and the wake is not lost if it comes
    // before the poll.
    const uint64_t one = 1;
    (void)!::write(WakeFd, &one, sizeof one);
    if (Thread.joinable())
        Thread.join();
}

TFiasFrontEnd::TFiasFrontEnd(TFiasFrontEndSettings settings, TLogFile* log, TFiasKeyDesk& desk)
    : settings_(std::move(settings)), log_(log), desk_(desk)
{
}

TFiasFrontEnd::~TFiasFrontEnd()
{
    Stop();
}

std::string TFiasFrontEnd::StartMessage() const
{
    const TFiasFrontEndOption& o = settings_.Section;
    if (o.ServerMode())
        return "lockgate: FIAS key link on port " + std::to_string(o.Port);
    return "lockgate: FIAS key link to " + o.Host + ":" + std::to_string(o.Port);
}

// Each step runs only while why is empty, so a failure skips the rest. The settings' check has
// already read the key and tried the TLS files; they are loaded again here to be kept, the key in
// this run's copy of the settings.
std::string TFiasFrontEnd::TRunning::Prepare()
{
    const TFiasFrontEndOption& o = Settings.Section;
    const std::string& home = Settings.Home;
    std::string why = Joined(FiasSettingsProblems(o, home));
    if (why.empty() && !o.AuthKeyFile.empty())
        Settings.Link.AuthKey = ReadFiasAuthKey(PathInHome(home, o.AuthKeyFile), why);
    if (why.empty() && o.Tls) {
        const auto file = [&](const std::string& name) {
            return name.empty() ? name : PathInHome(home, name);
        };
        Tls = TFiasTls::Make(o.ServerMode(), {file(o.Certificate), file(o.PrivateKey), file(o.CaFile)}, why);
    }
    if (why.empty() && o.ServerMode()) {
        std::vector<std::string> ignored; // among the settings' problems already
        Clients = TClientFilter::Parse(FiasAllowedClients(o, ignored));
        Listener = ListenFias(Settings.ListenAddress, static_cast<uint16_t>(o.Port), why);
    }
    return why;
}

TFiasFrontEnd::TStart TFiasFrontEnd::Start()
{
    // Start on a running front end ends that run first, even if the new start then fails.
    Stop();
    why_.clear();
    const TFiasFrontEndOption& o = settings_.Section;
    if (!o.On())
        return TStart::Off;
    auto running = std::make_unique<TRunning>(settings_, log_);
    for (const std::string& warning : o.LoadWarnings)
        running->Note(warning, TLogLevel::Warning);
    why_ = running->Prepare();
    if (!why_.empty()) {
        running->Note("the FIAS front end is not started: " + why_, TLogLevel::Error);
        return TStart::Failed;
    }
    // Made once Prepare has succeeded and before any thread, since both loops and Stop use Workers
    // without a test.
    running->Workers = std::make_unique<TFiasWorkers>(desk_, log_);
    TRunning& r = *running;
    const std::string message = StartMessage();
    if (o.ServerMode()) {
        r.Note("listening on port " + std::to_string(o.Port) + " for the hotel system's FIAS link");
        r.Announce(message);
        r.Thread = std::thread([&r] { r.AcceptLoop(); });
    } else {
        // message is copied because the thread outlives this call; r stays valid because the move
        // to running_ below moves the pointer, not the object.
        r.Thread = std::thread([&r, message] { r.ClientLoop(message); });
    }
    running_ = std::move(running);
    return TStart::Started;
}

void TFiasFrontEnd::Stop()
{
    if (!running_)
        return;
    running_->Stop();
    running_.reset();
}

void StartFiasFrontEnd(TFiasFrontEnd& frontEnd, std::ostream& err)
{
    if (frontEnd.Start() == TFiasFrontEnd::TStart::Failed)
        err << "lockgate: FIAS key link not started: " << frontEnd.Why() << std::endl;
}
