#include "LogFileUnit.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "CodePageUnit.h"
#include "FileIoUnit.h"
#include "SysOptionUnit.h"

namespace {

// The local time of one second as the entry stamp and the day's name.
struct TStamp {
    // -1 marks a stamp not yet filled, so a thread's first call with the present time converts.
    std::time_t Second = -1;
    char Text[24] = {};
    char Day[12] = {};
};

// The C library takes a process-wide lock for every local-time conversion;
// a thread converts each second once and keeps it.
const TStamp& StampOf(std::time_t when)
{
    // The reference returned is to this thread's own copy, and the next call with a different
    // second overwrites it, so callers copy the text out at once.
    thread_local TStamp cached;
    if (cached.Second != when) {
        std::tm tm{};
        localtime_r(&when, &tm);
        std::strftime(cached.Text, sizeof cached.Text, "%Y-%m-%d %H:%M:%S", &tm);
        std::strftime(cached.Day, sizeof cached.Day, "%Y%m%d", &tm);
        cached.Second = when;
    }
    return cached;
}

std::time_t SystemNow()
{
    return std::time(nullptr);
}

std::string DayFileName(const std::string& folder, std::time_t when)
{
    return folder + "/" + StampOf(when).Day + ".LOG";
}

// Deletes the day files of folder older than keepDays days, today's being
// the first: by the day in the name, which a copy or a touch does not change.
// A file that cannot be deleted stays; the log goes on.
void PruneDayFiles(const std::string& folder, std::time_t now, int32_t keepDays)
{
    std::tm day{};
    localtime_r(&now, &day);
    day.tm_mday -= keepDays - 1;
    day.tm_hour = 12; // clear of a change of summer time
    day.tm_isdst = -1;
    const std::time_t first = std::mktime(&day);
    const std::string oldestKept = StampOf(first).Day;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const bool dayFile =
            name.size() == 12 && name.compare(8, 4, ".LOG") == 0 && name.find_first_not_of("0123456789") == 8;
        if (dayFile && name.compare(0, 8, oldestKept) < 0)
            ::unlink(entry->path().c_str());
    }
}

int JournalPriority(TLogLevel level)
{
    switch (level) {
    case TLogLevel::Error:
        return LOG_ERR;
    case TLogLevel::Warning:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

class TJournalSink : public TLogSink {
public:
    void Write(TLogLevel level, const std::string& text) override
    {
        const std::string message = "MESSAGE=" + text;
        const std::string priority = "PRIORITY=" + std::to_string(JournalPriority(level));
        static const char identifier[] = "SYSLOG_IDENTIFIER=lockgate";
        // sizeof counts the closing NUL, hence the - 1; the journal takes fields by length.
        iovec fields[] = {
            {const_cast<char*>(message.data()), message.size()},
            {const_cast<char*>(priority.data()), priority.size()},
            {const_cast<char*>(identifier), sizeof identifier - 1},
        };
        // The journal being away is no reason to stop: the file has the entry.
        sd_journal_sendv(fields, 3);
    }
};

} // namespace

std::unique_ptr<TLogSink> JournalSinkFromEnvironment()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return nullptr;
    return std::make_unique<TJournalSink>();
}

TLogFile::TLogFile(std::string fileName, const TSysOption* options)
    : FileName(std::move(fileName)), writeLog_(!options || options->WriteLog),
      keepDays_(options ? options->LogKeepDays : 0), clock_(SystemNow)
{
}

TLogFile::TLogFile(TLogFolder folder, const TSysOption* options, TLogClock clock,
                   std::unique_ptr<TLogSink> sink)
    : FileName(DayFileName(folder.Path, clock ? clock() : SystemNow())), folder_(std::move(folder.Path)),
      writeLog_(!options || options->WriteLog), keepDays_(options ? options->LogKeepDays : 0),
      clock_(clock ? std::move(clock) : TLogClock(SystemNow)), sink_(std::move(sink))
{
}

TLogFile::~TLogFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string TLogFile::NameAt(std::time_t when) const
{
    return folder_.empty() ? FileName : DayFileName(folder_, when);
}

std::string TLogFile::CurrentFileName() const
{
    return NameAt(clock_());
}

// Called with the lock held, shared or exclusive.
bool TLogFile::Holds(const std::string& name) const
{
    // The cheap tests come first. A stat that fails, as after a deletion, counts as not held and
    // leads to a reopen.
    if (fd_ < 0 || name != openName_)
        return false;
    struct stat there;
    return ::stat(name.c_str(), &there) == 0 && there.st_dev == dev_ && there.st_ino == ino_;
}

// Called with the lock held exclusively.
void TLogFile::Reopen(const std::string& name)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat held;
    if (fd_ >= 0 && ::fstat(fd_, &held) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // openName_ may keep its old value here, but fd_ is -1, so Holds answers false and the next
    // entry tries to open again.
    if (fd_ < 0)
        return;
    dev_ = held.st_dev;
    ino_ = held.st_ino;
    openName_ = name;
}

void TLogFile::WriteLine(const std::string& text, TLogLevel level)
{
    if (!writeLog_.load())
        return;
    const std::time_t now = clock_();
    const std::string name = NameAt(now);
    const std::string entry = std::string(StampOf(now).Text) + " " + Utf8ToSystem(text) + "\r\n";
    bool written = false;
    {
        std::shared_lock<std::shared_mutex> shared(fileLock_);
        if (Holds(name)) {
            WriteAll(fd_, entry);
            written = true;
        }
    }
    bool prune = false;
    if (!written) {
        std::unique_lock<std::shared_mutex> exclusive(fileLock_);
        if (!Holds(name))
            Reopen(name);
        if (fd_ >= 0)
            WriteAll(fd_, entry);
        // Once a day (and at the first entry of a run), by one writer.
        prune = !folder_.empty() && name != prunedFor_;
        if (prune)
            prunedFor_ = name;
    }
    if (const int32_t keepDays = keepDays_.load(); prune && keepDays > 0)
        PruneDayFiles(folder_, now, keepDays);
    if (sink_)
        sink_->Write(level, text);
}

std::string LogFileNameForToday(const std::string& folder)
{
    return DayFileName(folder, SystemNow());
}
