// The FIAS front end at wire speed: lockgate --headless connects (client
// mode, its usual role) to a hotel system of the benchmark's own on
// loopback, one encoder behind it in encodersim --wire-speed, the room table
// and the issue records on.
//  1. A KR new key (with its serial number read for $2) from the moment the
//     record is sent to the moment its KA is read, beside the card's own
//     time: the same card and serial query by the driver library alone on
//     the same simulator, in the same turns.
//  2. A KR whose card is in progress when the hotel system sends an LS (the
//     link's alive check and description, both ways), beside KR alone.
//  3. The link dropped by the hotel system while a card is being made, and
//     made again by lockgate: each card in progress must be on the encoder
//     and in the log once the link is back.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "BenchClient.h"
#include "BenchFigures.h"
#include "BenchHome.h"
#include "Encoder.h"
#include "EncoderFrame.h"
#include "FiasPms.h"
#include "Simulator.h"
#include "TestStay.h"
#include "vexacard.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fiastest::TPmsConnection;
using fiastest::TPmsListener;

// Rooms 401 to 420 of the room map, building 1 floor 2, room codes 1 to 20.
constexpr int kRooms = 20;

double Since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string FiasDay(const e2e::StayTime& t)
{
    return t.CardDate().substr(2, 6);
}

std::string KeyRequest(int room, const char* type = "N")
{
    const e2e::Stay& stay = e2e::TheStay();
    return "KR|WS1|KC1|KT" + std::string(type) + "|RN" + std::to_string(400 + room) + "|G#B1|GA" +
           FiasDay(stay.checkIn) + "|GD" + FiasDay(stay.checkOut) + "|DT" +
           stay.checkOut.Time().substr(0, 5) + "|GNBench|";
}

// The same card and serial query as lockgate's KR, by the driver alone.
struct CardAlone {
    explicit CardAlone(const std::filesystem::path& link) : handle(DriverCreate(kInfoCode, link.c_str(), 1))
    {
        const e2e::Stay& s = e2e::TheStay();
        record.StartYear = s.checkIn.Year();
        record.StartMonth = static_cast<int32_t>(s.checkIn.Month());
        record.StartDay = static_cast<int32_t>(s.checkIn.Day());
        record.StartHour = s.checkIn.Hour();
        record.BuildingNo = 1;
        record.FloorNo = 2;
        record.RoomNo = 1;
        record.EndYear = s.checkOut.Year();
        record.EndMonth = static_cast<int32_t>(s.checkOut.Month());
        record.EndDay = static_cast<int32_t>(s.checkOut.Day());
        record.EndHour = s.checkOut.Hour();
    }
    ~CardAlone() { DriverRefDeallocate(handle); }
    CardAlone(const CardAlone&) = delete;
    CardAlone& operator=(const CardAlone&) = delete;

    void Make(int count)
    {
        for (int i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            const bool ok = CreateGuestCard(handle, &record) == 0 && GetMifareCardPhyID(handle) != -1;
            samples.push_back(Since(t0));
            failures += ok ? 0 : 1;
        }
    }

    DriverHandle* handle;
    GuestCardRecord record{};
    std::vector<double> samples;
    long failures = 0;
};

// One lockgate with its FIAS link to the benchmark's hotel system.
struct FiasDesk {
    explicit FiasDesk(const std::filesystem::path& home) : home_(home)
    {
        std::filesystem::create_directories(home);
        const std::string card = (home / "card.mfd").string();
        RunProgram(ENCODERSIM_BIN, {"make-card", card, "--info", kInfoCode, "--sector", "1"});
        sim = std::make_unique<BenchProcess>(ENCODERSIM_BIN,
                                             std::vector<std::string>{"serve", "--link",
                                                                      (home / "encoder").string(), "--card",
                                                                      card, "--wire-speed"},
                                             "encodersim: listening on", 10s);
        std::ofstream rooms(home / "RoomMap.csv", std::ios::binary);
        rooms << "roomId,building,floor,room\n";
        for (int room = 1; room <= kRooms; ++room)
            rooms << 400 + room << ",1,2," << room << "\n";
        rooms.close();
        LockgateSetup setup;
        setup.pinCode = kInfoCode;
        setup.store = true;
        std::ostringstream more;
        more << "[Encoder.1]\r\nPortName=" << (home / "encoder").string() << "\r\nPinCode=" << kInfoCode
             << "\r\nSector=1\r\n[FiasFrontEnd]\r\nMode=client\r\nHost=127.0.0.1\r\nPort=" << pms.Port()
             << "\r\n";
        setup.moreOptions = more.str();
        lockgate = std::make_unique<BenchLockgate>(home, setup);
        Connect();
    }

