#include "ServerRuntimeUnit.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <set>

#include "BaseDoorlockUnit.h"
#include "BaseHandUnit.h"
#include "BaseMemberUnit.h"
#include "BasePoliceUnit.h"
#include "CardIssuerUnit.h"
#include "CardJournalUnit.h"
#include "CodePageUnit.h"
#include "ConsoleOptionUnit.h"
#include "ConsoleUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "FiasServiceUnit.h"
#include "FrontEndWatchUnit.h"
#include "HttpFrontEndOptionUnit.h"
#include "HttpFrontEndUnit.h"
#include "ListenerUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "MutexUnit.h"
#include "OptionUnit.h"
#include "PasswordUnit.h"
#include "ProcessWideUnit.h"
#include "RecordImportUnit.h"
#include "SelfCheckUnit.h"
#include "ServiceNotifyUnit.h"
#include "SettingKeyUnit.h"
#include "SysOptionUnit.h"
#include "VexaV3DoorlockUnit.h"
#include "lockgate_version.h"

namespace {

// The record store needs no per-thread set-up on this platform; the step
// stays so that the start-up reads in its designed order.
void JoinApartment() {}
void LeaveApartment() {}

TRecordStoreSettings RecordStoreSettingsOf(const std::string& home)
{
    return ReadRecordStoreSettings(home + "/Option.ini", home + "/Client.db");
}

// Installs store as DoorlockRecords and opens it; answers why the store does
// not answer, empty when it does.
std::string OpenRecordStore(TDoorlockRecordManager& store)
{
    JoinApartment();
    DoorlockRecords = &store;
    std::string reason;
    try {
        DoorlockRecords->Open();
    } catch (const std::exception& e) {
        // The store masks the connection string's secrets in its reasons.
        reason = e.what();
        LogFile->WriteLine(reason);
    }
    LogFile->WriteLine(RecordStoreStatus(*DoorlockRecords, reason));
    return reason;
}

// Releases what owned holds, and the process-wide pointer to it with it.
template <typename T> void Uninstall(T*& processWide, std::unique_ptr<T>& owned)
{
    if (owned && processWide == owned.get())
        processWide = nullptr;
    owned.reset();
}

} // namespace

TServerRuntime::TServerRuntime(std::string home) : Home(std::move(home)) {}

TServerRuntime::~TServerRuntime()
{
    ShutDown();
}

void TServerRuntime::StartUp()
{
    InitCodePage();
    const std::string iniFile = Home + "/Option.ini";
    option_ = std::make_unique<TOption>(iniFile);
    Option = option_.get();
    Option->LoadFromFile();
    sysOption_ = std::make_unique<TSysOption>(iniFile);
    SysOption = sysOption_.get();
    SetInitialPasswordHome(Home);
    SysOption->LoadFromFile();
    // WriteLog is taken from the settings just read (a reload sets it again).
    logFile_ = std::make_unique<TLogFile>(TLogFolder{Home}, sysOption_.get());
    LogFile = logFile_.get();
    for (const std::string& warning : SysOption->LoadWarnings)
        LogFile->WriteLine(warning, TLogLevel::Warning);
    records_ = std::make_unique<TDoorlockRecordManager>(RecordStoreSettingsOf(Home), LogFile);
    recordStoreProblem_ = OpenRecordStore(*records_);
    recordStoreDescription_ = DoorlockRecords->Description();
    TConsoleOption console(iniFile);
    console.LoadFromFile();
    journal_ =
        std::make_unique<TCardJournal>(static_cast<std::size_t>(std::clamp(console.Recent, 10, 100000)));
    journal_->Declare(Option->PortName, Option->PortName);
    THttpFrontEndOption encoders(iniFile);
    encoders.LoadFromFile();
    for (const TEncoderOption& encoder : encoders.Encoders)
        journal_->Declare(encoder.Id, encoder.Settings.PortName);
    issuer_ = std::make_unique<TCardIssuer>(TCardRules::From(*SysOption), records_.get(), LogFile,
                                            SystemClock(), journal_.get());
    TAdapterContext adapter;
    adapter.Encoder = {Option->PinCode, Option->PortName, Option->Sector};
    adapter.EncoderWait = issuer_->Rules().EncoderWait;
    adapter.Log = LogFile;
    adapter_ = std::make_unique<TVexaV3Doorlock>(std::move(adapter));
    adapter_->OpenPort();
    SelectDoorlockInterface(adapter_.get());
    doorlockContext_ = std::make_unique<TDoorlockContext>(
        TDoorlockContext{*issuer_, adapter_.get(), &KeepConnection, LogFile, Option->PortName});
    kindContext_ = TKindContext{doorlockContext_.get(), HandDevice, MemberDevice, PoliceDevice, LogFile};
}

