/*
 * Gives each test a temporary home folder, reads the log that the server writes there and writes
 * its ini file. Log finds the day file through LogPath and has ParseLog cut it into entries anew
 * on each call, so no parsed state can go stale. WaitForLog repeats that reading whenever the
 * folder's inotify watch reports a change, until its predicate holds or time runs out.
 * CountEntries and FindEntry compare whole texts, not parts of them.
 */
#include "ServerHome.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace {

bool OpensWithStamp(const std::string& line)
{
    // "yyyy-mm-dd hh:nn:ss " : digits everywhere but at the separators.
    static const std::string shape = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The cast matters because isdigit is undefined for negative values, which bytes of
        // non-ASCII text can be where char is signed.
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i])
            return false;
    }
    return true;
}

} // namespace

LogFileContents ParseLog(const std::string& bytes)
{
    LogFileContents log;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", pos);
        // A last line without its line end may still be in the middle of being written, so it goes
        // to stray and never shows as an entry with half its text.
        if (end == std::string::npos) {
            log.stray += bytes.substr(pos);
            break;
        }
        const std::string line = bytes.substr(pos, end - pos);
        pos = end + 2;
        // The stamp takes 19 characters and a space follows, so the text begins at 20.
        // OpensWithStamp has made sure that the line is at least that long; a line of exactly 20
        // gives an empty text.
        if (OpensWithStamp(line))
            log.entries.push_back({line.substr(0, 19), line.substr(20)});
        else if (!log.entries.empty())
            log.entries.back().text += "\r\n" + line;
        else
            log.stray += line + "\r\n";
    }
    return log;
}

ServerHome::ServerHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lockgate-e2e-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    dir_ = pattern;
    // The watch is set up before the constructor returns, so no change made by a server started
    // later is missed. Non-blocking mode is what lets WaitForLog empty the queue without hanging.
    // If inotify is not to be had, the waits fall back to looking at intervals.
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ >= 0)
        inotify_add_watch(inotify_, dir_.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
}

ServerHome::~ServerHome()
{
    if (inotify_ >= 0)
        close(inotify_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string ServerHome::LogPath() const
{
    // The server names its day file in its own zone, which a test may set
    // apart from ours: the file it writes is the newest day file there (the
    // later day when two were written within the same clock tick).
    std::optional<std::filesystem::path> newest;
    std::filesystem::file_time_type newestTime{};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        if (entry.path().extension() != ".LOG")
            continue;
        const auto written = std::filesystem::last_write_time(entry.path(), ec);
        // On equal times the greater path wins, which is the later day because the names begin
        // with year, month and day.
        if (!newest || written > newestTime || (written == newestTime && entry.path() > *newest)) {
            newest = entry.path();
            newestTime = written;
        }
    }
    if (newest)
        return newest->string();
    // With no day file yet, this names today's file in our zone. It need not exist: Log then reads
    // nothing and answers no entries.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d.LOG", &local);
    return Path(name);
}

LogFileContents ServerHome::Log() const
{
    std::ifstream in(LogPath(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return ParseLog(bytes.str());
}

std::vector<std::string> ServerHome::LogTexts() const
{
    std::vector<std::string> texts;
    for (const auto& entry : Log().entries)
        texts.push_back(entry.text);
    return texts;
}

bool ServerHome::WaitForLog(const std::function<bool(const std::vector<LogEntry>&)>& pred,
                            Clock::duration timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The predicate gets all entries from the start of the day file on each round, so it must
        // bear being called many times. It is asked before the deadline is checked, so what is
        // already logged succeeds even with a timeout of zero.
        if (pred(Log().entries))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        // Every entry is an open-append-close of a file in this folder, so
        // each one wakes us; the 100 ms cap only guards against a missed event.
        pollfd p{inotify_, POLLIN, 0};
        // An entry written between the reading above and this poll has left its event in the
        // queue, so poll returns at once. With no inotify descriptor poll watches nothing and
        // simply sleeps.
        poll(&p, inotify_ >= 0 ? 1 : 0, static_cast<int>(std::min<long>(left.count(), 100)));
        char events[4096];
        // The queue is emptied before the log is read again; events left in it would make each
        // following poll return at once and the loop spin.
        while (inotify_ >= 0 && read(inotify_, events, sizeof events) > 0) {
        }
    }
}

bool ServerHome::WaitForLogCount(const std::string& text, std::size_t count, Clock::duration timeout) const
{
    // Counts over the whole log, not from the time of the call: to wait for a second equal entry,
    // pass 2.
    return WaitForLog([&](const auto& entries) { return CountEntries(entries, text) >= count; }, timeout);
}

void IniFile::Set(const std::string& section, const std::string& key, const std::string& value)
{
    // Sections and keys keep the order in which they were first set, and a new value replaces the
    // old one in place. Names are compared exactly, including case.
    for (auto& [name, keys] : sections) {
        if (name != section)
            continue;
        for (auto& [k, v] : keys)
            if (k == key) {
                v = value;
                return;
            }
        keys.emplace_back(key, value);
        return;
    }
    sections.push_back({section, {{key, value}}});
}

void IniFile::Write(const std::string& path) const
{
    std::string text;
    for (const auto& [name, keys] : sections) {
        text += "[" + name + "]\r\n";
        // Values are written as they are, without quoting, so a line break inside one would start
        // a new line of the file.
        for (const auto& [k, v] : keys)
            text += k + "=" + v + "\r\n";
    }
    WriteFile(path, text);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Unlike Log, which takes a missing file as an empty one, this throws, so a test does not
    // mistake an absent file for an empty one.
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::size_t CountEntries(const std::vector<LogEntry>& entries, const std::string& text)
{
    std::size_t n = 0;
    for (const auto& e : entries)
        n += e.text == text ? 1 : 0;
    return n;
}

std::size_t FindEntry(const std::vector<LogEntry>& entries, const std::string& text, std::size_t from)
{
    // To find the next equal entry, pass the last index plus one; a start at or past the end finds
    // nothing.
    for (std::size_t i = from; i < entries.size(); ++i)
        if (entries[i].text == text)
            return i;
    return std::string::npos;
}

} // namespace e2e