    // The link accepted and made alive, as the hotel system's interface does.
    void Connect()
    {
        // After a drop lockgate waits 1 s, then 2, 4 ... before it connects again.
        link = pms.Accept(20s);
        if (!link)
            throw std::runtime_error("lockgate's FIAS link did not connect");
        link->SendRecord("LS|DA260310|TI080000|");
        if (link->ReadDescription(5s).size() != 6)
            throw std::runtime_error("lockgate did not describe its FIAS link");
        link->SendRecord("LA|DA260310|TI080002|");
    }

    // A KR and its KA, timed; with ls, an LS goes out while the card is made.
    void Key(int room, bool ls = false)
    {
        lastRoom = room;
        const auto t0 = Clock::now();
        link->SendRecord(KeyRequest(room));
        if (ls)
            link->SendRecord("LS|DA260310|TI080000|");
        std::vector<std::string> skipped;
        const auto answer = link->WaitRecord("KA|", 10s, &skipped);
        (ls ? withLs : samples).push_back(Since(t0));
        failures += answer && answer->find("|ASOK|") != std::string::npos ? 0 : 1;
        if (ls) {
            // The description and its LA, whichever way they came with the answer.
            const bool described =
                std::count_if(skipped.begin(), skipped.end(),
                              [](const std::string& r) { return r.rfind("LA|", 0) == 0; }) == 1 ||
                link->WaitRecord("LA|", 5s).has_value();
            link->SendRecord("LA|DA260310|TI080002|");
            failures += described ? 0 : 1;
        }
    }

    std::string Log() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(home_))
            if (entry.path().extension() == ".LOG") {
                std::ifstream in(entry.path(), std::ios::binary);
                text += std::string(std::istreambuf_iterator<char>(in), {});
            }
        return text;
    }

    std::size_t LogCount(const std::string& text) const
    {
        const std::string log = Log();
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    // The link dropped with a card in progress for the room after the last
    // one, and made again; answers whether that card is on the encoder (KZ)
    // and logged as made.
    bool DropMidCard(double& backMs)
    {
        const int room = lastRoom % kRooms + 1;
        lastRoom = room;
        const std::string request = KeyRequest(room);
        const std::string made = "房间(" + std::to_string(400 + room) + ")发卡成功";
        const std::size_t taken = LogCount("FIAS < " + request), madeBefore = LogCount(made);
        link->SendRecord(request);
        // In progress once lockgate has read it: the card is then its worker's.
        const auto deadline = Clock::now() + 5s;
        while (LogCount("FIAS < " + request) == taken && Clock::now() < deadline) {
        }
        link->Close();
        const auto t0 = Clock::now();
        Connect();
        backMs = Since(t0);
        std::optional<std::string> read;
        for (int attempt = 0; attempt < 20 && (!read || read->find("|ASBY|") != std::string::npos);
             ++attempt) {
            link->SendRecord("KZ|KC1|WS1|");
            read = link->WaitRecord("KZ|", 10s);
        }
        const bool onCard = read && read->find("|ASOK|") != std::string::npos &&
                            read->find("|RN" + std::to_string(400 + room) + "|") != std::string::npos;
        return onCard && LogCount(made) == madeBefore + 1;
    }

    std::filesystem::path home_;
    TPmsListener pms;
    std::unique_ptr<BenchProcess> sim;
    std::unique_ptr<BenchLockgate> lockgate;
    std::unique_ptr<TPmsConnection> link;
    std::vector<double> samples, withLs;
    long failures = 0;
    int lastRoom = 1;
};

