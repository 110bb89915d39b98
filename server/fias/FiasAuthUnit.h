#pragma once
// The connection authentication of a FIAS link: with a per-site AES-128 key
// the door-lock system proves itself in its link description, whose CG field
// is "FidCryptAB;", the Base64 of a random 16-byte IV, then the Base64 of the
// date and time YYMMDDHHMMSS of the last link record from the hotel system,
// encrypted with AES-128-CBC and PKCS#7 padding.
//
// The key lives in a file of its own (AuthKeyFile) as 32 hexadecimal digits,
// readable by the service's user only, like every secret of the server.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

using TFiasAuthKey = std::array<uint8_t, 16>;
using TFiasAuthIv = std::array<uint8_t, 16>;

// The key of the file: 32 hexadecimal digits, blanks and a line end around
// them allowed. nullopt with the reason (and its fix) in why when the file
// cannot be read, is readable by its group or others, or holds anything else.
std::optional<TFiasAuthKey> ReadFiasAuthKey(const std::string& path, std::string& why);

// The CG value for stamp (12 digits) with this IV.
std::string FiasAuthValue(const TFiasAuthKey& key, const TFiasAuthIv& iv, const std::string& stamp);
// The same with a fresh random IV.
std::string FiasAuthValue(const TFiasAuthKey& key, const std::string& stamp);
