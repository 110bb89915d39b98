#include "ServerRuntimeUnit.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>

#include "BaseDoorlockUnit.h"
#include "CodePageUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "HttpFrontEndUnit.h"
#include "KindUnit.h"
#include "ListenerUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "PasswordUnit.h"
#include "RecordImportUnit.h"
#include "SelfCheckUnit.h"
#include "ServiceNotifyUnit.h"
#include "SysOptionUnit.h"
#include "VexaV3DoorlockUnit.h"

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
    logFile_ = std::make_unique<TLogFile>(TLogFolder{Home});
    LogFile = logFile_.get();
    for (const std::string& warning : SysOption->LoadWarnings)
        LogFile->WriteLine(warning, TLogLevel::Warning);
    if (const std::string text = MissingPasswordText(SysOption->Password, iniFile); !text.empty()) {
        std::cerr << "lockgate: " << text << std::endl;
        LogFile->WriteError(text);
    }
    records_ = std::make_unique<TDoorlockRecordManager>(RecordStoreSettingsOf(Home));
    recordStoreProblem_ = OpenRecordStore(*records_);
    recordStoreDescription_ = DoorlockRecords->Description();
    adapter_ = std::make_unique<TVexaV3Doorlock>();
    adapter_->OpenPort();
    SelectDoorlockInterface(adapter_.get());
}

void TServerRuntime::ShutDown(TListener* listener)
{
    if (listener)
        listener->WaitForConnections();
    // Also after a start-up that failed half-way: whatever it made is
    // released, and no process-wide pointer is left to it.
    if (adapter_) {
        adapter_->ClosePort();
        if (DoorlockDevice == adapter_.get())
            DoorlockDevice = nullptr;
        adapter_.reset();
    }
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
    return set;
}

// A start-up problem on standard error, one line each, and in the log with
// an error's priority. Under systemd the log's entries reach the journal
// already, so standard error, which goes there too, is left out.
void ReportProblem(const std::string& text)
{
    const bool journal = std::getenv("JOURNAL_STREAM") && SysOption && SysOption->WriteLog;
    if (!journal)
        std::cerr << "lockgate: " << text << std::endl;
    if (LogFile)
        LogFile->WriteError(text);
}

// Every start-up step that went wrong, each with its fix; answers how many.
// The record store was opened by StartUp already, so its answer is used.
int ReportStartUpProblems(const TServerRuntime& runtime)
{
    TCheckScope scope;
    scope.AskEncoder = false;
    scope.RecordStore = false;
    scope.TcpPort = false;
    scope.RoomKeyFrontEnd = false;
    int problems = 0;
    for (const TCheckLine& line : CheckInstallation(runtime.Home, scope)) {
        if (!line.Ok) {
            ReportProblem(line.Text);
            ++problems;
        }
    }
    const TCheckLine store =
        RecordStoreCheckLine(runtime.Home, runtime.RecordStoreDescription(), runtime.RecordStoreProblem());
    if (!store.Ok) {
        ReportProblem(store.Text);
        ++problems;
    }
    return problems;
}

std::string PortTakenText(const EListenFailed& e, const std::string& home)
{
    return std::string(e.what()) + " TCP port " + std::to_string(e.Port) + " on " + e.Address +
           " ([SysOption] DoorlockPortNo in " + home + "/Option.ini): " + e.Detail +
           "; another lockgate or another program holds it: stop that one, or set DoorlockPortNo to a free port";
}

std::string ServiceStatus(uint16_t port, int problems)
{
    return "listening on port " + std::to_string(port) +
           (problems == 0 ? ", every start-up check passed"
                          : ", " + std::to_string(problems) + " start-up problem(s): see lockgate --check");
}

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
    const int problems = ReportStartUpProblems(runtime);
    TListener listener(memo, InterfaceKind, HandlerFactoryForKind(InterfaceKind));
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
    THttpFrontEnd roomKeys(home, HttpFrontEndContextOf(*SysOption, LogFile));
    StartRoomKeyFrontEnd(roomKeys, std::cout, std::cerr);
    // The listening socket takes connections from here on.
    notifier.Ready(ServiceStatus(listener.Port(), problems));

    int signal = 0;
    sigwait(&stop, &signal);
    notifier.Stopping("stopping: finishing the requests in progress");
    roomKeys.Stop();
    try {
        listener.StopListener();
    } catch (const ELockgateError& e) {
        // Threads still in a request; they are waited for before anything is released.
        std::cerr << e.what() << std::endl;
        LogFile->WriteLine(e.what());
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
        std::cerr << "lockgate: import of " << clientDbFile << " failed, nothing changed: " << e.what()
                  << std::endl;
        return 1;
    }
    return 0;
}
