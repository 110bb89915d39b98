#include "IniFileUnit.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CodePageUnit.h"
#include "FileIoUnit.h"
#include "LockgateErrorUnit.h"
#include "PlainTextUnit.h"

namespace {

struct TLine {
    std::string Text; // raw bytes without the line end
    std::string End;  // "\r\n", "\n" or "" for a last line without one
};

std::vector<TLine> SplitLines(const std::string& bytes)
{
    std::vector<TLine> lines;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t nl = bytes.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back({bytes.substr(pos), ""});
            break;
        }
        size_t end = (nl > pos && bytes[nl - 1] == '\r') ? nl - 1 : nl;
        lines.push_back({bytes.substr(pos, end - pos), bytes.substr(end, nl + 1 - end)});
        pos = nl + 1;
    }
    return lines;
}

// The section a line opens (UTF-8), if it is a section line.
std::optional<std::string> SectionOf(const std::string& raw)
{
    std::string t = TrimmedLine(raw);
    if (t.empty() || t.front() != '[')
        return std::nullopt;
    size_t close = t.find(']');
    std::string inner = t.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    return SystemToUtf8(TrimmedLine(inner));
}

bool IsComment(const std::string& raw)
{
    std::string t = TrimmedLine(raw);
    return !t.empty() && t.front() == ';';
}

// The key a line sets (UTF-8), if it is a key line.
std::optional<std::string> KeyOf(const std::string& raw)
{
    if (IsComment(raw))
        return std::nullopt;
    size_t eq = raw.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    return SystemToUtf8(TrimmedLine(raw.substr(0, eq)));
}

// Where a key lives: the index of its line, or of the section's last key
// line when the key is missing (so that a new key joins its section).
struct TLocation {
    bool SectionFound = false;
    bool KeyFound = false;
    size_t Line = 0;
};

TLocation Locate(const std::vector<TLine>& lines, const std::string& section, const std::string& key)
{
    TLocation loc;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (auto name = SectionOf(lines[i].Text)) {
            if (loc.SectionFound)
                return loc; // only the first section of that name counts
            inside = IniNamesMatch(*name, section);
            if (inside) {
                loc.SectionFound = true;
                loc.Line = i;
            }
            continue;
        }
        if (!inside)
            continue;
        if (auto name = KeyOf(lines[i].Text)) {
            loc.Line = i;
            if (IniNamesMatch(*name, key)) {
                loc.KeyFound = true;
                return loc;
            }
        }
    }
    return loc;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a write changes: the path itself, or the end of its chain of
// symbolic links, so that a settings file kept elsewhere through a link stays
// linked. A link to a file that does not exist yet names the file to create.
// False for a loop or a path that cannot be looked at.
bool FollowLinks(const std::string& path, std::string& target)
{
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(st.st_mode))
            return true;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size())
            return false;
        link.resize(static_cast<size_t>(n));
        target = link.front() == '/' ? link : FolderOf(target) + "/" + link;
    }
    return false;
}

// Whether this process may change the file or folder at path. Root passes
// every permission check, so for root a file or folder that no one may write
// counts as protected, as a read-only file does for everybody else.
bool MayChange(const std::string& path, const struct stat& st, int access)
{
    if (::faccessat(AT_FDCWD, path.c_str(), access, AT_EACCESS) != 0)
        return false;
    return ::geteuid() != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

bool SyncAndClose(int fd, bool ok)
{
    ok = ok && ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
}

// Writes over the file's own bytes: what keeps the owner of a file that this
// process may write but could not give to a replacement.
bool RewriteInPlace(const std::string& file, const std::string& bytes)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, bytes) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    return SyncAndClose(fd, ok);
}

// Replaces the file through a temporary file beside it and a rename, so that
// a failed write never leaves half a settings file behind. The replacement
// gets the file's mode, owner and group. A file or folder that this process
// may not write is left as it is, and so is anything that is not a plain file.
bool ReplaceFile(const std::string& path, const std::string& bytes)
{
    std::string file;
    if (!FollowLinks(path, file))
        return false;
    const std::string folder = FolderOf(file);
    struct stat folderStat {};
    if (::stat(folder.c_str(), &folderStat) != 0 || !MayChange(folder, folderStat, W_OK | X_OK))
        return false;
    struct stat fileStat {};
    const bool exists = ::stat(file.c_str(), &fileStat) == 0;
    if (exists && (!S_ISREG(fileStat.st_mode) || !MayChange(file, fileStat, W_OK)))
        return false;

    std::string temp = file + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    if (exists && ::fchown(fd, fileStat.st_uid, fileStat.st_gid) != 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        return RewriteInPlace(file, bytes);
    }
    bool ok = ::fchmod(fd, exists ? (fileStat.st_mode & 07777) : 0644) == 0;
    ok = SyncAndClose(fd, ok && WriteAll(fd, bytes));
    if (ok && ::rename(temp.c_str(), file.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

std::string LineEndOf(const std::vector<TLine>& lines)
{
    for (const TLine& l : lines)
        if (!l.End.empty())
            return l.End;
    return "\r\n";
}

std::string CutToCharacters(const std::string& utf8, size_t count)
{
    size_t chars = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            if (chars == count)
                return utf8.substr(0, i);
            ++chars;
        }
    }
    return utf8;
}

} // namespace

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const
{
    std::string bytes;
    if (!ReadWholeFile(FileName, bytes))
        return def;
    std::vector<TLine> lines = SplitLines(bytes);
    TLocation loc = Locate(lines, section, key);
    if (!loc.KeyFound)
        return def;
    const std::string& raw = lines[loc.Line].Text;
    std::string value = SystemToUtf8(TrimmedLine(raw.substr(raw.find('=') + 1)));
    return CutToCharacters(value, MaxValueLength);
}

