#include "IssueRecordSpoolUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileIoUnit.h"

namespace {

// The first field of every line: the format of what follows.
const char kFormat[] = "issue1";

std::string Escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool Unescaped(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

// Seventeen significant digits give the same double back.
std::string Exact(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool ReadDouble(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size();
}

std::string SystemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A new, renamed or removed entry is durable once its folder is synced.
void SyncFolder(const std::string& path)
{
    const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::string IssueRecordLine(const TIssueRecord& r)
{
    const std::string fields[] = {kFormat,
                                  Escaped(r.RegisterId),
                                  Escaped(r.CardNo),
                                  Escaped(r.RoomNo),
                                  std::to_string(r.CardType),
                                  Exact(r.LastCheckInTime.Value),
                                  Exact(r.CheckInTime.Value),
                                  Exact(r.CheckOutTime.Value),
                                  r.IsCopy ? "1" : "0",
                                  Escaped(r.GuestName),
                                  Exact(r.OpratingTime.Value)};
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty())
            line += '\t';
        line += field;
    }
    return line;
}

std::optional<TIssueRecord> ParseIssueRecordLine(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    if (fields.size() != 11 || fields[0] != kFormat)
        return std::nullopt;
    TIssueRecord r;
    double cardType = 0;
    const bool ok = Unescaped(fields[1], r.RegisterId) && Unescaped(fields[2], r.CardNo) &&
                    Unescaped(fields[3], r.RoomNo) && ReadDouble(fields[4], cardType) &&
                    ReadDouble(fields[5], r.LastCheckInTime.Value) &&
                    ReadDouble(fields[6], r.CheckInTime.Value) &&
                    ReadDouble(fields[7], r.CheckOutTime.Value) && (fields[8] == "0" || fields[8] == "1") &&
                    Unescaped(fields[9], r.GuestName) && ReadDouble(fields[10], r.OpratingTime.Value);
    if (!ok)
        return std::nullopt;
    r.CardType = static_cast<int32_t>(cardType);
    r.IsCopy = fields[8] == "1";
    return r;
}

TIssueRecordSpool::TIssueRecordSpool(std::string path) : Path(std::move(path))
{
    if (Path.empty())
        return;
    std::string bytes;
    if (!ReadWholeFile(Path, bytes))
        return;
    std::size_t start = 0;
    for (std::size_t end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
        if (auto record = ParseIssueRecordLine(bytes.substr(start, end - start)))
            pending_.push_back(std::move(*record));
        start = end + 1;
    }
    onDisk_ = pending_.size();
    // A last line without its end was cut short while it was written; its
    // record was never reported as kept.
    fileStale_ = start != bytes.size();
}

bool TIssueRecordSpool::Add(const TIssueRecord& record, std::string& error)
{
    std::lock_guard lock(mutex_);
    pending_.push_back(record);
    return Flush(error);
}

bool TIssueRecordSpool::Empty() const
{
    std::lock_guard lock(mutex_);
    return pending_.empty();
}

std::vector<TIssueRecord> TIssueRecordSpool::Pending() const
{
    std::lock_guard lock(mutex_);
    return pending_;
}

void TIssueRecordSpool::Remove(std::size_t count)
{
    std::lock_guard lock(mutex_);
    count = std::min(count, pending_.size());
    if (count == 0)
        return;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    fileStale_ = true;
    onDisk_ = 0;
    // A file that still holds records now in the store is harmless: the
    // store skips a record it holds already.
    std::string error;
    Flush(error);
}

bool TIssueRecordSpool::Flush(std::string& error)
{
    if (Path.empty()) {
        error = "no spool file";
        return false;
    }
    if (fileStale_)
        return Rewrite(error);
    return onDisk_ == pending_.size() || Append(onDisk_, error);
}

bool TIssueRecordSpool::Append(std::size_t from, std::string& error)
{
    std::string bytes;
    for (std::size_t i = from; i < pending_.size(); ++i)
        bytes += IssueRecordLine(pending_[i]) + "\n";
    struct stat before {};
    const bool existed = ::stat(Path.c_str(), &before) == 0;
    const int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = SystemError("cannot open", Path);
        return false;
    }
    struct stat opened {};
    ::fstat(fd, &opened);
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
        error = SystemError("cannot write", Path);
        // No half line stays behind to be taken for a record, and a file
        // made for this write goes again: a spool file holds records.
        if (!existed)
            ::unlink(Path.c_str());
        else if (::ftruncate(fd, opened.st_size) == 0)
            ::fsync(fd);
        ::close(fd);
        return false;
    }
    ::close(fd);
    if (!existed)
        SyncFolder(Path);
    onDisk_ = pending_.size();
    return true;
}

bool TIssueRecordSpool::Rewrite(std::string& error)
{
    if (pending_.empty()) {
        if (::unlink(Path.c_str()) != 0 && errno != ENOENT) {
            error = SystemError("cannot remove", Path);
            return false;
        }
        SyncFolder(Path);
        fileStale_ = false;
        onDisk_ = 0;
        return true;
    }
    const std::string temporary = Path + ".new";
    std::string bytes;
    for (const TIssueRecord& record : pending_)
        bytes += IssueRecordLine(record) + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = SystemError("cannot open", temporary);
        return false;
    }
    const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    if (!written)
        error = SystemError("cannot write", temporary);
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), Path.c_str()) != 0) {
        if (written)
            error = SystemError("cannot rename to", Path);
        ::unlink(temporary.c_str());
        return false;
    }
    SyncFolder(Path);
    fileStale_ = false;
    onDisk_ = pending_.size();
    return true;
}
