#include "IssueRecordSpoolUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "FileIoUnit.h"
#include "Utf8Unit.h"

namespace {

// The first field of every line: the format of what follows.
const char kFormat[] = "issue1";

// No front end takes a request of more than 1 MiB, and escaping at most
// doubles a text, so a longer line is no record of ours: it is set aside as
// it streams past instead of being held in memory.
constexpr std::size_t kLongestLine = 16u << 20;

// The day counts of 0001-01-01 and 10000-01-01 (the dates that a date-time
// text can name), with the three days either side that a delay may add.
constexpr double kBeforeFirstDay = -693594.0 - 3.0;
constexpr double kAfterLastDay = 2958466.0 + 3.0;

// Records are written to the file in pieces of about this size.
constexpr std::size_t kWritePiece = 1u << 20;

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

// Exactly what IssueRecordLine writes: digits with a sign, a point and an
// exponent at most, read without regard to the locale.
bool ReadDateTime(const std::string& text, TDateTime& value)
{
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
        return false;
    double day = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, day);
    if (error != std::errc() || stop != end || !std::isfinite(day) || day <= kBeforeFirstDay ||
        day >= kAfterLastDay)
        return false;
    value.Value = day;
    return true;
}

bool ReadCardType(const std::string& text, int32_t& value)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && stop == end;
}

