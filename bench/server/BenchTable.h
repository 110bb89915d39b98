#pragma once
// The benchmark's one table: each figure beside its reference, their ratio
// and the aim it is held against. Figures are added by the parts of the
// benchmark (throughput, card issue, further stores) and printed together.
#include <string>
#include <vector>

namespace bench {

struct Row {
    std::string figure;    // what was measured, e.g. "ReadCard, 10 clients, all cores"
    std::string ours;      // lockgate's figure as text
    std::string reference; // the reference's figure as text
    double ratio = 0;      // ours / reference, in the sense the aim gives
    double aim = 0;
    bool atLeast = true; // the aim is a floor (true) or a ceiling (false)
    std::string note;    // failures and the like
};

class Table {
public:
    void Add(Row row) { rows_.push_back(std::move(row)); }
    void Print() const;

private:
    std::vector<Row> rows_;
};

// "%.0f/s p50 %.2f p99 %.2f ms" and the like.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace bench
