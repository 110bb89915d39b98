#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "BenchClient.h"
#include "BenchFigures.h"
#include "BenchHome.h"
#include "Encoder.h"
#include "EncoderFrame.h"
#include "Simulator.h"
#include "TestStay.h"
#include "vexacard.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The same card written by the driver library in this process, through the
// store-off rig's simulator while its lockgate is idle (the port is opened
// per operation, so the two take turns): what a card costs without lockgate,
// measured in the same turns and under the same load as lockgate.
struct DriverAlone {
    explicit DriverAlone(const std::filesystem::path& link)
        : handle(DriverCreate(kInfoCode, link.string().c_str(), 1))
    {
        // The stay of lockgate's request (kIssueRequest).
        const e2e::Stay& s = e2e::TheStay();
        stay.StartYear = s.checkIn.Year();
        stay.StartMonth = static_cast<int32_t>(s.checkIn.Month());
        stay.StartDay = static_cast<int32_t>(s.checkIn.Day());
        stay.StartHour = s.checkIn.Hour();
        stay.StartMinute = s.checkIn.Minute();
        stay.RoomNo = 3;
        stay.EndYear = s.checkOut.Year();
        stay.EndMonth = static_cast<int32_t>(s.checkOut.Month());
        stay.EndDay = static_cast<int32_t>(s.checkOut.Day());
        stay.EndHour = s.checkOut.Hour();
        stay.EndMinute = s.checkOut.Minute();
    }
    ~DriverAlone() { DriverRefDeallocate(handle); }
    DriverAlone(const DriverAlone&) = delete;
    DriverAlone& operator=(const DriverAlone&) = delete;

    DriverHandle* handle;
    GuestCardRecord stay{};
    std::vector<double> samples;
    long failures = 0;

    void Issue(int count)
    {
        for (int i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            const int result = CreateGuestCard(handle, &stay);
            samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            failures += result == -1 ? 1 : 0;
        }
    }
};

void AddIssueRow(Table& table, WireSpeedDesk& rig, const char* label, double wireMs, double aim)
{
    std::sort(rig.samples.begin(), rig.samples.end());
    const double median = Percentile(rig.samples, 0.5);
    Row row;
    row.figure = Format("IssueCard at wire speed, %s", label);
    row.ours =
        Format("p50 %.2f p99 %.2f min %.2f ms", median, Percentile(rig.samples, 0.99), rig.samples.front());
    row.reference = Format("wire %.2f ms", wireMs);
    row.ratio = median / wireMs;
    row.aim = aim;
    row.atLeast = false;
    if (rig.failures)
        row.note = Format("%ld of %zu issues not answered with success", rig.failures, rig.samples.size());
    std::printf("  %s: %s | %s\n", row.figure.c_str(), row.ours.c_str(), row.reference.c_str());
    table.Add(row);
}

} // namespace

// Bytes on the line for one IssueCard: the driver's three requests and the
// simulator's answers to them (guest read, guest write, signal).
std::size_t IssueWireBytes()
{
    using namespace encodersim;
    Encoder encoder;
    encoder.Place(MifareCard::Prepared(kInfoCode, 1), std::nullopt);
    const auto key = DefaultSectorKey();
    Frame read{kFlagsBase | kReadFlag, 1, key, false, {}};
    for (uint8_t b = 0; b < 3; ++b)
        read.entries.push_back({b, false, {}});
    Frame write{kFlagsBase, 1, key, false, {{0, true, {}}, {1, true, {}}}};
    Frame signal{kFlagsBase, kDeviceSector, key, false, {{0, true, {6, 4, 0x80, 20, 0xFE, 0xA9}}}};
    std::size_t total = 0;
    for (const Frame* request : {&read, &write, &signal}) {
        std::size_t requestSize = 14;
        for (const auto& e : request->entries)
            requestSize += e.hasData ? 17 : 1;
        const auto answer = EncodeAnswer(encoder.Answer(*request), Trailer::Fixed);
        total += requestSize + (answer ? answer->size() : 0);
    }
    return total;
}

void AddIssueAtWireSpeed(Table& table, const std::filesystem::path& home, const Settings& settings)
{
    WireSpeedDesk off(home / "store-off", false);
    WireSpeedDesk on(home / "store-on", true);
    DriverAlone driver(home / "store-off" / "encoder");
    off.Issue(1); // warm-up: the driver's first open, the database's first page
    on.Issue(1);
    driver.Issue(1);
    off.samples.clear();
    on.samples.clear();
    driver.samples.clear();
    for (int turn = 0; turn < settings.turns; ++turn) {
        off.Issue(settings.issues);
        on.Issue(settings.issues);
        driver.Issue(settings.issues);
    }
    const double wireMs = static_cast<double>(IssueWireBytes()) * 10.0 / 115200.0 * 1000.0;
    AddIssueRow(table, off, "store off", wireMs, 1.05);
    AddIssueRow(table, on, "store on", wireMs, 1.10);
    // Not an aim: the share of the wire time that the line's two ends (the
    // driver and the simulator in their processes, their wake-ups through the
    // pseudo-terminal) take under this machine's load, which lockgate cannot
    // go below; the rows above minus this one are lockgate's own.
    std::sort(driver.samples.begin(), driver.samples.end());
    const double driverMedian = Percentile(driver.samples, 0.5);
    std::printf("  the driver alone, same simulator and turns: p50 %.2f p99 %.2f min %.2f ms: %.3f x wire; "
                "lockgate adds p50 %.2f ms (store off), %.2f ms (store on)\n",
                driverMedian, Percentile(driver.samples, 0.99), driver.samples.front(), driverMedian / wireMs,
                Percentile(off.samples, 0.5) - driverMedian, Percentile(on.samples, 0.5) - driverMedian);
    if (driver.failures)
        std::printf("  the driver alone: %ld of %zu issues failed\n", driver.failures, driver.samples.size());
}

} // namespace bench
