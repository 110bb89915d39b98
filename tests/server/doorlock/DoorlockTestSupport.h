#pragma once
// What the door-lock tests share: a temporary folder of their own, fresh
// process-wide settings and log in it, the log read back entry by entry, and
// rows read straight from a database file.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DateTimeUnit.h"

class TOption;
class TSysOption;
class TLogFile;

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points Option, SysOption and LogFile at instances of its own while it lives.
class DoorlockGlobals {
public:
    DoorlockGlobals();
    ~DoorlockGlobals();
    DoorlockGlobals(const DoorlockGlobals&) = delete;
    DoorlockGlobals& operator=(const DoorlockGlobals&) = delete;

    // The texts of the log entries so far, without their time stamps.
    std::vector<std::string> LogEntries() const;

    TempFolder folder;
    std::unique_ptr<TOption> option;
    std::unique_ptr<TSysOption> sysOption;
    std::unique_ptr<TLogFile> logFile;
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