THandlerFactory TServerRuntime::HandlerFactory() const
{
    return HandlerFactoryForKind(InterfaceKind, kindContext_);
}

std::string TServerRuntime::StoreProblemNow()
{
    return records_ ? records_->Ping() : std::string("there is no record store");
}

void TServerRuntime::StopWaiting()
{
    if (adapter_)
        adapter_->StopWaiting();
}

namespace {

// What a reload found changed in one setting: "Key old → new".
struct TChange {
    std::string Key, Was, Now;
};

// The keys whose values differ between before and after, by the settings
// table, so that a key added to it is compared as well. A secret's value
// is not shown, and so never compared.
std::vector<TChange> ChangedKeys(const TSysOption& before, const TSysOption& after)
{
    const TIniFile ini(after.FileName);
    const auto was = ReportSettings(before, SysOptionKeys(), ini);
    const auto now = ReportSettings(after, SysOptionKeys(), ini);
    std::vector<TChange> changes;
    for (std::size_t i = 0; i < was.size() && i < now.size(); ++i)
        if (was[i].Value != now[i].Value)
            changes.push_back({was[i].Name, was[i].Value, now[i].Value});
    return changes;
}

} // namespace

std::vector<std::string> TServerRuntime::Reload(TListener* listener)
{
    if (!sysOption_ || !issuer_)
        return {};
    TSysOption fresh(sysOption_->FileName);
    fresh.LoadFromFile();
    // Compared with what was read last, so that a change is said once.
    const TSysOption before = lastRead_ ? *lastRead_ : *sysOption_;
    lastRead_ = std::make_unique<TSysOption>(fresh);
    // What the requests read while they are served is changed through the
    // objects that own it, each under its own lock or atomically.
    static const std::set<std::string> live = {"WriteLog",
                                               "LogKeepDays",
                                               "DelayMinutes",
                                               "DelayMinutes2",
                                               "UseNativeDoorlockDb",
                                               "SaveDoorlockRecord",
                                               "EncoderWaitSeconds",
                                               "AllowedClients",
                                               "MaxConnections",
                                               "MaxConnectionsPerClient"};
    std::vector<std::string> lines;
    for (const TChange& change : ChangedKeys(before, fresh))
        lines.push_back(change.Key + " " + change.Was + " -> " + change.Now +
                        (live.count(change.Key) ? ": applied" : ": needs a restart of lockgate"));
    logFile_->SetWriteLog(fresh.WriteLog);
    logFile_->SetLogKeepDays(fresh.LogKeepDays);
    issuer_->SetRules(TCardRules::From(fresh));
    adapter_->SetEncoderWait(issuer_->Rules().EncoderWait);
    if (listener)
        listener->ApplyOptions(ListenerConfigForKind(InterfaceKind, fresh, KeepConnection).Options);
    for (const std::string& warning : fresh.LoadWarnings)
        lines.push_back(warning);
    const std::string summary =
        "Option.ini read again (SIGHUP): " +
        (lines.empty() ? std::string("nothing changed") : std::to_string(lines.size()) + " change(s)");
    logFile_->WriteLine(summary);
    for (const std::string& line : lines)
        logFile_->WriteLine("  " + line);
    return lines;
}

void TServerRuntime::ShutDown(TListener* listener)
{
    if (listener)
        listener->WaitForConnections();
    // Also after a start-up that failed half-way: whatever it made is
    // released, and no process-wide pointer is left to it.
    kindContext_ = TKindContext{};
    doorlockContext_.reset();
    if (adapter_) {
        adapter_->ClosePort();
        if (DoorlockDevice == adapter_.get())
            DoorlockDevice = nullptr;
        adapter_.reset();
    }
    issuer_.reset();
    journal_.reset();
    if (records_) {
        Uninstall(DoorlockRecords, records_);
        LeaveApartment();
    }
    Uninstall(LogFile, logFile_);
    Uninstall(SysOption, sysOption_);
    Uninstall(Option, option_);
}

void TStreamMemo::Append(const std::string& line)
{
    out_ << line << std::endl;
}

namespace {

// Blocked in every thread (they all inherit the mask) and taken by sigwait
// on the main thread, so the shut-down runs as ordinary code.
sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A hang-up reads the settings again; its default action would end the
    // service for good, and systemd would take that for a clean end.
    sigaddset(&set, SIGHUP);
    return set;
}