// Bytes on the line for the serial query after a card: the device sector's
// command and its answer, of the same shape as the signal's.
std::size_t SerialWireBytes()
{
    using namespace encodersim;
    Encoder encoder;
    encoder.Place(MifareCard::Prepared(kInfoCode, 1), std::nullopt);
    Frame serial{kFlagsBase, kDeviceSector, DefaultSectorKey(), false, {{0, true, {7, 4, 0, 0, 0, 0}}}};
    const auto answer = EncodeAnswer(encoder.Answer(serial), Trailer::Fixed);
    return 14 + 17 + (answer ? answer->size() : 0);
}

double Median(std::vector<double>& samples)
{
    std::sort(samples.begin(), samples.end());
    return Percentile(samples, 0.5);
}

void AddKeyRow(Table& table, FiasDesk& desk, CardAlone& alone)
{
    const double ours = Median(desk.samples);
    const double own = Median(alone.samples);
    const double wireMs =
        static_cast<double>(IssueWireBytes() + SerialWireBytes()) * 10.0 / 115200.0 * 1000.0;
    Row row;
    row.figure = "FIAS KR at wire speed / the card's own time";
    row.ours = Format("p50 %.2f p99 %.2f ms", ours, Percentile(desk.samples, 0.99));
    row.reference = Format("driver alone p50 %.2f ms (wire %.2f)", own, wireMs);
    row.ratio = ours / own;
    // 1.05 x the card's own time plus 1 ms, as a ratio of this run.
    row.aim = (1.05 * own + 1.0) / own;
    row.atLeast = false;
    row.note = Format("lockgate adds %.2f ms; %.3f x wire", ours - own, ours / wireMs);
    if (desk.failures || alone.failures)
        row.note += Format("; %ld KR, %ld driver cards failed", desk.failures, alone.failures);
    std::printf("  %s: %s | %s\n", row.figure.c_str(), row.ours.c_str(), row.reference.c_str());
    table.Add(row);
}

void AddAliveRow(Table& table, FiasDesk& desk)
{
    const double ours = Median(desk.withLs);
    const double alone = Median(desk.samples);
    Row row;
    row.figure = "FIAS KR with an LS mid-card / KR alone";
    row.ours = Format("p50 %.2f ms, %zu KA", ours, desk.withLs.size());
    row.reference = Format("p50 %.2f ms", alone);
    row.ratio = ours / alone;
    row.aim = (1.05 * alone + 1.0) / alone;
    row.atLeast = false;
    if (desk.failures)
        row.note = Format("%ld answers not OK or descriptions missing", desk.failures);
    table.Add(row);
}

void AddDropRow(Table& table, int dropped, int kept, std::vector<double>& backMs)
{
    Row row;
    row.figure = "FIAS cards in progress at a drop, kept";
    row.ours = Format("%d of %d", kept, dropped);
    std::string back;
    for (const double ms : backMs)
        back += Format("%s%.0f", back.empty() ? "" : ", ", ms);
    row.reference = "link back in " + back + " ms";
    row.ratio = dropped ? static_cast<double>(kept) / dropped : 0;
    row.aim = 1.0;
    row.atLeast = true;
    table.Add(row);
}

} // namespace

void AddFiasAtWireSpeed(Table& table, const std::filesystem::path& home, const Settings& settings)
{
    FiasDesk desk(home);
    CardAlone alone(home / "encoder");
    desk.Key(1); // warm-up: the driver's first open, the database's first page
    alone.Make(1);
    desk.samples.clear();
    alone.samples.clear();
    desk.failures = 0;
    int room = 1;
    for (int turn = 0; turn < settings.turns; ++turn) {
        for (int i = 0; i < settings.issues; ++i)
            desk.Key(room++ % kRooms + 1);
        for (int i = 0; i < settings.issues; ++i)
            desk.Key(room++ % kRooms + 1, true);
        alone.Make(settings.issues);
    }
    AddKeyRow(table, desk, alone);
    AddAliveRow(table, desk);
    int kept = 0;
    std::vector<double> backMs;
    // Three drops: the waits before lockgate connects again double each time.
    const int drops = std::min(settings.turns, 3);
    for (int turn = 0; turn < drops; ++turn) {
        double back = 0;
        kept += desk.DropMidCard(back) ? 1 : 0;
        backMs.push_back(back);
    }
    AddDropRow(table, drops, kept, backMs);
}

} // namespace bench
