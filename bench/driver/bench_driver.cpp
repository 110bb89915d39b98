// Card operations against the simulated encoder at wire speed: how close each
// operation comes to the time its bytes need on a 115200 baud line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "Simulator.h"
#include "lockgate_version.h"
#include "vexacard.h"

namespace {

constexpr const char* kInfo = "0102030405060708090A0B";
// Ten bits per byte are a start bit, eight data bits and a stop bit; at 115200 baud a byte takes
// about 0.087 ms.
constexpr double kBitsPerByte = 10.0; // 8N1
constexpr double kBaud = 115200.0;
constexpr int kRuns = 7;

// The encoder answers a read with 17-byte entries, a device command with one
// 17-byte entry, and a write with the block numbers only.
std::size_t AnswerSize(const std::vector<uint8_t>& request)
{
    // Bytes 3, 4 and 11 are read below, so a request shorter than 12 bytes counts as having no
    // answer.
    if (request.size() < 12)
        return 0;
    const bool read = (request[3] & 0x80) != 0;
    const std::size_t blocks = request[11];
    // Tested before the read flag is used, so such a request counts 31 answer bytes whatever its
    // flag and block count say.
    if (request[4] == 99)
        return 14 + 17;
    // For three blocks a read counts 14 + 17 * 3 = 65 bytes and a write 14 + 3 = 17.
    return read ? 14 + 17 * blocks : 14 + blocks;
}

struct Sample {
    double seconds = 0;
    std::size_t bytes = 0;
    std::size_t exchanges = 0;
    int result = 0;
    // What the simulator itself took per exchange beyond the wire time of the
    // request and its answer, from the arrival of the request's first byte to
    // the writing of the answer's last.
    std::vector<double> simOverheads;
};

constexpr double kAimSimOverhead = 0.0003; // seconds per exchange

// Clears the recorded requests first, so that the bytes and exchanges counted belong to this
// operation. The time is taken before the counting starts, which keeps the bookkeeping out of it.
Sample Measure(encodersim::Simulator& sim, const std::function<int()>& operation)
{
    sim.ClearRequests();
    const auto start = std::chrono::steady_clock::now();
    Sample s;
    s.result = operation();
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& request : sim.Requests()) {
        s.bytes += request.size() + AnswerSize(request);
        ++s.exchanges;
    }
    for (const encodersim::ExchangeTiming& t : sim.Timings()) {
        // For 100 bytes, request and answer together, this is 1000 / 115200 s, or 8.68 ms; the
        // rest of the time spent is the overhead.
        const double wire = static_cast<double>(t.requestBytes + t.answerBytes) * kBitsPerByte / kBaud;
        s.simOverheads.push_back(std::chrono::duration<double>(t.spent).count() - wire);
    }
    return s;
}

// Works on a copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values: 3 for {1, 2, 3, 4}.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Filled by Report over all its runs and read by ReportSimulator, which therefore has to come
// after the reports.
std::vector<double> allSimOverheads;

void Report(const char* name, encodersim::Simulator& sim, const std::function<int()>& operation)
{
    std::vector<Sample> samples;
    for (int i = 0; i < kRuns; ++i) {
        samples.push_back(Measure(sim, operation));
        // A failed run is reported but kept, so its time still takes part in the median.
        if (samples.back().result == -1)
            std::printf("  %s failed with status %d\n", name, GetLastErrno());
        allSimOverheads.insert(allSimOverheads.end(), samples.back().simOverheads.begin(),
                               samples.back().simOverheads.end());
    }
    // Whole samples are sorted, so the median time is printed with the bytes and exchanges of the
    // same run; seven runs give index 3.
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    const Sample& median = samples[samples.size() / 2];
    const double wire = static_cast<double>(median.bytes) * kBitsPerByte / kBaud;
    // Three exchanges of 115 bytes in all have a wire time of 9.98 ms and a budget of 1.2 * 9.98 +
    // 3 * 2 = 17.98 ms.
    const double budget = 1.2 * wire + 0.002 * static_cast<double>(median.exchanges);
    std::printf("%-16s time %7.2f ms  wire %6.2f ms (%3zu bytes, %zu exchanges)  time/wire %.3f  "
                "time/(1.2*wire+2ms*exchanges) %.2f  beyond the wire per exchange %.3f ms\n",
                name, median.seconds * 1e3, wire * 1e3, median.bytes, median.exchanges, median.seconds / wire,
                median.seconds / budget,
                (median.seconds - wire) * 1e3 /
                    static_cast<double>(std::max<std::size_t>(1, median.exchanges)));
}

