#pragma once
// The key of the guest sectors of the hotel's cards.
#include <optional>

#include "frame.h"

namespace vexacard {

// Built into the library; VEXACARD_SECTOR_KEY replaces it for cards keyed otherwise.
constexpr SectorKey kBuiltInSectorKey = {0x4C, 0x47, 0x5A, 0x31, 0x9E, 0x27};
constexpr const char* kSectorKeyVariable = "VEXACARD_SECTOR_KEY";

// Exactly twelve hexadecimal digits, or nothing.
std::optional<SectorKey> ParseSectorKey(const char* text);

// Reads VEXACARD_SECTOR_KEY once (at load). Unset or empty keeps the built-in
// key. A value that is not twelve hexadecimal digits is reported once on
// standard error, and no card operation runs until it is mended: under the
// built-in key every card of a hotel keyed otherwise would read as an error.
void LoadSectorKey();
const SectorKey& CurrentSectorKey();
// False when VEXACARD_SECTOR_KEY was set to something that is not a key.
bool SectorKeyUsable();

} // namespace vexacard
