/*
 * Formats the benchmark's figures and prints the collected rows as one aligned table, each with a
 * verdict against its aim.
 */
#include "BenchTable.h"

#include <cstdarg>
#include <cstdio>

namespace bench {

// Text beyond 255 characters is cut off.
std::string Format(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void Table::Print() const
{
    std::printf("\n%-44s %-34s %-34s %6s  %s\n", "figure", "lockgate", "reference", "ratio", "aim");
    for (const Row& r : rows_) {
        // With an aim of 1.05 as a ceiling, a ratio of 1.04 is met and 1.06 is not.
        const bool met = r.atLeast ? r.ratio >= r.aim : r.ratio <= r.aim;
        std::printf("%-44s %-34s %-34s %6.2f  %s %.2f %s%s%s\n", r.figure.c_str(), r.ours.c_str(),
                    r.reference.c_str(), r.ratio, r.atLeast ? ">=" : "<=", r.aim, met ? "met" : "NOT MET",
                    r.note.empty() ? "" : "  ", r.note.c_str());
    }
    std::fflush(stdout);
}

} // namespace bench
