#include <gtest/gtest.h>

#include "CodePageUnit.h"

namespace {

TEST(CodePage, Gbk)
{
    // "门锁" in GBK.
    const std::string gbk = "\xC3\xC5\xCB\xF8";
    EXPECT_EQ(Utf8ToCodePage("门锁", "GBK"), gbk);
    EXPECT_EQ(CodePageToUtf8(gbk, "GBK"), "门锁");
    EXPECT_EQ(Utf8ToCodePage("a\r\nb", "GBK"), "a\r\nb");
}

TEST(CodePage, WhatCannotBeConvertedBecomesAQuestionMark)
{
    struct TCase {
        std::string In, CodePage, Out;
        bool ToCodePage;
    } cases[] = {
        {"guest \xF0\x9F\x98\x80 name", "GBK", "guest ? name", true}, // no emoji in GBK
        {"\xD7\x96\xE9\x97\xA8", "ISO-8859-1", "??", true},           // Hebrew and Chinese in Latin-1
        {"x\xE9\x97", "GBK", "x?", true},                             // cut-off UTF-8 at the end
        {"\xFFz", "GBK", "?z", false},                                // no GBK character
        {"\xC3", "GBK", "?", false},                                  // half a character at the end
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.ToCodePage ? Utf8ToCodePage(c.In, c.CodePage) : CodePageToUtf8(c.In, c.CodePage), c.Out)
            << c.In;
}

TEST(CodePage, PlainAsciiLocaleMeansUtf8)
{
    // The tests run under the "C" locale, whose character set is plain ASCII.
    EXPECT_EQ(SystemCodePage(), "UTF-8");
    EXPECT_EQ(Utf8ToSystem("门锁"), "门锁");
    EXPECT_EQ(SystemToUtf8("门锁"), "门锁");
}

} // namespace
