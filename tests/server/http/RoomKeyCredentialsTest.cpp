// The room-key front end's credentials: an x-app-key or a bearer token is
// taken only whole. A compare that stopped at the shorter of the two would
// open the front end to anyone who guessed its first character.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "HttpsServerUnit.h"
#include "LogFileUnit.h"
#include "RoomKeyCredentialsUnit.h"
#include "TempDir.h"
#include "TokenFileUnit.h"

namespace {

// The key needs its letters in lower case: the case in capitals below spells the same key by hand
// and must differ from it in nothing else.
const std::string kAppKey = "9f3c2e71-app-key";
const std::string kToken = "t0k3n-5e3Q9xZ";

THttpRequest Request(const std::vector<THttpHeader>& headers)
{
    THttpRequest request;
    request.Method = "POST";
    request.Headers = headers;
    return request;
}

// Members are made in the order they are declared: path needs dir, and token needs path. SetUp
// runs after that, so the token file does not exist yet when the TTokenFile is constructed; it
// must be written before Load is called.
class RoomKeyCredentials : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As an administrator writes it, with its line end.
        testsupport::WriteFileBytes(path, kToken + "\n");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        // Load answers with an empty text when it succeeds; a failed ASSERT here keeps the test
        // body from running without a token.
        ASSERT_EQ(token.Load(), "");
    }

    testsupport::TTempDir dir{"credentials-test"};
    std::string path = dir.File("token.txt");
    TTokenFile token{path, [](TLogLevel, const std::string&) {}};
};

struct CredentialsCase {
    const char* name;
    std::vector<THttpHeader> headers;
    // This is a bare pointer: the text it points to must outlive the cases, so the test keeps the
    // refusals in strings declared before the array.
    const char* refusal; // empty: served
};

TEST_F(RoomKeyCredentials, OnlyTheWholeKeyAndTheWholeTokenAreTaken)
{
    const std::string bearer = "Bearer " + kToken;
    const std::string notTheKey = "The x-app-key is not the application key this door-lock system accepts.";
    const std::string notTheToken = "The bearer token is not the one this door-lock system accepts.";
    const std::string noToken = "The authorization header carries no bearer token.";
    // Where one credential is wrong or missing the other is whole, so the refusal can come from
    // that one alone. The swapped pair has both wrong and expects the key's refusal: the key is
    // judged first.
    const CredentialsCase cases[] = {
        {"both whole", {{"x-app-key", kAppKey}, {"authorization", bearer}}, ""},
        {"scheme in other letter case", {{"x-app-key", kAppKey}, {"Authorization", "bearer " + kToken}}, ""},
        {"no key", {{"authorization", bearer}}, "The x-app-key header is missing."},
        {"key's first character",
         {{"x-app-key", kAppKey.substr(0, 1)}, {"authorization", bearer}},
         notTheKey.c_str()},
        {"key but its last character",
         {{"x-app-key", kAppKey.substr(0, kAppKey.size() - 1)}, {"authorization", bearer}},
         notTheKey.c_str()},
        {"key and one character more",
         {{"x-app-key", kAppKey + "0"}, {"authorization", bearer}},
         notTheKey.c_str()},
        // A compare of C strings would stop at the NUL.
        {"key, a NUL and more",
         {{"x-app-key", kAppKey + std::string(1, '\0') + "x"}, {"authorization", bearer}},
         notTheKey.c_str()},
        {"key in capitals",
         {{"x-app-key", "9F3C2E71-APP-KEY"}, {"authorization", bearer}},
         notTheKey.c_str()},
        {"key and token swapped",
         {{"x-app-key", kToken}, {"authorization", "Bearer " + kAppKey}},
         notTheKey.c_str()},
        {"no token", {{"x-app-key", kAppKey}}, noToken.c_str()},
        {"token of another scheme",
         {{"x-app-key", kAppKey}, {"authorization", "Basic " + kToken}},
         noToken.c_str()},
        {"token's first character",
         {{"x-app-key", kAppKey}, {"authorization", "Bearer " + kToken.substr(0, 1)}},
         notTheToken.c_str()},
        {"token but its last character",
         {{"x-app-key", kAppKey}, {"authorization", "Bearer " + kToken.substr(0, kToken.size() - 1)}},
         notTheToken.c_str()},
        {"token and one character more",
         {{"x-app-key", kAppKey}, {"authorization", bearer + "Z"}},
         notTheToken.c_str()},
    };
    for (const CredentialsCase& c : cases)
        EXPECT_EQ(Unauthorised(Request(c.headers), kAppKey, &token), c.refusal) << c.name;
}

// Without a token file the application key decides alone, as whole as ever.
TEST_F(RoomKeyCredentials, WithoutATokenFileTheKeyDecidesAlone)
{
    // The same cuts and the same extra character as above, so that leaving the token out does not
    // loosen the check of the key.
    const std::pair<std::string, bool> cases[] = {
        {kAppKey, true},
        {kAppKey.substr(0, 1), false},
        {kAppKey.substr(0, kAppKey.size() - 1), false},
        {kAppKey + "0", false},
    };
    // The null pointer stands for having no token file. The request has no authorization header
    // either, so a service that still asked for one would fail the first case. What is compared is
    // whether the answer is empty, not the text of the refusal.
    for (const auto& [key, served] : cases)
        EXPECT_EQ(Unauthorised(Request({{"x-app-key", key}}), kAppKey, nullptr).empty(), served) << key;
}

} // namespace