// A start-up problem on standard error, one line each, and in the log with
// an error's priority. Under systemd the log's entries reach the journal
// already, so standard error, which goes there too, is left out.
void ReportProblem(const std::string& text, TLogLevel level = TLogLevel::Error)
{
    const bool journal = std::getenv("JOURNAL_STREAM") && SysOption && SysOption->WriteLog;
    if (!journal)
        std::cerr << "lockgate: " << text << std::endl;
    if (LogFile)
        LogFile->WriteLine(text, level);
}

// Every start-up step that goes wrong now, each with its fix. The store's
// answer is the one given: at start, the one StartUp had.
std::vector<std::string> ProblemsNow(const TServerRuntime& runtime, const std::string& storeProblem,
                                     std::vector<std::string>* warnings = nullptr)
{
    TCheckScope scope;
    scope.AskEncoder = false;
    scope.RecordStore = false;
    scope.TcpPort = false;
    scope.RoomKeyFrontEnd = false;
    std::vector<std::string> problems;
    for (const TCheckLine& line : CheckInstallation(runtime.Home, scope)) {
        if (line.Warning && warnings)
            warnings->push_back(line.Text);
        if (!line.Ok)
            problems.push_back(line.Text);
    }
    const TCheckLine store =
        RecordStoreCheckLine(runtime.Home, runtime.RecordStoreDescription(), storeProblem);
    if (!store.Ok)
        problems.push_back(store.Text);
    return problems;
}

std::string PortTakenText(const EListenFailed& e, const std::string& home)
{
    return std::string(e.what()) + " TCP port " + std::to_string(e.Port) + " on " + e.Address +
           " ([SysOption] DoorlockPortNo in " + home + "/Option.ini): " + e.Detail +
           "; another lockgate or another program holds it: stop that one, or set DoorlockPortNo to a free "
           "port";
}

std::string ServiceStatus(uint16_t port, std::size_t problems)
{
    return "listening on port " + std::to_string(port) +
           (problems == 0 ? ", every start-up check passed"
                          : ", " + std::to_string(problems) + " start-up problem(s): see lockgate --check");
}

// How often the service looks again at the problems it started with, so
// that its status follows them as they are mended.
constexpr auto ProblemsRecheck = std::chrono::seconds(30);

// The problems as they stand now; a problem that went away is said in the log.
std::vector<std::string> RecheckProblems(TServerRuntime& runtime, const std::vector<std::string>& before)
{
    std::vector<std::string> now = ProblemsNow(runtime, runtime.StoreProblemNow());
    for (const std::string& problem : before)
        if (std::find(now.begin(), now.end(), problem) == now.end())
            LogFile->WriteLine("Start-up problem mended: " + problem);
    return now;
}

} // namespace

std::vector<std::string> StartUpProblems(const TServerRuntime& runtime, std::vector<std::string>* warnings)
{
    return ProblemsNow(runtime, runtime.RecordStoreProblem(), warnings);
}

void ReportStartUpProblem(const std::string& text, bool warning)
{
    ReportProblem(text, warning ? TLogLevel::Warning : TLogLevel::Error);
}

TConsoleContext ConsoleContextOf(const TServerRuntime& runtime, const TFrontEndWatch& frontEnds,
                                 std::function<std::vector<std::string>()> problems)
{
    TConsoleContext context;
    context.Home = runtime.Home;
    context.ListenAddress = SysOption->ListenAddress;
    context.Journal = &runtime.Journal();
    context.Store = runtime.Store();
    context.Log = LogFile;
    context.Version = LOCKGATE_VERSION;
    context.FrontEnds = [&frontEnds] { return frontEnds.Now(); };
    context.Problems = std::move(problems);
    return context;
}

namespace {

// The start-up problems as the main thread last found them, for the console's threads.
class TProblemBoard {
public:
    void Set(const std::vector<std::string>& problems)
    {
        TMutexLock lock(mutex_);
        problems_ = problems;
    }
    std::vector<std::string> Get() const
    {
        TMutexLock lock(mutex_);
        return problems_;
    }

private:
    mutable TMutex mutex_;
    std::vector<std::string> problems_ GUARDED_BY(mutex_);
};

} // namespace

