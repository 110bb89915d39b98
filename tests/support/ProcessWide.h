#pragma once
// The process-wide instances of the server (Option, SysOption, LogFile,
// DoorlockDevice, DoorlockRecords and the kinds' devices) installed for one
// test: the guard remembers what was installed when it was made, installs
// what the test gives it, and puts every one of them back when it goes, so
// that no test leaves an instance behind for the next one to use.
#include <cstdint>

class TOption;
class TSysOption;
class TLogFile;
class TBaseDoorlock;
class TDoorlockRecordManager;
class TBaseHand;
class TBaseMember;
class TBasePolice;

namespace testsupport {

class TProcessWideGuard {
public:
    TProcessWideGuard();
    ~TProcessWideGuard();
    TProcessWideGuard(const TProcessWideGuard&) = delete;
    TProcessWideGuard& operator=(const TProcessWideGuard&) = delete;

    // Each installs its instance (null: none) until the guard goes.
    TProcessWideGuard& Install(TOption* option);
    TProcessWideGuard& Install(TSysOption* sysOption);
    TProcessWideGuard& Install(TLogFile* logFile);
    TProcessWideGuard& Install(TBaseDoorlock* device);
    TProcessWideGuard& Install(TDoorlockRecordManager* records);
    TProcessWideGuard& Install(TBaseHand* device);
    TProcessWideGuard& Install(TBaseMember* device);
    TProcessWideGuard& Install(TBasePolice* device);
    // Installs no instance of any of them.
    TProcessWideGuard& InstallNone();

private:
    TOption* option_;
    TSysOption* sysOption_;
    TLogFile* logFile_;
    TBaseDoorlock* doorlockDevice_;
    TDoorlockRecordManager* doorlockRecords_;
    TBaseHand* handDevice_;
    TBaseMember* memberDevice_;
    TBasePolice* policeDevice_;
    int32_t interfaceKind_;
    bool keepConnection_;
};

} // namespace testsupport