// The simulator's own share: what it adds to an exchange beyond the line's time.
void ReportSimulator()
{
    // For an empty vector max_element gives the end iterator, which must not be dereferenced.
    if (allSimOverheads.empty())
        return;
    const double median = Median(allSimOverheads);
    const double worst = *std::max_element(allSimOverheads.begin(), allSimOverheads.end());
    std::printf("encodersim --wire-speed, its own time per exchange beyond the wire time: median %.3f ms, "
                "worst %.3f ms over %zu exchanges; median/aim(%.1f ms) %.2f\n",
                median * 1e3, worst * 1e3, allSimOverheads.size(), kAimSimOverhead * 1e3,
                median / kAimSimOverhead);
}

const char Usage[] = "Usage: bench_driver\n"
                     "   or: bench_driver --version | --help\n"
                     "Times libvexacard's card operations against the simulated encoder at wire\n"
                     "speed and prints each beside the time its bytes need on a 115200 baud line;\n"
                     "it never fails.\n"
                     "  --version  print the version and exit\n"
                     "  --help     print this text and exit\n";

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("bench_driver " LOCKGATE_VERSION);
            return 0;
        }
        std::fprintf(stderr, "bench_driver: unknown argument %s\n%s", arg.c_str(), Usage);
        return 2;
    }
    try {
        std::string dir = (std::filesystem::temp_directory_path() / "bench-driver-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            std::printf("cannot make a temporary directory\n");
            return 0;
        }
        const std::string link = dir + "/encoder";
        encodersim::Simulator sim(link);
        encodersim::FaultConfig paced;
        paced.wirePacing = true;
        sim.SetFaults(paced);
        sim.PlaceCard(encodersim::MifareCard::Prepared(kInfo, 1));
        sim.Start();

        DriverHandle* handle = DriverCreate(kInfo, link.c_str(), 1);
        GuestCardRecord stay{};
        stay.StartYear = 2016;
        stay.StartMonth = 3;
        stay.StartDay = 23;
        stay.StartHour = 22;
        stay.RoomNo = 1;
        stay.EndYear = 2016;
        stay.EndMonth = 3;
        stay.EndDay = 24;
        stay.EndHour = 12;
        GuestCardRecord read{};
        std::printf(
            "median of %d runs; the simulated line runs at 115200 baud 8N1 both ways, wire time counts "
            "request and answer bytes\n",
            kRuns);
        Report("CreateGuestCard", sim, [&] { return CreateGuestCard(handle, &stay); });
        Report("ReadCardInfo", sim, [&] { return ReadCardInfo(handle, &read); });
        Report("DestroyGuestCard", sim, [&] { return DestroyGuestCard(handle); });
        ReportSimulator();

        encodersim::FaultConfig silent;
        silent.silent = true;
        sim.SetFaults(silent);
        const Sample none = Measure(sim, [&] { return ReadCardInfo(handle, &read); });
        std::printf("silent encoder   ReadCardInfo %.2f s (status %d)\n", none.seconds, GetLastErrno());

        DriverRefDeallocate(handle);
        sim.Stop();
        std::filesystem::remove_all(dir);
    } catch (const std::exception& e) {
        std::printf("benchmark could not run: %s\n", e.what());
    }
    return 0;
}
