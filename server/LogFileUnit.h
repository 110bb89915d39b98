#pragma once
// The running account of the server: "yyyy-mm-dd hh:nn:ss <text>\r\n" per
// entry, in the file of the day the entry is written ("<folder>/yyyymmdd.LOG")
// or, for a writer given one file name, in that file. Texts are UTF-8; the
// file's bytes are in the system code page.
//
// The file is kept open for appending between entries, so an entry costs one
// write and needs no new descriptor (it still gets written when the process
// has run out of them). Before each entry the name is looked up: once the file
// there is no longer the one held open (moved away, deleted, replaced) or the
// day has changed, the name is opened afresh. Each entry is one append of its
// whole bytes, so entries of different threads and processes never mix, and
// an entry is in the file when WriteLine returns.
//
// A folder writer whose settings keep LogKeepDays days deletes the older day
// files when it starts a day's file (at its first entry and after midnight).
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <sys/types.h>

class TSysOption;

// How an entry is to be taken; the file carries no mark of it, the journal
// its priority.
enum class TLogLevel { Info, Warning, Error };

// Seconds since the epoch; the stamp and the day's file name follow it.
using TLogClock = std::function<std::time_t()>;

// Another place every entry goes to, besides the file.
class TLogSink {
public:
    virtual ~TLogSink() = default;
    // text: the caller's UTF-8 text, without stamp or line end.
    virtual void Write(TLogLevel level, const std::string& text) = 0;
};

// The systemd journal when the process runs under systemd (JOURNAL_STREAM is
// set), otherwise null.
std::unique_ptr<TLogSink> JournalSinkFromEnvironment();

// A writer whose file is the day's file in a folder.
struct TLogFolder {
    std::string Path;
};

class TLogFile {
public:
    // One fixed file. options: whose WriteLog switch is taken (SetWriteLog
    // changes it later); null: every entry is written.
    explicit TLogFile(std::string fileName, const TSysOption* options = nullptr);
    // The day's file in folder, by clock (the system clock when empty); every
    // entry also goes to sink when there is one.
    TLogFile(TLogFolder folder, const TSysOption* options = nullptr, TLogClock clock = {},
             std::unique_ptr<TLogSink> sink = JournalSinkFromEnvironment());
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Never fails: an entry that cannot be written to the file is dropped.
    void WriteLine(const std::string& text) { WriteLine(text, TLogLevel::Info); }
    void WriteLine(const std::string& text, TLogLevel level);
    void WriteError(const std::string& text) { WriteLine(text, TLogLevel::Error); }

    // The file the next entry goes to.
    std::string CurrentFileName() const;

    // Entries are written (to the file and the journal) only while this is on.
    void SetWriteLog(bool on) { writeLog_.store(on); }
    bool WritesLog() const { return writeLog_.load(); }
    // How many days of files a folder writer keeps (0: every one).
    void SetLogKeepDays(int32_t days) { keepDays_.store(days); }

    // The fixed file, or for a folder writer the day's file when it was made.
    const std::string FileName;

private:
    std::string NameAt(std::time_t when) const;
    bool Holds(const std::string& name) const;
    void Reopen(const std::string& name);

    const std::string folder_; // empty for a fixed file
    std::atomic<bool> writeLog_;
    std::atomic<int32_t> keepDays_;
    TLogClock clock_;
    std::unique_ptr<TLogSink> sink_;

    // Shared while an entry is appended, exclusive while the file is swapped,
    // so a descriptor is never closed under a writer.
    mutable std::shared_mutex fileLock_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string openName_;
    // The day file for which the older ones were last pruned.
    std::string prunedFor_;
};

// "<folder>/yyyymmdd.LOG" for the local date of now.
std::string LogFileNameForToday(const std::string& folder);

// One entry through the given writer; nothing when there is none (a unit
// made without a log, in a test say).
inline void LogTo(TLogFile* log, const std::string& text, TLogLevel level = TLogLevel::Info)
{
    if (log)
        log->WriteLine(text, level);
}
// An entry that is a failure when failed holds, and an ordinary one otherwise.
inline void LogOutcomeTo(TLogFile* log, const std::string& text, bool failed)
{
    LogTo(log, text, failed ? TLogLevel::Error : TLogLevel::Info);
}
