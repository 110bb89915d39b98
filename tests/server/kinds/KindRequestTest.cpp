#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LockgateErrorUnit.h"
#include "RequestXmlUnit.h"

namespace {

// The member read switch and channel and the police GenderID are read with
// the same integer rule as Option.ini; what matters here is the error text
// and the fallback.
TEST(KindRequestTest, IntegerTexts)
{
    const std::vector<std::pair<std::string, int32_t>> good = {
        {"0", 0}, {"11", 11}, {"-1", -1}, {"0x10", 16}, {"$1F", 31}, {"-2147483648", -2147483647 - 1}};
    for (const auto& [text, value] : good) {
        EXPECT_EQ(StrToInt(text), value) << text;
        EXPECT_EQ(StrToIntDef(text, -99), value) << text;
    }
    for (const std::string text : {"", " 1", "1a", "a1", "1 ", "1.5", "2147483648", "１"}) {
        EXPECT_EQ(StrToIntDef(text, -99), -99) << text;
        try {
            StrToInt(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const ELockgateError& error) {
            EXPECT_EQ(std::string(error.what()), "'" + text + "' is not a valid integer value");
        }
    }
}

TEST(KindRequestTest, ChildTextsByPosition)
{
    const TRequestXml root(
        "<?xml version='1.0'?><!-- c --><r type='t'>\n  <a>1</a><!-- skipped -->\n  "
        "<b>x<i>y</i>z</b><c><![CDATA[<raw>]]></c><d>&lt;&amp;&#x4E2D;&#25991;</d><e/></r>");
    EXPECT_EQ(root.ChildText(0), "1");
    EXPECT_EQ(root.ChildText(1), "xyz");
    EXPECT_EQ(root.ChildText(2), "<raw>");
    EXPECT_EQ(root.ChildText(3), "<&中文");
    EXPECT_EQ(root.ChildText(4), "");
    EXPECT_EQ(root.OptionalChildText(5), std::nullopt);
    EXPECT_THROW(root.ChildText(5), ELockgateError);
}

TEST(KindRequestTest, RequestTypeIsTrimmedOfControlCharacters)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<r type='  IssueHand  '/>", "IssueHand"},
        {"<r type='&#9;&#10;A B&#13; '/>", "A B"},
        {"<r type=''/>", ""},
        {"<r/>", ""},
        {"<r Type='IssueHand'/>", ""},
    };
    for (const auto& [request, type] : cases)
        EXPECT_EQ(TRequestXml(request).Type(), type) << request;
}

TEST(KindRequestTest, UnreadableRequestsAreErrors)
{
    for (const std::string text : {"", "   ", "<r>", "text", "<r></s>", "<!-- only a comment -->"})
        EXPECT_THROW(TRequestXml{text}, ELockgateError) << text;
}

// Element content needs only "&", "<" and ">" escaped; apostrophes and
// quotes go out as written, so that O'Brien is not sent as O&apos;Brien.
TEST(KindRequestTest, EscapingCoversWhatElementContentNeeds)
{
    EXPECT_EQ(XmlEscape("a<b>&'\"中"), "a&lt;b&gt;&amp;'\"中");
    EXPECT_EQ(XmlEscape("O'Brien"), "O'Brien");
    EXPECT_EQ(XmlEscape(""), "");
}

} // namespace