int RunHeadless(const std::string& home)
{
    sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    TStreamMemo memo(std::cout);
    TServiceNotifier notifier;
    TServerRuntime runtime(home);
    runtime.StartUp();
    std::vector<std::string> warnings;
    std::vector<std::string> problems = StartUpProblems(runtime, &warnings);
    for (const std::string& warning : warnings)
        ReportProblem(warning, TLogLevel::Warning);
    for (const std::string& problem : problems)
        ReportProblem(problem);
    TListener listener(memo, ListenerConfigForKind(InterfaceKind, *SysOption, KeepConnection),
                       runtime.HandlerFactory(), *LogFile);
    try {
        listener.StartListener();
    } catch (const EListenFailed& e) {
        ReportProblem(PortTakenText(e, home));
        notifier.Status("cannot listen: " + e.Detail);
        runtime.ShutDown(&listener);
        return 1;
    } catch (const ELockgateError& e) {
        ReportProblem(std::string(e.what()) + ": fix [SysOption] ListenAddress in " + home + "/Option.ini");
        notifier.Status(std::string("cannot listen: ") + e.what());
        runtime.ShutDown(&listener);
        return 1;
    }
    std::cout << "lockgate: listening on port " << listener.Port() << std::endl;
    THttpFrontEnd roomKeys(home, HttpFrontEndContextOf(*SysOption, runtime.Issuer()));
    StartRoomKeyFrontEnd(roomKeys, std::cout, std::cerr);
    TFiasService fias(home, SysOption->ListenAddress, runtime.Issuer());
    fias.Start(std::cout, std::cerr);
    TProblemBoard board;
    board.Set(problems);
    TFrontEndWatch watch(home, &roomKeys, &fias);
    watch.SetListener(&listener);
    TConsole console(ConsoleContextOf(runtime, watch, [&board] { return board.Get(); }));
    StartConsole(console, std::cout, std::cerr);
    // The listening socket takes connections from here on.
    // A request in its handler for this long is stuck: every card operation,
    // with its waits for the room, the encoder and the store, ends long before.
    constexpr auto stuckAfter = std::chrono::seconds(120);
    notifier.Ready(ServiceStatus(listener.Port(), problems.size()),
                   [&listener, stuckAfter] { return listener.Responsive(stuckAfter); });

    for (;;) {
        const timespec recheck{static_cast<time_t>(ProblemsRecheck.count()), 0};
        const int signal = sigtimedwait(&stop, nullptr, &recheck);
        if (signal < 0) {
            if (problems.empty())
                continue;
            const std::size_t before = problems.size();
            problems = RecheckProblems(runtime, problems);
            board.Set(problems);
            if (problems.size() != before)
                notifier.Status(ServiceStatus(listener.Port(), problems.size()));
            continue;
        }
        if (signal != SIGHUP)
            break;
        notifier.Reloading();
        runtime.Reload(&listener);
        fias.Reload();
        problems = RecheckProblems(runtime, problems);
        board.Set(problems);
        notifier.Ready(ServiceStatus(listener.Port(), problems.size()));
    }
    notifier.Stopping("stopping: finishing the requests in progress");
    // The requests that wait for the encoder get their failure answer now;
    // the card in progress ends by itself or by its own time-out.
    runtime.StopWaiting();
    // The console watches the front ends: it goes first.
    console.Stop();
    // Its cards in progress answer on the link before it ends.
    fias.Stop();
    roomKeys.Stop();
    try {
        listener.StopListener();
    } catch (const ELockgateError&) {
        // A request still in progress after the listener's wait: it is
        // waited for before anything it uses is released, and the stop
        // then succeeds all the same.
        LogFile->WriteLine(
            "A request was still in progress when the listener stopped; lockgate waits for it");
    }
    runtime.ShutDown(&listener);
    return 0;
}

std::string RecordStoreStatus(TDoorlockRecordManager& store, const std::string& reason)
{
    return "发卡记录库: " + store.Description() + (reason.empty() ? "，连接正常" : "，无法连接: " + reason);
}

int CreateDatabaseIn(const std::string& home)
{
    InitCodePage();
    TDoorlockRecordManager store(RecordStoreSettingsOf(home));
    try {
        const auto state = store.CreateSchema();
        std::cout << "lockgate: " << store.Description()
                  << (state.Created ? ": created the record store, schema version "
                                    : ": the record store exists already, schema version ")
                  << state.Version << (state.Created ? "" : "; nothing changed") << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "lockgate: " << store.Description() << ": " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

int ImportRecordsIn(const std::string& home, const std::string& clientDbFile)
{
    InitCodePage();
    TDoorlockRecordManager store(RecordStoreSettingsOf(home));
    try {
        const TImportCounts counts = ImportRecords(store, clientDbFile);
        std::cout << "lockgate: imported " << clientDbFile << " into " << store.Description() << "\n"
                  << "rooms: " << counts.RoomsAdded << " added, " << counts.RoomsUpdated << " updated, "
                  << counts.RoomsSkipped << " skipped\n"
                  << "issue records: " << counts.RecordsAdded << " added, " << counts.RecordsSkipped
                  << " skipped" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "lockgate: import of " << clientDbFile
                  << " failed, nothing changed: " << MaskStoreSecrets(store.Settings, e.what()) << std::endl;
        return 1;
    }
    return 0;
}