bool TIniFile::KeyExists(const std::string& section, const std::string& key) const
{
    std::string bytes;
    return ReadWholeFile(FileName, bytes) && Locate(SplitLines(bytes), section, key).KeyFound;
}

std::vector<std::string> TIniFile::ReadSections() const
{
    std::vector<std::string> names;
    std::string bytes;
    if (!ReadWholeFile(FileName, bytes))
        return names;
    for (const TLine& line : SplitLines(bytes)) {
        const auto name = SectionOf(line.Text);
        if (!name)
            continue;
        bool seen = false;
        for (const std::string& known : names)
            seen = seen || IniNamesMatch(known, *name);
        if (!seen)
            names.push_back(*name);
    }
    return names;
}

std::vector<std::string> TIniFile::ReadKeys(const std::string& section) const
{
    std::vector<std::string> names;
    std::string bytes;
    if (!ReadWholeFile(FileName, bytes))
        return names;
    bool inside = false;
    for (const TLine& line : SplitLines(bytes)) {
        if (const auto name = SectionOf(line.Text)) {
            inside = IniNamesMatch(*name, section);
            continue;
        }
        const auto key = inside ? KeyOf(line.Text) : std::nullopt;
        if (!key)
            continue;
        bool seen = false;
        for (const std::string& known : names)
            seen = seen || IniNamesMatch(known, *key);
        if (!seen)
            names.push_back(*key);
    }
    return names;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const
{
    int32_t value = def;
    return ParseIniInteger(ReadString(section, key, ""), value) ? value : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const
{
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) const
{
    std::string bytes;
    ReadWholeFile(FileName, bytes);
    std::vector<TLine> lines = SplitLines(bytes);
    TLocation loc = Locate(lines, section, key);
    std::string end = LineEndOf(lines);
    std::string keyLine = Utf8ToSystem(key) + "=" + Utf8ToSystem(value);
    if (loc.KeyFound) {
        const std::string& raw = lines[loc.Line].Text;
        lines[loc.Line].Text = raw.substr(0, raw.find('=')) + "=" + Utf8ToSystem(value);
    } else {
        if (!lines.empty() && lines.back().End.empty())
            lines.back().End = end;
        if (loc.SectionFound)
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(loc.Line + 1), TLine{keyLine, end});
        else {
            lines.push_back({"[" + Utf8ToSystem(section) + "]", end});
            lines.push_back({keyLine, end});
        }
    }
    std::string out;
    for (const TLine& l : lines)
        out += l.Text + l.End;
    if (!ReplaceFile(FileName, out))
        throw ELockgateError("Unable to write to " + FileName);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) const
{
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) const
{
    WriteString(section, key, value ? "1" : "0");
}

namespace {

bool ParseDigits(const std::string& digits, int base, uint64_t limit, uint64_t& out)
{
    if (digits.empty())
        return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > limit)
            return false;
    }
    out = v;
    return true;
}

} // namespace

bool ParseIniInteger(const std::string& text, int32_t& value)
{
    uint64_t v = 0;
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!ParseDigits(text.substr(2), 16, 0xFFFFFFFFu, v))
            return false;
        value = static_cast<int32_t>(static_cast<uint32_t>(v));
        return true;
    }
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    if (pos < text.size() && text[pos] == '$') {
        if (!ParseDigits(text.substr(pos + 1), 16, 0xFFFFFFFFu, v))
            return false;
        uint32_t bits = static_cast<uint32_t>(v);
        value = static_cast<int32_t>(negative ? 0u - bits : bits);
        return true;
    }
    if (!ParseDigits(text.substr(pos), 10, negative ? 0x80000000u : 0x7FFFFFFFu, v))
        return false;
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
}

bool IniNamesMatch(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y && !(x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y)))
            return false;
    }
    return true;
}
