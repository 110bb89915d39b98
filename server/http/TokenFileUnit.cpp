/*
 * Keeps a secret in step with the file it is read from, by comparing the file's stat data on each
 * check and reading again on a difference. Any reason not to use the file leaves the token empty,
 * and an empty token refuses every request. Load and Accepts both go through Refresh under the
 * mutex, which guards the token, the last stat data and the last problem.
 */
#include "TokenFileUnit.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FileIoUnit.h"
#include "LogFileUnit.h"
#include "PlainTextUnit.h"

namespace {

bool SameFile(const struct stat& a, const struct stat& b)
{
    // Access time is left out, as reading the file may change it. A file renamed into place shows
    // by its inode, a chmod by its mode.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

namespace {

// Why the file holds no usable token, or empty with the token in token.
std::string ReadToken(const std::string& path, bool exists, std::string& token)
{
    token.clear();
    if (!exists)
        return "the token file " + path + " is missing";
    // Checked before the content is read, so a token in a file open to others is not taken up.
    if (std::string problem = SecretFileProblem(path, "the token file"); !problem.empty())
        return problem;
    std::string bytes;
    if (!ReadWholeFile(path, bytes))
        return "the token file " + path + " cannot be read (" + std::strerror(errno) + ")";
    token = TrimmedLine(bytes);
    return token.empty() ? "the token file " + path + " is empty" : std::string();
}

} // namespace

std::string SecretFileProblem(const std::string& path, const std::string& what)
{
    struct stat info {};
    // Mode 0640 masked with 077 leaves 040 and is reported; 0600 and 0400 leave 0 and pass.
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 077) == 0)
        return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return what + " " + path + " may be read by its group or by others (mode " + mode + "): chmod 600 " +
           path;
}

bool SameSecret(const std::string& given, const std::string& expected)
{
    // The lengths are compared first because CRYPTO_memcmp reads that many bytes from both.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

TTokenFile::TTokenFile(std::string path, TLog log) : path_(std::move(path)), log_(std::move(log)) {}

std::string TTokenFile::Load()
{
    std::lock_guard<std::mutex> guard(mutex_);
    struct stat now {};
    const bool exists = ::stat(path_.c_str(), &now) == 0;
    // Makes Refresh treat this as a first look, which logs nothing; the caller gets the problem as
    // the answer instead.
    looked_ = false;
    Refresh(exists ? &now : nullptr);
    return problem_;
}

bool TTokenFile::Accepts(const std::string& given)
{
    // Looked at before the read: if the file changes in between, the older data are remembered, so
    // the next call sees a difference and reads again.
    struct stat now {};
    const bool exists = ::stat(path_.c_str(), &now) == 0;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!looked_ || exists != existed_ || (exists && !SameFile(now, seen_)))
        Refresh(exists ? &now : nullptr);
    // Without the test for empty, an empty given would match an empty token.
    return !token_.empty() && SameSecret(given, token_);
}

// The caller holds mutex_ and log_ runs under it, so the log function must not call Load or
// Accepts on this object, which would lock it again.
void TTokenFile::Refresh(const struct stat* now)
{
    const bool first = !looked_;
    const std::string before = token_;
    std::string token;
    const std::string problem = ReadToken(path_, now != nullptr, token);
    looked_ = true;
    existed_ = now != nullptr;
    if (now)
        seen_ = *now;
    token_ = token;
    if (!first && problem != problem_ && !problem.empty())
        log_(TLogLevel::Error, "The room-key front end refuses every request: " + problem);
    else if (!first && problem.empty() && !problem_.empty())
        log_(TLogLevel::Info, "The token file " + path_ + " holds a token again: requests are served");
    else if (!first && problem.empty() && token_ != before)
        log_(TLogLevel::Info, "The token file " + path_ + " has changed: its new token applies from now on");
    // Stored last, as the branches above compare with the previous problem to log a change and not
    // a repeat.
    problem_ = problem;
}