// A field of a damaged line as a message shows it: short, and printable.
std::string Shown(std::string_view field)
{
    constexpr std::size_t kShown = 32;
    std::string shown = "'";
    for (const char c : field.substr(0, kShown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            shown += hex;
        }
    }
    return shown + (field.size() > kShown ? "...'" : "'");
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

std::string LinkText(const std::string& path)
{
    return path + " is a symbolic link, which lockgate does not follow";
}

std::string NotRegularText(const std::string& path)
{
    return path + " is not a regular file";
}

// The file at path, never through a symbolic link and only when it is a
// regular file (a FIFO there would hold the start for good). -1 with errno
// set, and with why set too when something other than a regular file is there.
int OpenRegularFile(const std::string& path, int flags, std::string& why)
{
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0) {
        const int error = errno;
        struct stat entry {};
        if (error == ELOOP && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
            why = LinkText(path);
        errno = error;
        return -1;
    }
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        why = NotRegularText(path);
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Writes the lines of records[from, to) in pieces; false on a failed write.
bool WriteRecords(int fd, const std::deque<TIssueRecord>& records, std::size_t from)
{
    std::string bytes;
    for (std::size_t i = from; i < records.size(); ++i) {
        bytes += IssueRecordLine(records[i]);
        bytes += '\n';
        if (bytes.size() >= kWritePiece || i + 1 == records.size()) {
            if (!WriteAll(fd, bytes))
                return false;
            bytes.clear();
        }
    }
    return true;
}

} // namespace

// The damaged lines of a spool file, appended to the .bad file beside it as
// they are met, so that what the spool cannot read is kept for a person to
// look at and never taken for a record.
class TIssueRecordSpool::TBadLines {
public:
    explicit TBadLines(std::string path) : path_(std::move(path)) {}
    ~TBadLines()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TBadLines(const TBadLines&) = delete;
    TBadLines& operator=(const TBadLines&) = delete;

    // A damaged line begins: its bytes follow with Append, and End ends it.
    void Begin(std::size_t lineNo, const std::string& why)
    {
        if (count_++ == 0) {
            firstLine_ = lineNo;
            firstWhy_ = why;
        }
    }
    void Append(std::string_view bytes)
    {
        buffer_ += bytes;
        if (buffer_.size() >= kWritePiece)
            Write();
    }
    void End() { Append("\n"); }

    // Syncs what was set aside; false, with the reason, when any of it did
    // not reach the file.
    bool Finish(std::string& error)
    {
        Write();
        if (error_.empty() && ::fsync(fd_) != 0)
            error_ = SystemError("cannot write", path_);
        if (created_ && error_.empty())
            SyncFolder(path_);
        error = error_;
        return error_.empty();
    }

    std::size_t Count() const { return count_; }
    // Where the first damaged line was, and what was wrong with it.
    std::string First() const { return "line " + std::to_string(firstLine_) + ": " + firstWhy_; }

private:
    void Write()
    {
        if (!error_.empty() || buffer_.empty())
            return;
        if (fd_ < 0) {
            struct stat entry {};
            created_ = ::lstat(path_.c_str(), &entry) != 0;
            std::string why;
            fd_ = OpenRegularFile(path_, O_WRONLY | O_APPEND | O_CREAT, why);
            if (fd_ < 0) {
                error_ = why.empty() ? SystemError("cannot open", path_) : why;
                return;
            }
        }
        if (!WriteAll(fd_, buffer_))
            error_ = SystemError("cannot write", path_);
        buffer_.clear();
    }

    const std::string path_;
    int fd_ = -1;
    bool created_ = false;
    std::string buffer_;
    std::string error_;
    std::size_t count_ = 0;
    std::size_t firstLine_ = 0;
    std::string firstWhy_;
};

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

std::optional<TIssueRecord> ParseIssueRecordLine(const std::string& line, std::string* why)
{
    const auto refuse = [why](std::string reason) -> std::optional<TIssueRecord> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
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
        return refuse(std::string("not a record (") + kFormat + " and ten fields, tab-separated)");
    TIssueRecord r;
    const std::pair<std::size_t, std::string TIssueRecord::*> texts[] = {{1, &TIssueRecord::RegisterId},
                                                                         {2, &TIssueRecord::CardNo},
                                                                         {3, &TIssueRecord::RoomNo},
                                                                         {9, &TIssueRecord::GuestName}};
    const char* const names[] = {"",          "register id",        "card number",   "room",
                                 "card type", "last check-in time", "check-in time", "check-out time",
                                 "copy flag", "guest name",         "operating time"};
    for (const auto& [field, text] : texts) {
        if (!Unescaped(fields[field], r.*text))
            return refuse(std::string("the ") + names[field] + " " + Shown(fields[field]) +
                          " holds a backslash that is no escape of ours");
        if (!IsUtf8(r.*text))
            return refuse(std::string("the ") + names[field] + " " + Shown(fields[field]) + " is not UTF-8");
    }
    if (!ReadCardType(fields[4], r.CardType))
        return refuse("the card type " + Shown(fields[4]) + " is not a whole number of 32 bits");
    const std::pair<std::size_t, TDateTime TIssueRecord::*> times[] = {{5, &TIssueRecord::LastCheckInTime},
                                                                       {6, &TIssueRecord::CheckInTime},
                                                                       {7, &TIssueRecord::CheckOutTime},
                                                                       {10, &TIssueRecord::OpratingTime}};
    for (const auto& [field, time] : times)
        if (!ReadDateTime(fields[field], r.*time))
            return refuse(std::string("the ") + names[field] + " " + Shown(fields[field]) +
                          " is not a day count of the years 1 to 9999");
    if (fields[8] != "0" && fields[8] != "1")
        return refuse("the copy flag " + Shown(fields[8]) + " is neither 0 nor 1");
    r.IsCopy = fields[8] == "1";
    return r;
}

TIssueRecordSpool::TIssueRecordSpool(std::string path, TSpoolReport report)
    : Path(std::move(path)), BadPath(Path.empty() ? std::string() : Path + ".bad"), report_(std::move(report))
{
    if (!Path.empty())
        Load();
}

void TIssueRecordSpool::Load()
{
    std::string why;
    const int fd = OpenRegularFile(Path, O_RDONLY, why);
    if (fd < 0) {
        if (!why.empty())
            Refuse(why);
        else if (errno != ENOENT)
            Refuse(SystemError("cannot read", Path), "let lockgate read it and restart it");
        return;
    }
    TBadLines bad(BadPath);
    std::string line;       // the line so far
    bool overlong = false;  // the line so far goes to the bad lines as it comes
    std::size_t lineNo = 1; // of the line so far
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // What was read is pending; the file stays as it is for the next start.
            Refuse(SystemError("cannot read", Path), "let lockgate read it and restart it");
            ::close(fd);
            return;
        }
        if (n == 0)
            break;
        std::string_view rest(buffer, static_cast<std::size_t>(n));
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (overlong) {
                bad.Append(piece);
            } else {
                line += piece;
                if (line.size() > kLongestLine) {
                    bad.Begin(lineNo, "longer than " + std::to_string(kLongestLine >> 20) + " MiB");
                    bad.Append(line);
                    line.clear();
                    overlong = true;
                }
            }
            if (end == std::string_view::npos)
                break;
            if (overlong) {
                bad.End();
                overlong = false;
            } else if (auto record = ParseIssueRecordLine(line, &why)) {
                pending_.push_back(std::move(*record));
            } else {
                bad.Begin(lineNo, why);
                bad.Append(line);
                bad.End();
            }
            line.clear();
            ++lineNo;
        }
    }
    ::close(fd);
    if (overlong)
        bad.End();
    onDisk_ = pending_.size();
    // A last line without its end was cut short while it was written; its
    // record was never reported as kept.
    fileStale_ = !line.empty();
    if (bad.Count() > 0)
        SetAside(bad);
}

