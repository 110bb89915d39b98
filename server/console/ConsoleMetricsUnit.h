#pragma once
// /metrics in the Prometheus text format (version 0.0.4): the card
// operations by front end, kind and outcome, their time per encoder as a
// histogram, and the gauges of the service's health.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "CardJournalUnit.h"

struct TFrontEndGauge {
    std::string FrontEnd;   // "xml", "https", "fias", "console"
    bool On = false;        // set up to serve
    bool Accepting = false; // serving now
    std::size_t Open = 0;   // connections open now
};

struct TMetricsGauges {
    std::vector<TFrontEndGauge> FrontEnds;
    std::size_t SpoolEntries = 0;
    bool StoreAnswering = false;
    std::size_t StartUpProblems = 0;
};

// The Content-Type of the text.
extern const char MetricsContentType[];

std::string MetricsText(const TCardJournal::TSnapshot& journal, const TMetricsGauges& gauges);

// A label value as the format quotes it: backslash, double quote and line
// feed escaped; bytes that are not UTF-8 replaced, so that the text stays
// readable by every parser.
std::string MetricsLabelValue(std::string_view text);
