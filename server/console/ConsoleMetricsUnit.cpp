/*
 * Turns one snapshot of the card journal and the service's gauges into the text a Prometheus
 * scrape reads. MetricsText appends to one string, family by family: Family writes the two header
 * lines and the samples follow, as the format wants the lines of one family together. Label puts
 * each label value through MetricsLabelValue, while names and help texts are written as they are.
 * Nothing here keeps state or takes a lock.
 */
#include "ConsoleMetricsUnit.h"

#include <cstdio>

#include "Utf8Unit.h"

const char MetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

std::string Number(double value)
{
    // Seventeen significant digits give back the same double when parsed, so 0.1 becomes
    // 0.10000000000000001; the longest result, about 24 characters, fits.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The help text goes out unescaped, so it must hold no line feed or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

std::string Label(const char* name, std::string_view value)
{
    return std::string(name) + "=\"" + MetricsLabelValue(value) + "\"";
}

void Operations(std::string& out, const TCardJournal::TSnapshot& journal)
{
    Family(out, "lockgate_card_operations_total", "counter",
           "Card operations carried out, by front end, kind (new, copy, read, erase) and outcome.");
    for (const auto& [key, count] : journal.Operations)
        out += "lockgate_card_operations_total{" + Label("front_end", key.FrontEnd) + "," +
               Label("kind", key.Kind) + "," + Label("outcome", key.Outcome) + "} " + std::to_string(count) +
               "\n";
}

void Times(std::string& out, const TCardJournal::TSnapshot& journal)
{
    Family(out, "lockgate_card_operation_seconds", "histogram", "Time of a card operation at its encoder.");
    const auto& bounds = TCardJournal::Buckets();
    for (const auto& [encoder, histogram] : journal.Times) {
        const std::string name = Label("encoder", encoder);
        // The journal counts each bucket alone but the format wants each bucket to include the
        // smaller ones: counts 2, 3, 1 go out as 2, 5, 6.
        uint64_t cumulative = 0;
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            cumulative += i < histogram.Counts.size() ? histogram.Counts[i] : 0;
            out += "lockgate_card_operation_seconds_bucket{" + name + ",le=\"" + Number(bounds[i]) + "\"} " +
                   std::to_string(cumulative) + "\n";
        }
        // Count also holds the operations over the last bound, so with one such the +Inf line says
        // 7, and the _count line must equal it.
        out += "lockgate_card_operation_seconds_bucket{" + name + ",le=\"+Inf\"} " +
               std::to_string(histogram.Count) + "\n";
        out += "lockgate_card_operation_seconds_sum{" + name + "} " + Number(histogram.Sum) + "\n";
        out +=
            "lockgate_card_operation_seconds_count{" + name + "} " + std::to_string(histogram.Count) + "\n";
    }
}

void FrontEnds(std::string& out, const TMetricsGauges& gauges)
{
    Family(out, "lockgate_open_connections", "gauge", "Connections open now, by front end.");
    // A front end that is not set up gets no sample at all, so a 0 in the up family means one that
    // is set up but does not serve.
    for (const TFrontEndGauge& frontEnd : gauges.FrontEnds)
        if (frontEnd.On)
            out += "lockgate_open_connections{" + Label("front_end", frontEnd.FrontEnd) + "} " +
                   std::to_string(frontEnd.Open) + "\n";
    Family(out, "lockgate_front_end_up", "gauge", "1 while a front end that is set up serves, else 0.");
    for (const TFrontEndGauge& frontEnd : gauges.FrontEnds)
        if (frontEnd.On)
            out += "lockgate_front_end_up{" + Label("front_end", frontEnd.FrontEnd) + "} " +
                   (frontEnd.Accepting ? "1" : "0") + "\n";
}

} // namespace

std::string MetricsText(const TCardJournal::TSnapshot& journal, const TMetricsGauges& gauges)
{
    std::string out;
    out.reserve(4096);
    Operations(out, journal);
    Times(out, journal);
    FrontEnds(out, gauges);
    Family(out, "lockgate_spool_entries", "gauge",
           "Issue records waiting in the spool for the record store.");
    out += "lockgate_spool_entries " + std::to_string(gauges.SpoolEntries) + "\n";
    Family(out, "lockgate_store_up", "gauge", "1 while the record store answers, else 0.");
    out += std::string("lockgate_store_up ") + (gauges.StoreAnswering ? "1" : "0") + "\n";
    Family(out, "lockgate_startup_problems", "gauge",
           "Start-up problems still open (lockgate --check names them).");
    out += "lockgate_startup_problems " + std::to_string(gauges.StartUpProblems) + "\n";
    return out;
}

std::string MetricsLabelValue(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = Utf8SequenceAt(text.substr(i), code);
        if (length == 0) {
            // One bad byte gives one replacement and the scan moves on by one, so a good character
            // right after it survives.
            out += "\xEF\xBF\xBD"; // U+FFFD
            ++i;
            continue;
        }
        // Testing the first byte is enough: the three escaped characters are ASCII, and longer
        // UTF-8 sequences start with a byte above 0x7F.
        const char c = text[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}
