/*
 * Keeps one process-wide sector key and a flag that says whether card operations may use it.
 * LoadSectorKey sets both from the environment by way of ParseSectorKey, and the two getters read
 * them without a lock, so loading has to end before other threads ask.
 */
#include "sector_key.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexacard {
namespace {

SectorKey currentKey = kBuiltInSectorKey;
bool keyUsable = true;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const int lower = std::tolower(static_cast<unsigned char>(c));
    return (lower >= 'a' && lower <= 'f') ? lower - 'a' + 10 : -1;
}

} // namespace

std::optional<SectorKey> ParseSectorKey(const char* text)
{
    // The length check comes first, so text[2 * i + 1] below stays inside the string.
    if (text == nullptr || std::strlen(text) != 2 * kBuiltInSectorKey.size())
        return std::nullopt;
    SectorKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "a7" gives 10 * 16 + 7 = 167, which is 0xA7.
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return key;
}

void LoadSectorKey()
{
    // Both values are reset first, so a second load keeps neither an earlier key nor an earlier
    // refusal.
    currentKey = kBuiltInSectorKey;
    keyUsable = true;
    const char* text = std::getenv(kSectorKeyVariable);
    if (text == nullptr || text[0] == '\0')
        return;
    if (const auto key = ParseSectorKey(text)) {
        currentKey = *key;
        return;
    }
    // The value is a secret of the hotel's: its length is enough to find the mistake.
    keyUsable = false;
    std::fprintf(stderr,
                 "vexacard: %s is set but is not 12 hexadecimal digits (it has %zu characters); every card "
                 "operation is refused with \"Invalid parameters\" until it is corrected or unset\n",
                 kSectorKeyVariable, std::strlen(text));
}

bool SectorKeyUsable()
{
    return keyUsable;
}

// After a refused value this still returns the built-in key, so SectorKeyUsable has to be asked as
// well.
const SectorKey& CurrentSectorKey()
{
    return currentKey;
}

} // namespace vexacard
