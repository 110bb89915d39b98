#include "LogFileUnit.h"

#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "CodePageUnit.h"
#include "FileIoUnit.h"
#include "SysOptionUnit.h"

TLogFile* LogFile = nullptr;

namespace {

// An entry holds the lock only for an open, a write and a close, so a writer
// that finds it taken waits a moment before it sleeps: putting many
// connection threads to sleep and waking them one by one costs more than the
// entries themselves.
class TLogLock {
public:
    void lock()
    {
        for (int i = 0; i < 2000; ++i) {
            if (mutex_.try_lock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// One lock for every writer of the process, whatever TLogFile it goes through,
// so that two instances on the same file cannot interleave either.
TLogLock LogLock;

std::string TimeStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

} // namespace

TLogFile::TLogFile(std::string fileName, const TSysOption* options)
    : FileName(std::move(fileName)), options_(options)
{
}

void TLogFile::WriteLine(const std::string& text)
{
    const TSysOption* options = options_ ? options_ : SysOption;
    if (options && !options->WriteLog)
        return;
    std::string bytes = Utf8ToSystem(text);
    std::lock_guard<TLogLock> guard(LogLock);
    int fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    WriteAll(fd, TimeStamp() + " " + bytes + "\r\n");
    ::close(fd);
}

std::string LogFileNameForToday(const std::string& folder)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[16];
    std::strftime(name, sizeof name, "%Y%m%d", &tm);
    return folder + "/" + name + ".LOG";
}

void LogLine(const std::string& text)
{
    if (LogFile)
        LogFile->WriteLine(text);
}
