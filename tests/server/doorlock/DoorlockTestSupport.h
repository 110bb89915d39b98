#pragma once
// What the door-lock tests share: a temporary folder of their own, fresh
// process-wide settings and log in it, the log read back entry by entry, and
// rows read straight from a database file.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DateTimeUnit.h"
#include "ProcessWide.h"
#include "ProcessWideUnit.h"
#include "TempDir.h"

class TOption;
class TSysOption;
class TLogFile;

using testsupport::TTempDir;

// Points Option, SysOption and LogFile at instances of its own while it lives
// and no other process-wide instance at all; when it goes, every one of them
// (DoorlockDevice and DoorlockRecords too) is put back as it was.
class DoorlockGlobals {
public:
    DoorlockGlobals();
    ~DoorlockGlobals();
    DoorlockGlobals(const DoorlockGlobals&) = delete;
    DoorlockGlobals& operator=(const DoorlockGlobals&) = delete;

    // The texts of the log entries so far, without their time stamps.
    std::vector<std::string> LogEntries() const;

    TTempDir folder{"doorlock-test"};
    std::unique_ptr<TOption> option;
    std::unique_ptr<TSysOption> sysOption;
    std::unique_ptr<TLogFile> logFile;

private:
    // Last, so that the instances are put back before the ones above go.
    testsupport::TProcessWideGuard guard_;
};

// The T_Room time of a room, straight from the file; nullopt when there is no
// row, and a null value reads as nullopt too.
std::optional<double> RoomTimeInFile(const std::string& dbPath, const std::string& roomNo);
int RoomRowCount(const std::string& dbPath);

struct IssueRow {
    std::string RegisterId, CardNo, RoomNo;
    int CardType = 0;
    double LastCheckInTime = 0, CheckInTime = 0, CheckOutTime = 0;
    int IsCopy = 0;
    std::string GuestName;
    double OpratingTime = 0;
};
std::vector<IssueRow> IssueRowsInFile(const std::string& dbPath);

TDateTime At(int year, int month, int day, int hour, int minute, int second = 0, int millisecond = 0);
