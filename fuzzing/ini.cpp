// The INI reader and writer on a file of the input's bytes. A key written
// reads back as written, another key of the file reads as before, and every
// section the file had is still there.
#include <cctype>
#include <fstream>
#include <string>
#include <unistd.h>

#include "FuzzSupport.h"
#include "IniFileUnit.h"
#include "LockgateErrorUnit.h"

namespace {

// A name or value the writer can put on one line and the reader take back:
// printable ASCII without the blanks the reader trims; names without "=",
// "[" or "]" and not starting with the comment mark.
std::string Usable(std::string text, bool name)
{
    std::string out;
    for (char c : text)
        if (c > ' ' && c < 0x7F && !(name && (c == '=' || c == '[' || c == ']')))
            out.push_back(c);
    if (name && !out.empty() && out[0] == ';')
        out[0] = '_';
    return out;
}

const std::string& IniPath()
{
    static const std::string path = [] {
        const char* shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(shm) + "/lockgate-fuzz-" + std::to_string(::getpid()) + ".ini";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::TInput input(data, size);
    const std::string section = Usable(input.Text(24), true);
    const std::string key = Usable(input.Text(24), true);
    const std::string value = Usable(input.Text(64), false);
    const std::string otherSection = Usable(input.Text(24), true);
    const std::string otherKey = Usable(input.Text(24), true);
    {
        std::ofstream file(IniPath(), std::ios::binary | std::ios::trunc);
        file << input.Rest();
    }
    const TIniFile ini(IniPath());
    const std::vector<std::string> sectionsBefore = ini.ReadSections();
    const std::string otherBefore = ini.ReadString(otherSection, otherKey, "\x01missing");
    int32_t number = 0;
    (void)ParseIniInteger(ini.ReadString(section, key, ""), number);
    if (section.empty() || key.empty())
        return 0;
    try {
        ini.WriteString(section, key, value);
    } catch (const ELockgateError&) {
        FUZZ_CHECK(false); // the file is ours and writable
    }
    FUZZ_CHECK(ini.ReadString(section, key, "\x01missing") == value);
    FUZZ_CHECK(ini.KeyExists(section, key));
    if (!(IniNamesMatch(section, otherSection) && IniNamesMatch(key, otherKey)))
        FUZZ_CHECK(ini.ReadString(otherSection, otherKey, "\x01missing") == otherBefore);
    const std::vector<std::string> sectionsAfter = ini.ReadSections();
    FUZZ_CHECK(sectionsAfter.size() >= sectionsBefore.size());
    for (size_t i = 0; i < sectionsBefore.size(); ++i)
        FUZZ_CHECK(sectionsAfter[i] == sectionsBefore[i]);
    return 0;
}
