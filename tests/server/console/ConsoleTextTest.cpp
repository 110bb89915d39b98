/*
 * Checks the text the console puts out as HTML pages, CSV exports and metrics, which each have
 * their own escaping rules. The first test and the label test call one escaping function with
 * pairs of input and output, while others build a whole page or export and search it for telling
 * pieces. Where a journal is needed, operations go in through Ended and come back out through
 * Snapshot or Find, so an operation must be filled in before Ended is called.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "ConsoleMetricsUnit.h"
#include "ConsolePagesUnit.h"

namespace {

TEST(ConsoleText, HtmlEscapesEveryCharacterThatCouldEndAnAttributeOrStartATag)
{
    EXPECT_EQ(HtmlEscaped("<script>alert('x')</script>&\"房间\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;房间&quot;");
    EXPECT_EQ(HtmlEscaped(""), "");
}

TEST(ConsoleText, CsvFieldsGuardFormulasAndQuoteWhatNeedsIt)
{
    struct TCase {
        const char* In;
        const char* Out;
    };
    // Two rules act independently here. A leading =, +, -, @, tab or carriage return gets an
    // apostrophe, and a comma, quote or line break puts the field in quotes with inner quotes
    // doubled. The HYPERLINK case needs both, with the apostrophe inside the quotes; the last case
    // stays as it is because its = is not the first character.
    const TCase cases[] = {
        {"205", "205"},
        {"", ""},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\r=1", "\"'\r=1\""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"李=雷", "李=雷"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(CsvField(c.In), c.Out) << c.In;
}

TEST(ConsoleText, TheCsvExportStartsWithItsMarkAndHeaderAndGuardsEveryColumn)
{
    TDoorlockRecordManager::TIssueRecordRow row;
    row.Id = 7;
    row.RegisterId = "=cmd|' /C calc'!A0";
    row.CardNo = "2601011200123";
    row.RoomNo = "123";
    row.GuestName = "李雷, Jr.";
    row.OpratingTime = TDateTime{46000.5};
    const std::string csv = IssueRecordsCsv({row});
    // Searching backwards from position 0 can match only at the very start, so a result of 0
    // proves the prefix. The three bytes are the UTF-8 byte order mark.
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBFId,RegisterId,CardNo,RoomNo,", 0), 0u);
    // The leading line break ties the match to the start of the data row. The register id gets its
    // apostrophe but no quotes, as it holds no comma, double quote or line break.
    EXPECT_NE(csv.find("\r\n7,'=cmd|' /C calc'!A0,2601011200123,123,1,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"李雷, Jr.\""), std::string::npos);
}

TEST(ConsoleText, MetricsLabelValuesAreEscapedAndKeptUtf8)
{
    struct TCase {
        std::string In, Out;
    };
    // Backslash, double quote and newline become backslash sequences. The byte FF can't occur in
    // UTF-8, so it is replaced by U+FFFD, which is EF BF BD.
    const TCase cases[] = {
        {"ENC-A", "ENC-A"},
        {"a\\b", "a\\\\b"},
        {"say \"x\"", "say \\\"x\\\""},
        {"line\nbreak", "line\\nbreak"},
        {"前台", "前台"},
        {std::string("bad\xFF"), "bad\xEF\xBF\xBD"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(MetricsLabelValue(c.In), c.Out) << c.In;
}

TEST(ConsoleText, MetricsTextHasOneTypeAndHelpPerFamilyAndCumulativeBuckets)
{
    TCardJournal journal;
    TCardOperation op;
    op.FrontEnd = "xml";
    op.Encoder = "E\"1";
    op.Outcome = TCardOutcomeKind::Written;
    op.Duration = std::chrono::milliseconds(200);
    journal.Ended(op);
    // The same object goes in again with new values, so the counts expected below hold only if the
    // first Ended call took in its own outcome and duration.
    op.Duration = std::chrono::milliseconds(3000);
    op.Outcome = TCardOutcomeKind::EncoderBusy;
    journal.Ended(op);
    TMetricsGauges gauges;
    gauges.FrontEnds = {{"xml", true, true, 3}, {"https", false, false, 0}};
    gauges.SpoolEntries = 2;
    gauges.StoreAnswering = true;
    gauges.StartUpProblems = 1;
    const std::string text = MetricsText(journal.Snapshot(), gauges);

    // A sample is a name, optional labels, one space and a value. Inside a label value a bare
    // quote ends the value and a backslash must take another character with it, so the encoder E"1
    // matches only when its quote is escaped.
    const std::regex sample(
        R"re(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-z_]+="([^"\\]|\\.)*",?)*\})? -?[0-9.e+Inf]+$)re");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#') {
            EXPECT_TRUE(std::regex_match(line, sample)) << line;
        }
    }
    // Buckets are cumulative: 200 ms counts from le="0.25" on, 3000 ms joins it by le="5", and
    // +Inf equals the count of 2. The newline ending each sample keeps a value of 2 from matching
    // 20.
    for (const char* expected :
         {"lockgate_card_operations_total{front_end=\"xml\",kind=\"new\",outcome=\"ok\"} 1\n",
          "lockgate_card_operations_total{front_end=\"xml\",kind=\"new\",outcome=\"encoder_busy\"} 1\n",
          "lockgate_card_operation_seconds_bucket{encoder=\"E\\\"1\",le=\"0.25\"} 1\n",
          "lockgate_card_operation_seconds_bucket{encoder=\"E\\\"1\",le=\"5\"} 2\n",
          "lockgate_card_operation_seconds_bucket{encoder=\"E\\\"1\",le=\"+Inf\"} 2\n",
          "lockgate_card_operation_seconds_count{encoder=\"E\\\"1\"} 2\n",
          "lockgate_open_connections{front_end=\"xml\"} 3\n", "lockgate_spool_entries 2\n",
          "lockgate_store_up 1\n", "lockgate_startup_problems 1\n",
          "# TYPE lockgate_card_operation_seconds histogram\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    // A front end that is not set up has no series.
    EXPECT_EQ(text.find("front_end=\"https\""), std::string::npos);
}

TEST(ConsoleText, PagesEscapeWhatTheHotelSystemSent)
{
    const std::string attack = "<img src=x onerror=alert(1)>\"'";
    TCardJournal journal;
    TCardOperation op;
    op.Room = attack;
    op.Encoder = attack;
    op.Reason = attack;
    op.Outcome = TCardOutcomeKind::Refused;
    journal.Ended(op);
    TOperationsQuery query;
    query.Room = attack;
    const std::string operations = OperationsPage(journal.Find({}, 0, 50), query, 50, {"/operations", "tok"});
    TStatusView view;
    view.Encoders = journal.Snapshot().Encoders;
    view.StoreReason = attack;
    view.Problems = {attack};
    const std::string status = StatusPage(view, {"/status", "tok"});
    TDoorlockRecordManager::TIssueRecordPage records;
    records.Rows.resize(1);
    records.Rows[0].RoomNo = attack;
    records.Rows[0].GuestName = attack;
    records.Total = 1;
    const std::string recordsPage =
        RecordsPage(records, {attack, "", "", 1, ""}, 50, "", {"/records", "tok"});
    const std::string graphs =
        GraphsPage(journal.CardsPerHour(Now()), {{attack, 1}}, {{attack, 1, 0.1, 0.2}}, {"/graphs", "tok"});
    // The escaped form must be present as well, so a page that merely dropped the value would
    // fail. The raw quote pair is the tail of the attack text and would show a value that was only
    // partly escaped.
    for (const std::string* page : {&operations, &status, &recordsPage, &graphs}) {
        EXPECT_EQ(page->find("<img"), std::string::npos);
        EXPECT_EQ(page->find("\"'"), std::string::npos);
        EXPECT_NE(page->find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
        // No script of any kind, so the policy of the pages can forbid them all.
        EXPECT_EQ(page->find("<script"), std::string::npos);
        EXPECT_EQ(page->find("style="), std::string::npos);
    }
}

TEST(ConsoleText, PagerKeepsTheFiltersEncoded)
{
    TCardJournal journal;
    // At 50 a page, 120 matches make three pages, the last with 20, so page 2 needs links both
    // ways.
    for (int i = 0; i < 120; ++i) {
        TCardOperation op;
        op.Room = "20&5";
        journal.Ended(op);
    }
    TOperationsQuery query;
    query.Room = "20&5";
    query.Page = 2;
    const std::string page =
        OperationsPage(journal.Find({"20&5", {}, false, {}, {}}, 50, 50), query, 50, {"/operations", "t"});
    // Two encodings apply: the & in the room becomes %26, or the room would end at 20, and the &
    // between parameters becomes &amp; for the HTML attribute.
    EXPECT_NE(page.find("href=\"/operations?room=20%265&amp;page=1\""), std::string::npos);
    EXPECT_NE(page.find("href=\"/operations?room=20%265&amp;page=3\""), std::string::npos);
    EXPECT_NE(page.find("第 2 / 3 页"), std::string::npos);
}

} // namespace
