#pragma once
// The home folder of one lockgate run in a test: a fresh temporary folder
// with Option.ini, Client.db, the simulator's link and card files, and the
// day's log file, which the tests read back entry by entry.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "E2eProcess.h"

namespace e2e {

struct LogEntry {
    std::string stamp; // "yyyy-mm-dd hh:nn:ss"
    std::string text;  // the caller's text; a multi-line entry keeps its CR LF
};

struct LogFileContents {
    std::vector<LogEntry> entries;
    // Bytes that do not form an entry: text before the first time stamp, or
    // a last line without its CR LF. Empty in a whole log.
    std::string stray;
};

// Splits the bytes of a log file into entries: a line opening with a time
// stamp and a blank starts an entry, any other line continues the one before.
LogFileContents ParseLog(const std::string& bytes);

class ServerHome {
public:
    ServerHome();  // creates the folder under the system's temporary folder
    ~ServerHome(); // removes it with everything in it
    ServerHome(const ServerHome&) = delete;
    ServerHome& operator=(const ServerHome&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // The day file the server writes its log to (today's when there is none yet).
    std::string LogPath() const;
    LogFileContents Log() const;
    std::vector<std::string> LogTexts() const;
    // Waits until pred holds for the log's entries; false at the deadline.
    // Woken by changes in the folder, not by polling.
    bool WaitForLog(const std::function<bool(const std::vector<LogEntry>&)>& pred,
                    Clock::duration timeout = 10s) const;
    // Waits until the log holds at least count entries whose text is text.
    bool WaitForLogCount(const std::string& text, std::size_t count, Clock::duration timeout = 10s) const;

private:
    std::filesystem::path dir_;
    int inotify_ = -1;
};

// Option.ini as [section] key=value lines, in the order given.
struct IniFile {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
    void Set(const std::string& section, const std::string& key, const std::string& value);
    void Write(const std::string& path) const;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Number of entries with exactly this text.
std::size_t CountEntries(const std::vector<LogEntry>& entries, const std::string& text);
// Index of the first entry at or after `from` with exactly this text, or npos.
std::size_t FindEntry(const std::vector<LogEntry>& entries, const std::string& text, std::size_t from = 0);

} // namespace e2e
