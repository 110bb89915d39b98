// What a front end quotes from a request, made fit for the log and the
// answers: no control character and no byte outside UTF-8 comes through
// raw, and what comes through cannot pass for one of our escapes.
#include <gtest/gtest.h>

#include "LogTextUnit.h"
#include "Utf8Unit.h"
#include "Wait.h"

namespace {

TEST(EscapeControls, LeavesTextAndEscapesWhatCouldActOnAReader)
{
    const std::pair<std::string, std::string> cases[] = {
        {"HOTEL1", "HOTEL1"},
        {"房间(101)发卡成功", "房间(101)发卡成功"},
        {"a\r\n2026-12-18 14:00:00 b", "a\\r\\n2026-12-18 14:00:00 b"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1B[2Jbell\x07", "\\x1B[2Jbell\\x07"},
        {"del\x7F", "del\\x7F"},
        {"C1 \xC2\x85 next line", "C1 \\xC2\\x85 next line"},
        {"\xC2\xA0no-break space stays", "\xC2\xA0no-break space stays"},
        {"back\\slash \\r", "back\\\\slash \\\\r"},
        {"latin-1 \xE9 and a lone \xE8", "latin-1 \\xE9 and a lone \\xE8"},
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
    };
    for (const auto& [text, escaped] : cases) {
        const std::string out = EscapeControls(text);
        EXPECT_EQ(out, escaped) << testing::PrintToString(text);
        EXPECT_EQ(FirstNonUtf8Byte(out), std::string::npos);
    }
}

// A flood of refusals gives one entry a second, and the next one says how
// many were held back.
TEST(LogThrottle, OneEntryASecondWithTheCountOfTheRest)
{
    TLogThrottle throttle;
    EXPECT_EQ(throttle.Pass("Connection refused"), "Connection refused");
    EXPECT_EQ(throttle.Pass("Connection refused"), "");
    EXPECT_EQ(throttle.Pass("Connection refused"), "");
    long held = 2;
    std::string next;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            next = throttle.Pass("Connection refused");
            held += next.empty() ? 1 : 0;
            return !next.empty();
        },
        std::chrono::seconds(3)));
    EXPECT_EQ(next, "Connection refused (" + std::to_string(held) + " more since the last entry)");
}

} // namespace