void TIssueRecordSpool::SetAside(TBadLines& bad)
{
    const bool one = bad.Count() == 1;
    const std::string lines = std::to_string(bad.Count()) + (one ? " line" : " lines") + " of " + Path +
                              " (" + bad.First() + (one ? ") is no issue record" : ") are no issue records");
    std::string error;
    if (!bad.Finish(error)) {
        Refuse(lines + " and cannot be set aside (" + error + ")",
               "let lockgate write " + BadPath + " and restart it");
        return;
    }
    // With the damaged lines safe beside it, the file keeps its records alone,
    // and the next start does not meet them again.
    fileStale_ = true;
    const bool rewritten = Rewrite(error);
    if (report_)
        report_(lines + (one ? " and is" : " and are") + " set aside in " + BadPath +
                (rewritten ? "" : "; they stay in " + Path + " too for now (" + error + ")"));
}

void TIssueRecordSpool::Refuse(const std::string& why, const std::string& fix)
{
    if (!refused_.empty())
        return;
    refused_ = why;
    if (report_)
        report_(why +
                ": the spool leaves it as it is, and issue records that the record store refuses wait "
                "in memory only (lost if lockgate stops before the store takes them); " +
                (fix.empty() ? "put a regular file, or nothing, in its place and restart lockgate" : fix));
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

std::size_t TIssueRecordSpool::Size() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::vector<TIssueRecord> TIssueRecordSpool::Pending() const
{
    std::lock_guard lock(mutex_);
    return {pending_.begin(), pending_.end()};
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
    if (!refused_.empty()) {
        error = refused_;
        return false;
    }
    if (fileStale_)
        return Rewrite(error);
    return onDisk_ == pending_.size() || Append(onDisk_, error);
}

bool TIssueRecordSpool::Append(std::size_t from, std::string& error)
{
    struct stat before {};
    const bool existed = ::lstat(Path.c_str(), &before) == 0;
    std::string why;
    const int fd = OpenRegularFile(Path, O_WRONLY | O_APPEND | O_CREAT, why);
    if (fd < 0) {
        error = SystemError("cannot open", Path);
        if (!why.empty()) {
            Refuse(why);
            error = why;
        }
        return false;
    }
    struct stat opened {};
    ::fstat(fd, &opened);
    if (!WriteRecords(fd, pending_, from) || ::fsync(fd) != 0) {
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
    // Whatever has taken the file's place is neither replaced nor removed.
    struct stat entry {};
    if (::lstat(Path.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode)) {
        Refuse(S_ISLNK(entry.st_mode) ? LinkText(Path) : NotRegularText(Path));
        error = refused_;
        return false;
    }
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
    // A temporary file left over (or put there) goes first, so that the one
    // written is a new file of our own.
    const std::string temporary = Path + ".new";
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        error = SystemError("cannot remove", temporary);
        return false;
    }
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = SystemError("cannot open", temporary);
        return false;
    }
    const bool written = WriteRecords(fd, pending_, 0) && ::fsync(fd) == 0;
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
