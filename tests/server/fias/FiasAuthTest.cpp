// The connection authentication: CG against a vector made with the openssl
// tool, a fresh IV each time, and the key file kept as a secret.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FiasAuthUnit.h"
#include "TempDir.h"

namespace {

const TFiasAuthKey Key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// The vector, made with the openssl tool:
//   printf 260310080000 | openssl enc -aes-128-cbc -K 2b7e151628aed2a6abf7158809cf4f3c
//     -iv 000102030405060708090a0b0c0d0e0f | base64
// and the IV's bytes through base64.
TEST(FiasAuth, TheValueMatchesOpensslsOwn)
{
    TFiasAuthIv iv{};
    for (std::size_t i = 0; i < iv.size(); ++i)
        iv[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(FiasAuthValue(Key, iv, "260310080000"),
              "FidCryptAB;AAECAwQFBgcICQoLDA0ODw==hLh0tQpUTFTu/9t/QTR2Yg==");
}

TEST(FiasAuth, EachValueHasAFreshIv)
{
    const std::string a = FiasAuthValue(Key, "260310080000"), b = FiasAuthValue(Key, "260310080000");
    EXPECT_EQ(a.rfind("FidCryptAB;", 0), 0u);
    EXPECT_EQ(a.size(), std::string("FidCryptAB;").size() + 24 + 24);
    EXPECT_NE(a.substr(11, 24), b.substr(11, 24));
}

TEST(FiasAuth, TheKeyFileIsASecretOfThirtyTwoHexDigits)
{
    testsupport::TTempDir dir("lockgate-fias-key");
    const std::string path = dir.File("fias.key");
    struct Case {
        std::string bytes;
        mode_t mode;
        std::string why; // empty: the key is read
    };
    const std::string digits = "2b7e151628aed2a6abf7158809cf4f3c";
    const Case cases[] = {
        {digits, 0600, ""},
        {" 2B7E151628AED2A6ABF7158809CF4F3C\r\n", 0400, ""},
        {digits, 0640, "the key file " + path + " may be read by others (mode 640): chmod 600 " + path},
        {digits, 0604, "the key file " + path + " may be read by others (mode 604): chmod 600 " + path},
        {digits.substr(2), 0600,
         "the key file " + path + " does not hold a key of 16 bytes as 32 hexadecimal digits"},
        {digits + "00", 0600,
         "the key file " + path + " does not hold a key of 16 bytes as 32 hexadecimal digits"},
        {"2b7e151628aed2a6abf7158809cf4f3g", 0600,
         "the key file " + path + " does not hold a key of 16 bytes as 32 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        testsupport::WriteFileBytes(path, c.bytes);
        ::chmod(path.c_str(), c.mode);
        std::string why;
        const auto key = ReadFiasAuthKey(path, why);
        EXPECT_EQ(why, c.why) << c.bytes;
        if (c.why.empty()) {
            ASSERT_TRUE(key);
            EXPECT_EQ(*key, Key);
        } else {
            EXPECT_FALSE(key);
        }
    }
    std::string why;
    EXPECT_FALSE(ReadFiasAuthKey(dir.File("missing.key"), why));
    EXPECT_EQ(why, "the key file " + dir.File("missing.key") + " cannot be read (No such file or directory)");
}

} // namespace
