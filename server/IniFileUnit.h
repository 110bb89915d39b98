#pragma once
// Option.ini is read and written one key at a time: every call reads the
// file afresh, so a value written by hand or by another program is seen at
// the next read, and a write changes the one line of its key and leaves every
// other byte of the file (unknown keys and sections, comments, blank lines)
// as it was. Section and key names match without regard to case. Names and
// values are UTF-8 here and in the system code page in the file.
#include <cstdint>
#include <string>
#include <vector>

// Whether two section or key names are the same name: ASCII letters match
// without regard to case, every other byte only itself.
bool IniNamesMatch(const std::string& a, const std::string& b);

class TIniFile {
public:
    // Longest value a read gives, in characters; the rest is cut off.
    static constexpr size_t MaxValueLength = 2047;

    explicit TIniFile(std::string fileName) : FileName(std::move(fileName)) {}

    // The value of the key, or def when the file, the section or the key is missing.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // The value read as an integer (ParseIniInteger); def when it is none.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    // Any non-zero integer is true; def when the value is no integer.
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;
    bool KeyExists(const std::string& section, const std::string& key) const;
    // The names of the sections in file order, each once (the first spelling);
    // empty when the file is missing.
    std::vector<std::string> ReadSections() const;
    // The names of the keys of a section in file order, each once.
    std::vector<std::string> ReadKeys(const std::string& section) const;

    // Replaces the key's value in place, or adds the key at the end of its
    // section, or the section at the end of the file; creates the file.
    // The file is replaced as a whole (a temporary file beside it, then a
    // rename) and keeps its mode, owner and group; a symbolic link is followed
    // and stays a link. A file, or its folder, that this process may not
    // write (for root: that no one may write) is not touched.
    // Throws ELockgateError("Unable to write to <FileName>") on failure.
    void WriteString(const std::string& section, const std::string& key, const std::string& value) const;
    void WriteInteger(const std::string& section, const std::string& key, int32_t value) const;
    // Written as "1" or "0".
    void WriteBool(const std::string& section, const std::string& key, bool value) const;

    std::string FileName;
};

// A decimal integer with an optional sign, or hexadecimal after "$", or after
// "0x"/"0X" when the text has at least three characters. Hexadecimal may fill
// all 32 bits (so $FFFFFFFF is -1); decimal must fit. False for anything else.
bool ParseIniInteger(const std::string& text, int32_t& value);
