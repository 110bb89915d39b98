#include "ServerRuntimeUnit.h"

#include <csignal>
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

void OpenRecordStore(const std::string& home)
{
    JoinApartment();
    DoorlockRecords = new TDoorlockRecordManager(RecordStoreSettingsOf(home));
    std::string reason;
    try {
        DoorlockRecords->Open();
    } catch (const std::exception& e) {
        reason = e.what();
        LogFile->WriteLine(reason);
    }
    LogFile->WriteLine(RecordStoreStatus(*DoorlockRecords, reason));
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
    Option = new TOption(iniFile);
    Option->LoadFromFile();
    SysOption = new TSysOption(iniFile);
    SetInitialPasswordHome(Home);
    SysOption->LoadFromFile();
    LogFile = new TLogFile(TLogFolder{Home});
    if (const std::string text = MissingPasswordText(SysOption->Password, iniFile); !text.empty()) {
        std::cerr << "lockgate: " << text << std::endl;
        LogFile->WriteError(text);
    }
    OpenRecordStore(Home);
    adapter_ = std::make_unique<TVexaV3Doorlock>();
    adapter_->OpenPort();
    SelectDoorlockInterface(adapter_.get());
    started_ = true;
}

void TServerRuntime::ShutDown(TListener* listener)
{
    if (listener)
        listener->WaitForConnections();
    if (!started_)
        return;
    started_ = false;
    if (adapter_) {
        adapter_->ClosePort();
        if (DoorlockDevice == adapter_.get())
            DoorlockDevice = nullptr;
        adapter_.reset();
    }
    delete DoorlockRecords;
    DoorlockRecords = nullptr;
    LeaveApartment();
    delete LogFile;
    LogFile = nullptr;
    delete SysOption;
    SysOption = nullptr;
    delete Option;
    Option = nullptr;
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

} // namespace

int RunHeadless(const std::string& home)
{
    sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    TStreamMemo memo(std::cout);
    TServerRuntime runtime(home);
    runtime.StartUp();
    TListener listener(memo, InterfaceKind, HandlerFactoryForKind(InterfaceKind));
    try {
        listener.StartListener();
    } catch (const ELockgateError& e) {
        std::cerr << e.what() << std::endl;
        runtime.ShutDown(&listener);
        return 1;
    }
    std::cout << "lockgate: listening on port " << listener.Port() << std::endl;
    THttpFrontEnd roomKeys(home);
    StartRoomKeyFrontEnd(roomKeys, std::cout, std::cerr);

    int signal = 0;
    sigwait(&stop, &signal);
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
