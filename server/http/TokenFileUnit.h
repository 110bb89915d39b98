#pragma once
// The secrets of a front end kept in files of their own beside Option.ini
// (the hotel system's bearer token, the TLS private key): such a file must be
// readable by its owner alone, and the token file is read again whenever it
// changes, so that a rotated token applies at once and a withdrawn one stops.
#include <functional>
#include <mutex>
#include <string>

#include <sys/stat.h>

enum class TLogLevel;

// Why the file at path may not hold a secret: group or others may read or
// write it. The text names the file (as `what`, e.g. "the token file") and
// the chmod that mends it; empty when only its owner has access, or when it
// cannot be looked at (the reader says why then).
std::string SecretFileProblem(const std::string& path, const std::string& what);

// The bearer token in force. Safe to share between threads.
class TTokenFile {
public:
    using TLog = std::function<void(TLogLevel, const std::string&)>;
    // log: where the changes of the file are told, each once.
    TTokenFile(std::string path, TLog log);

    // Reads the file now; answers why it holds no usable token (missing,
    // unreadable, empty, readable by others), empty when it does.
    std::string Load();
    // Whether given is the token the file holds now, compared in constant
    // time. A file that has changed since the last look is read again first;
    // while it is missing, empty or readable by others, nothing is accepted.
    bool Accepts(const std::string& given);

    const std::string& Path() const { return path_; }

private:
    void Refresh(const struct stat* now);

    const std::string path_;
    const TLog log_;
    std::mutex mutex_;
    bool looked_ = false;
    bool existed_ = false;
    struct stat seen_ {};
    std::string token_;   // empty: every request is refused
    std::string problem_; // why there is no token, as last told
};

// Same length and same bytes, compared in constant time.
bool SameSecret(const std::string& given, const std::string& expected);
