#pragma once
// The console's pages as HTML (Chinese, as the windows), their charts drawn
// here as SVG, the style sheet and icon they use, and the CSV export of the
// issue records. Every value put into a page is escaped: room ids and names
// come from the hotel system. The pages run no script and load nothing but
// the console's own style sheet and icon.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "CardJournalUnit.h"
#include "DoorlockRecordManagerUnit.h"

extern const char ConsoleCss[];
extern const char ConsoleIconSvg[];

// & < > " ' written as character references.
std::string HtmlEscaped(std::string_view text);
// A value as a query parameter: every byte but letters, digits and -._~ as %HH.
std::string UrlEncoded(std::string_view text);

// One CSV field: a value that a spreadsheet would take for a formula (it
// starts with = + - @, a tab or a carriage return) gets a leading ', and a
// field with a comma, a quote or a line end is quoted.
std::string CsvField(std::string_view text);
// The records as CSV with a header line, UTF-8 with its byte-order mark (the
// spreadsheets of the front desk read the Chinese names right only so).
std::string IssueRecordsCsv(const std::vector<TDoorlockRecordManager::TIssueRecordRow>& rows);

// What every page but the sign-in carries: which page it is, and the
// session's token for the sign-out form.
struct TPageFrame {
    std::string Path;  // "/status", ...
    std::string Token; // the session's
};

struct TFrontEndStatus {
    std::string Key;  // "xml", "https", "fias", "console": in metrics
    std::string Name; // as the page shows it
    bool On = false, Accepting = false;
    int Port = 0;
    std::size_t Open = 0;
    long RefusedLastHour = 0;
};

struct TStatusView {
    std::string Version;
    long long UptimeSeconds = 0;
    std::vector<TCardJournal::TEncoderState> Encoders;
    std::string StoreDescription;
    bool StoreAnswering = false;
    std::string StoreReason;
    std::size_t SpoolEntries = 0;
    std::vector<TFrontEndStatus> FrontEnds;
    std::vector<std::string> Problems;
};

std::string SignInPage(const std::string& message);
std::string StatusPage(const TStatusView& view, const TPageFrame& frame);

// The filters as the form sent them, shown back in it.
struct TOperationsQuery {
    std::string Room, Outcome, From, To; // Outcome: a CardOutcomeLabel, "failed" or empty
    std::size_t Page = 1;                // from 1
    std::string Problem;                 // why a filter was not understood
};
std::string OperationsPage(const TCardJournal::TPage& rows, const TOperationsQuery& query,
                           std::size_t pageSize, const TPageFrame& frame);

struct TRecordsQuery {
    std::string Room, From, To; // dates, yyyy-mm-dd
    std::size_t Page = 1;
    std::string Problem;
};
// error: why the store could not be searched (empty: rows holds the page).
std::string RecordsPage(const TDoorlockRecordManager::TIssueRecordPage& rows, const TRecordsQuery& query,
                        std::size_t pageSize, const std::string& error, const TPageFrame& frame);

std::string GraphsPage(const std::vector<TCardJournal::THour>& hours,
                       const std::vector<std::pair<std::string, long>>& failures,
                       const std::vector<TCardJournal::TEncoderTimes>& times, const TPageFrame& frame);

// "yyyy-mm-dd hh:nn:ss" of a date-time; "—" for none.
std::string TimeText(TDateTime t);
