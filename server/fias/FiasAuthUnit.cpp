/*
 * Loads a site key from disk and turns a date-and-time stamp into the text that authenticates a
 * link. The two halves fail differently: ReadFiasAuthKey returns an empty result and fills in a
 * reason, while FiasAuthValue throws ELockgateError. The overload without an IV draws one and
 * hands it to the other, whose result depends on its arguments alone. Nothing is kept between
 * calls.
 */
#include "FiasAuthUnit.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "FileIoUnit.h"
#include "LockgateErrorUnit.h"
#include "PlainTextUnit.h"

namespace {

std::string Base64(const unsigned char* bytes, std::size_t size)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes at the end. For 16 bytes that is 4 * 6 + 1 = 25, cut to 24 below.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

} // namespace

std::optional<TFiasAuthKey> ReadFiasAuthKey(const std::string& path, std::string& why)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = "the key file " + path + " cannot be read (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "the key file " + path + " is not a file";
        return std::nullopt;
    }
    // Refuses every permission bit of group and others, not just reading: 0640 leaves 040 and
    // fails, 0600 leaves 0 and passes.
    if ((st.st_mode & 077) != 0) {
        why = "the key file " + path + " may be read by others (mode " + ModeText(st.st_mode) +
              "): chmod 600 " + path;
        return std::nullopt;
    }
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) {
        why = "the key file " + path + " cannot be read (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    const std::string digits = TrimmedLine(bytes);
    TFiasAuthKey key{};
    // The length is settled before the loop, which keeps both digit indexes inside the string.
    bool hex = digits.size() == 2 * key.size();
    for (std::size_t i = 0; hex && i < key.size(); ++i) {
        const int high = HexDigitValue(digits[2 * i]), low = HexDigitValue(digits[2 * i + 1]);
        hex = high >= 0 && low >= 0;
        // After a bad digit this stores a meaningless byte, but hex is then false, so the loop
        // ends and the key is not returned. With good digits "1F" gives 1 * 16 + 15 = 31.
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    if (!hex) {
        why = "the key file " + path + " does not hold a key of 16 bytes as 32 hexadecimal digits";
        return std::nullopt;
    }
    return key;
}

std::string FiasAuthValue(const TFiasAuthKey& key, const TFiasAuthIv& iv, const std::string& stamp)
{
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    // Holds the largest result: the 32 bytes of stamp accepted below grow by at most one padding
    // block, to 48. A stamp of 12 digits gives a single block of 16.
    unsigned char cipher[64];
    int length = 0, tail = 0;
    if (!ctx || stamp.size() > 32 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &length, reinterpret_cast<const unsigned char*>(stamp.data()),
                          static_cast<int>(stamp.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + length, &tail) != 1)
        throw ELockgateError("AES-128-CBC is not available from OpenSSL");
    // IV and cipher text are encoded apart, so each part carries its own "=" padding. For a
    // 12-digit stamp the value has 11 + 24 + 24 = 59 characters.
    return "FidCryptAB;" + Base64(iv.data(), iv.size()) +
           Base64(cipher, static_cast<std::size_t>(length + tail));
}

std::string FiasAuthValue(const TFiasAuthKey& key, const std::string& stamp)
{
    TFiasAuthIv iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
        throw ELockgateError("OpenSSL has no random bytes for the IV");
    return FiasAuthValue(key, iv, stamp);
}
