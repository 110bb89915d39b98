#include <gtest/gtest.h>

#include "PasswordUnit.h"
#include "TestSupport.h"

namespace {

TEST(Password, HashAndClearTextChecks)
{
    const std::string hash = HashAdminPassword("qwmzte");
    const std::string emptyHash = HashAdminPassword("");
    EXPECT_TRUE(IsPasswordHash(hash));
    EXPECT_NE(hash, HashAdminPassword("qwmzte")) << "salted";

    struct TCase {
        std::string Stored, Typed;
        bool Accepted;
    } cases[] = {
        {hash, "qwmzte", true},   {hash, "QWMZTE", false},
        {hash, "qwmzte ", false}, {hash, "qwmzt", false},
        {hash, "", false},        {hash, hash, false},
        {emptyHash, "", true},    {emptyHash, " ", false},
        {"abc", "abc", true},     {"abc", "abd", false},
        {"abc", "ab", false},     {"abc", "abcd", false},
        {"abc", "", false},       {"", "", true},
        {"", "x", false},         {"$argon2id$garbage", "$argon2id$garbage", false},
        {"门锁", "门锁", true},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(CheckAdminPasswordText(c.Stored, c.Typed), c.Accepted) << c.Stored << " / " << c.Typed;
}

TEST(Password, InitialPasswordComesFromTheDeploymentFile)
{
    TTempDir dir;
    std::string file = dir.File("lockgate-initial-password");
    SetInitialPasswordFileName(file);

    // Missing file: nothing opens, the empty entry included.
    EXPECT_FALSE(CheckAdminPasswordText(InitialPasswordHash(), ""));
    EXPECT_FALSE(CheckAdminPasswordText(InitialPasswordHash(), "qwmzte"));

    WriteFileBytes(file, "\n  " + HashAdminPassword("site pass") + "  \n");
    EXPECT_TRUE(CheckAdminPasswordText(InitialPasswordHash(), "site pass"));

    WriteFileBytes(file, "site pass\n"); // clear text is no hash and opens nothing
    EXPECT_FALSE(CheckAdminPasswordText(InitialPasswordHash(), "site pass"));

    SetInitialPasswordFileName("");
    EXPECT_EQ(InitialPasswordFileName(), ExecutableFolder() + "/lockgate-initial-password");
    EXPECT_TRUE(CheckAdminPasswordText(InitialPasswordHash(), "qwmzte"));
}

} // namespace
