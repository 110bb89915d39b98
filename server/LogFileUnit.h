#pragma once
// The running account of the server: one file named after the day of
// start-up, "yyyy-mm-dd hh:nn:ss <text>\r\n" per entry, opened and closed for
// every entry under one process-wide lock. Texts are UTF-8; the file's bytes
// are in the system code page.
#include <string>

class TSysOption;

class TLogFile {
public:
    // options: whose WriteLog switch is honoured; null means the process-wide SysOption.
    explicit TLogFile(std::string fileName, const TSysOption* options = nullptr);
    // Never fails: an entry that cannot be written is dropped.
    void WriteLine(const std::string& text);

    std::string FileName;

private:
    const TSysOption* options_;
};

// "<folder>/yyyymmdd.LOG" for the local date of now.
std::string LogFileNameForToday(const std::string& folder);

// The process-wide instance; created and destroyed by start-up code only.
extern TLogFile* LogFile;

// One entry through the process-wide LogFile; nothing while there is none
// (before start-up has made it, or in a test that installs none).
void LogLine(const std::string& text);
