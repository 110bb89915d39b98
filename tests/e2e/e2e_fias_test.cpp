// Key cards ordered in FIAS: lockgate --headless with two encodersim
// encoders and the tests' own hotel system on the other end of the link, in
// both roles: the handshake, new cards and copies on the simulators, the
// log and the record store, deletes, reads, refusals, a busy encoder, a link
// dropped with a card in progress, and a stop that answers it first.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "CardImage.h"
#include "E2eServer.h"
#include "FiasPms.h"
#include "StoreReader.h"
#include "TestStay.h"

using namespace e2e;
using fiastest::SplitRecord;
using fiastest::TPmsConnection;
using fiastest::TPmsListener;
using fiastest::TPmsOptions;
using fiastest::TPmsRecord;

namespace {

const std::vector<std::string> kEnvironment = {"LC_ALL=C.UTF-8"};
const std::vector<std::string> kDeclared = {"LR|RIKR|FLKCKTRNWSG#GAGDDTGNKOSIDATI|",
                                            "LR|RIKD|FLKCRNWSG#DATI|", "LR|RIKA|FLASCTKCWSG#$2DATI|",
                                            "LR|RIKZ|FLASCTKCWSRNG#GDDTDATI|"};

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// YYMMDD and HH:MM, as FIAS writes a day and a check-out time.
std::string FiasDay(const StayTime& t)
{
    return t.CardDate().substr(2, 6);
}
std::string FiasClock(const StayTime& t)
{
    return t.Time().substr(0, 5);
}

// A key request for room on encoder kc from workstation ws, for stay.
std::string KeyRequest(const std::string& type, const std::string& kc, const std::string& ws,
                       const std::string& room, const Stay& stay = TheStay())
{
    return "KR|WS" + ws + "|KC" + kc + "|KT" + type + "|RN" + room + "|G#90031|GA" + FiasDay(stay.checkIn) +
           "|GD" + FiasDay(stay.checkOut) + "|DT" + FiasClock(stay.checkOut) +
           "|GNDoe, Jane|DA260310|TI142501|";
}

unsigned SimRequests(EncoderSim& sim)
{
    const std::string status = sim.Command("status");
    const auto at = status.find("requests=");
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(status.substr(at + 9)));
}

bool WaitForRequests(EncoderSim& sim, unsigned count, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (SimRequests(sim) <= count)
        if (Clock::now() > deadline)
            return false;
    return true;
}

std::size_t LogCount(const ServerHome& home, const std::string& part)
{
    const auto texts = home.LogTexts();
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

bool WaitForLogPart(const ServerHome& home, const std::string& part, std::size_t count = 1,
                    Clock::duration timeout = 10s)
{
    return home.WaitForLog(
        [&](const std::vector<LogEntry>& entries) {
            return static_cast<std::size_t>(
                       std::count_if(entries.begin(), entries.end(), [&](const LogEntry& e) {
                           return e.text.find(part) != std::string::npos;
                       })) >= count;
        },
        timeout);
}

struct FiasConfig {
    bool server = false; // lockgate listens; else it connects to the test's hotel system
    bool lrc = false;
    bool acknowledge = false;
};

// lockgate --headless with the XML front end and the FIAS front end, the
// encoders 1 and 2 on simulators A and B.
class FiasRig {
public:
    explicit FiasRig(const FiasConfig& config) : config_(config)
    {
        MakeCard(home, CardA(), kInfoCode, kGuestSector);
        MakeCard(homeB, CardB(), kInfoCode, kGuestSector);
        simA = std::make_unique<EncoderSim>(home, CardA());
        simB = std::make_unique<EncoderSim>(homeB, CardB());
        TPmsOptions options;
        options.Lrc = config.lrc;
        options.Acknowledge = config.acknowledge;
        pmsOptions = options;
        if (!config.server)
            pms = std::make_unique<TPmsListener>(options);
        WriteFile(home.Path("RoomMap.csv"), "roomId,building,floor,room\n415,1,2,3\n416,1,2,4\n");
        for (int attempt = 0; attempt < 5 && !Started(); ++attempt) {
        }
        if (!process_ || !process_->Running())
            throw std::runtime_error("lockgate did not start: " + ReadFile(home.Path("lockgate.stderr")));
    }
    ~FiasRig()
    {
        if (!process_)
            return;
        const int status = process_->Stop(20s);
        if (DescribeStatus(status) != "exited with 0")
            ADD_FAILURE() << "lockgate " << DescribeStatus(status) << ": "
                          << ReadFile(home.Path("lockgate.stderr"));
    }

    std::string CardA() const { return home.Path("cardA.mfd"); }
    std::string CardB() const { return homeB.Path("cardB.mfd"); }
    ChildProcess& Process() { return *process_; }
    uint16_t FiasPort() const { return fiasPort_; }
    std::string StartLine() const
    {
        return config_.server ? "lockgate: FIAS key link on port " + std::to_string(fiasPort_)
                              : "lockgate: FIAS key link to 127.0.0.1:" + std::to_string(fiasPort_);
    }

    // The link made alive: in client mode lockgate's connection accepted and
    // an LS of the hotel system's sent; in server mode a connection to it
    // and its LS answered. Checks the description on the way.
    std::unique_ptr<TPmsConnection> Link()
    {
        const std::size_t alive = LogCount(home, "FIAS: link alive with");
        std::unique_ptr<TPmsConnection> link;
        if (config_.server) {
            link = TPmsConnection::Connect(fiasPort_, pmsOptions);
            const auto ls = link->NextRecord();
            EXPECT_TRUE(ls && StartsWith(*ls, "LS|")) << ls.value_or("(nothing)");
            link->SendRecord("LA|DA260310|TI080001|");
        } else {
            link = pms->Accept(15s);
            if (!link)
                throw std::runtime_error("lockgate did not connect to the hotel system");
            link->SendRecord("LS|DA260310|TI080000|");
        }
        ExpectDescription(link->ReadDescription());
        link->SendRecord("LA|DA260310|TI080002|");
        EXPECT_TRUE(WaitForLogPart(home, "FIAS: link alive with", alive + 1));
        return link;
    }

    static void ExpectDescription(const std::vector<std::string>& records)
    {
        ASSERT_EQ(records.size(), 6u) << ::testing::PrintToString(records);
        const TPmsRecord ld = SplitRecord(records[0]);
        EXPECT_EQ(ld.Type, "LD");
        EXPECT_EQ(ld.Get("IF"), "DL");
        EXPECT_EQ(ld.Get("RT"), "128");
        EXPECT_FALSE(ld.Get("V#").empty());
        EXPECT_EQ(std::vector<std::string>(records.begin() + 1, records.begin() + 5), kDeclared);
        EXPECT_TRUE(StartsWith(records[5], "LA|"));
    }

    std::vector<Row> IssueRows() const
    {
        return QueryRows(home.Path("Client.db"), "select * from T_IssueCardRecord order by rowid");
    }

    void Rewrite(const std::function<void(IniFile&)>& change)
    {
        change(ini_);
        ini_.Write(home.Path("Option.ini"));
    }

    ServerHome home, homeB;
    std::unique_ptr<EncoderSim> simA, simB;
    std::unique_ptr<TPmsListener> pms;
    TPmsOptions pmsOptions;

private:
    void WriteOptions(uint16_t xmlPort)
    {
        ini_ = IniFile{};
        ini_.Set("SysOption", "DoorlockPortNo", std::to_string(xmlPort));
        ini_.Set("DoorlockOption", "PortName", simA->Link());
        ini_.Set("DoorlockOption", "PinCode", kInfoCode);
        ini_.Set("DoorlockOption", "Sector", std::to_string(kGuestSector));
        ini_.Set("DoorlockOption", "UseNativeDoorlockDb", "1");
        ini_.Set("DoorlockOption", "SaveDoorlockRecord", "1");
        for (const auto& [id, link] : {std::pair{"1", simA->Link()}, std::pair{"2", simB->Link()}}) {
            ini_.Set(std::string("Encoder.") + id, "PortName", link);
            ini_.Set(std::string("Encoder.") + id, "PinCode", kInfoCode);
            ini_.Set(std::string("Encoder.") + id, "Sector", std::to_string(kGuestSector));
        }
        ini_.Set("FiasFrontEnd", "Mode", config_.server ? "server" : "client");
        if (!config_.server)
            ini_.Set("FiasFrontEnd", "Host", "127.0.0.1");
        ini_.Set("FiasFrontEnd", "Port", std::to_string(fiasPort_));
        ini_.Set("FiasFrontEnd", "Lrc", config_.lrc ? "1" : "0");
        ini_.Set("FiasFrontEnd", "Acknowledge", config_.acknowledge ? "1" : "0");
        ini_.Write(home.Path("Option.ini"));
    }

    // One try on ports found free; false when another process took one first.
    bool Started()
    {
        fiasPort_ = config_.server ? FreePort() : pms->Port();
        WriteOptions(FreePort());
        if (!std::filesystem::exists(home.Path("Client.db")))
            RunToEnd(LockgateProgram(), {"--create-database", "--home", home.Dir().string()}, home);
        process_ = std::make_unique<ChildProcess>(
            LockgateProgram(), std::vector<std::string>{"--headless", "--home", home.Dir().string()},
            home.Path("lockgate.stderr"), kEnvironment);
        const bool listening =
            process_
                ->WaitForLine([](const auto& l) { return StartsWith(l, "lockgate: listening on port"); }, 20s)
                .has_value();
        if (!listening)
            return process_->WaitExit(1s) &&
                   ReadFile(home.Path("lockgate.stderr")).find("Could not bind") == std::string::npos;
        // Client mode: the line comes once lockgate has connected.
        if (!config_.server)
            return true;
        if (process_->WaitForLine([&](const auto& l) { return l == StartLine(); }, 20s))
            return true;
        process_->Stop();
        return false;
    }

    FiasConfig config_;
    IniFile ini_;
    uint16_t fiasPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

TPmsRecord Ask(TPmsConnection& link, const std::string& request, const std::string& answerType = "KA|")
{
    link.SendRecord(request);
    const auto answer = link.WaitRecord(answerType, 15s);
    EXPECT_TRUE(answer) << "no answer to " << request;
    return SplitRecord(answer.value_or(""));
}

std::string CardNumberIn(const TPmsRecord& answer)
{
    const std::string text = answer.Get("CT");
    const auto at = text.find("card ");
    return at == std::string::npos ? "" : text.substr(at + 5);
}

// Restores a fault-free encoder whatever the test did.
struct FaultsCleared {
    EncoderSim& sim;
    ~FaultsCleared() { sim.Command("faults"); }
};

} // namespace

// Client mode: lockgate connects, answers the hotel system's LS with its
// description; a new key on encoder 1 and its copy on encoder 2 carry the
// same start and card number; the log and the issue records tell them.
TEST(FiasEndToEnd, ClientModeNewKeyAndItsCopy)
{
    FiasRig rig({});
    ASSERT_TRUE(rig.Process().WaitForLine([&](const auto& l) { return l == rig.StartLine(); }, 20s));
    auto link = rig.Link();

    const TPmsRecord made = Ask(*link, KeyRequest("N", "1", "7", "415"));
    EXPECT_EQ(made.Get("AS"), "OK") << made.Get("CT");
    EXPECT_EQ(made.Get("WS"), "7");
    EXPECT_EQ(made.Get("KC"), "1");
    EXPECT_EQ(made.Get("G#"), "90031");
    EXPECT_EQ(made.Get("$2"), "1A2B3C4D");
    const std::string number = CardNumberIn(made);
    ASSERT_EQ(number.size(), 15u) << made.Get("CT"); // yyyymmddhhnn + "123"
    EXPECT_EQ(number.substr(12), "123");
    const std::string blockA = BlockHex(rig.CardA(), kGuestSector, 0);
    EXPECT_EQ(blockA.substr(0, 20), "01 07 0A 81 01 02 03");

    const TPmsRecord copy = Ask(*link, KeyRequest("D", "2", "8", "415"));
    EXPECT_EQ(copy.Get("AS"), "OK") << copy.Get("CT");
    EXPECT_EQ(CardNumberIn(copy), number);
    const std::string blockB = BlockHex(rig.CardB(), kGuestSector, 0);
    EXPECT_EQ(blockB.substr(0, 20), "01 07 0A 01 01 02 03");
    EXPECT_EQ(blockB.substr(45), blockA.substr(45));
    EXPECT_EQ(BlockHex(rig.CardB(), kGuestSector, 1).substr(0, 8),
              BlockHex(rig.CardA(), kGuestSector, 1).substr(0, 8));

    const auto rows = rig.IssueRows();
    ASSERT_EQ(rows.size(), 2u);
    for (const Row& row : rows) {
        EXPECT_EQ(row.at("RegisterId").text, "90031");
        EXPECT_EQ(row.at("GuestName").text, "Doe, Jane");
        EXPECT_EQ(row.at("CardNo").text, number);
        EXPECT_EQ(row.at("RoomNo").text, "123");
        EXPECT_DOUBLE_EQ(row.at("CheckInTime").real, StayTime::At(TheStay().checkIn.day, 0, 0).DayCount());
        EXPECT_DOUBLE_EQ(row.at("CheckOutTime").real, TheStay().checkOut.DayCount());
    }
    EXPECT_EQ(rows[0].at("IsCopy").real, 0);
    EXPECT_EQ(rows[1].at("IsCopy").real, 1);
    // The card starts when it is made, not on the arrival day.
    EXPECT_NEAR(rows[0].at("LastCheckInTime").real, NowDayCount(), 2.0 / 1440);
    EXPECT_EQ(LogCount(rig.home, "房间(415)发卡成功"), 2u);
    EXPECT_EQ(LogCount(rig.home, "FIAS > KA|WS7|KC1|ASOK|"), 1u);
}

// KD is answered OK without an encoder, and a copy is then refused until
// the next new key; KZ reads the card back with its room and end.
TEST(FiasEndToEnd, DeleteRefusesCopiesAndReadTellsTheCard)
{
    FiasRig rig({});
    auto link = rig.Link();
    ASSERT_EQ(Ask(*link, KeyRequest("N", "1", "7", "415")).Get("AS"), "OK");
    const unsigned before = SimRequests(*rig.simA) + SimRequests(*rig.simB);
    const TPmsRecord deleted = Ask(*link, "KD|WS7|KC1|RN415|G#90031|DA260313|TI103000|");
    EXPECT_EQ(deleted.Get("AS"), "OK");
    EXPECT_EQ(deleted.Get("CT"), "Off-line locks: cards stay valid to end");
    EXPECT_EQ(SimRequests(*rig.simA) + SimRequests(*rig.simB), before);
    const TPmsRecord refused = Ask(*link, KeyRequest("D", "2", "8", "415"));
    EXPECT_EQ(refused.Get("AS"), "UR");
    EXPECT_EQ(refused.Get("CT"), "Keys deleted: make a new key (KTN)");

    const TPmsRecord read = Ask(*link, "KZ|KC1|WS7|DA260312|TI091500|", "KZ|");
    EXPECT_EQ(read.Get("AS"), "OK") << read.Get("CT");
    EXPECT_EQ(read.Get("RN"), "415");
    EXPECT_EQ(read.Get("GD"), FiasDay(TheStay().checkOut));
    EXPECT_EQ(read.Get("DT"), FiasClock(TheStay().checkOut));
    EXPECT_EQ(read.Get("WS"), "7");
    // Encoder 2 holds a blank card: no stay to tell.
    EXPECT_EQ(Ask(*link, "KZ|KC2|WS7|", "KZ|").Get("AS"), "UR");
}

// Requests no card can serve are UR with the reason, and neither encoder
// is asked.
TEST(FiasEndToEnd, RefusalsLeaveTheEncodersAlone)
{
    FiasRig rig({});
    auto link = rig.Link();
    const struct {
        std::string request, text;
    } cases[] = {
        {KeyRequest("O", "1", "7", "415"), "One-shot keys are not supported"},
        {KeyRequest("N", "1", "7", "999"), "Room 999 is not in the room map"},
        {KeyRequest("N", "9", "7", "415"), "Encoder 9 is not set up"},
        {KeyRequest("N", "1", "7", "415", EndedStay()), "Stay has ended: check GD and DT"},
        {KeyRequest("N", "1", "7", "415") + "SI415;416|", "A card opens one room, not a suite"},
        {"KD|WS7|KC1|RN999|", "Room 999 is not in the room map"},
        {"KM|WS7|KC1|RN415|", "KM is not served: the locks are off-line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const unsigned before = SimRequests(*rig.simA) + SimRequests(*rig.simB);
        const TPmsRecord answer = Ask(*link, c.request);
        EXPECT_EQ(answer.Get("AS"), "UR");
        EXPECT_EQ(answer.Get("CT"), c.text);
        EXPECT_EQ(SimRequests(*rig.simA) + SimRequests(*rig.simB), before);
    }
    EXPECT_TRUE(rig.IssueRows().empty());
    EXPECT_EQ(LogCount(rig.home, "房间(415)发卡失败"), 3u);
}

// A card on encoder 2 is made while encoder 1 is slow with another; a
// request for encoder 1 meanwhile is BY at once.
TEST(FiasEndToEnd, TwoEncodersAtOnceAndABusyOne)
{
    FiasRig rig({});
    auto link = rig.Link();
    FaultsCleared cleared{*rig.simA};
    rig.simA->Command("faults --delay 600");
    const unsigned before = SimRequests(*rig.simA);
    link->SendRecord(KeyRequest("N", "1", "1", "415"));
    ASSERT_TRUE(WaitForRequests(*rig.simA, before, 10s));
    link->SendRecord(KeyRequest("N", "2", "2", "416"));
    link->SendRecord(KeyRequest("D", "1", "3", "415"));
    std::vector<TPmsRecord> answers;
    for (int i = 0; i < 3; ++i)
        if (const auto answer = link->WaitRecord("KA|", 15s))
            answers.push_back(SplitRecord(*answer));
    ASSERT_EQ(answers.size(), 3u);
    // The slow card's answer comes last.
    EXPECT_EQ(answers[2].Get("WS"), "1");
    EXPECT_EQ(answers[2].Get("AS"), "OK");
    for (const TPmsRecord& answer : {answers[0], answers[1]}) {
        if (answer.Get("WS") == "2") {
            EXPECT_EQ(answer.Get("AS"), "OK");
        } else {
            EXPECT_EQ(answer.Get("WS"), "3");
            EXPECT_EQ(answer.Get("AS"), "BY");
            EXPECT_EQ(answer.Get("CT"), "Encoder 1 is busy");
        }
    }
    EXPECT_NE(answers[0].Get("WS"), answers[1].Get("WS"));
}

// The hotel system's end of the link goes while a card is being made: the
// card is finished and recorded, lockgate connects again, and the card is
// read back on the new link.
TEST(FiasEndToEnd, ADroppedLinkIsMadeAgainAndLosesNoCard)
{
    FiasRig rig({});
    auto link = rig.Link();
    {
        FaultsCleared cleared{*rig.simA};
        rig.simA->Command("faults --delay 400");
        const unsigned before = SimRequests(*rig.simA);
        link->SendRecord(KeyRequest("N", "1", "7", "415"));
        ASSERT_TRUE(WaitForRequests(*rig.simA, before, 10s));
        link->Close();
        EXPECT_TRUE(WaitForLogPart(rig.home, "房间(415)发卡成功", 1, 15s));
    }
    // Its answer had nowhere to go: the log keeps it.
    EXPECT_EQ(LogCount(rig.home, "the link ended while the door-lock system worked on: KR|WS7|KC1|"), 1u);
    EXPECT_TRUE(WaitForLogPart(rig.home, "the link had ended before this answer could go: KA|WS7|KC1|ASOK|"));
    ASSERT_EQ(rig.IssueRows().size(), 1u);
    auto again = rig.Link();
    const TPmsRecord read = Ask(*again, "KZ|KC1|WS7|", "KZ|");
    EXPECT_EQ(read.Get("AS"), "OK") << read.Get("CT");
    EXPECT_EQ(read.Get("RN"), "415");
    EXPECT_EQ(CardNumberIn(read), rig.IssueRows()[0].at("CardNo").text);
    EXPECT_EQ(Ask(*again, KeyRequest("D", "2", "8", "415")).Get("AS"), "OK");
}

// Server mode with LRC and acknowledgement: lockgate sends LS on the
// connection, every record both ways is acknowledged; a reload says that
// the section's change needs a restart; a stop answers the card in progress
// before its LE.
TEST(FiasEndToEnd, ServerModeWithLrcAndAcknowledgementAndAStopMidCard)
{
    FiasRig rig({true, true, true});
    auto link = rig.Link();
    const TPmsRecord made = Ask(*link, KeyRequest("N", "2", "7", "416"));
    EXPECT_EQ(made.Get("AS"), "OK") << made.Get("CT");
    EXPECT_NE(std::find(link->Controls.begin(), link->Controls.end(), TPmsConnection::TEvent::TKind::Ack),
              link->Controls.end());
    EXPECT_EQ(BlockHex(rig.CardB(), kGuestSector, 0).substr(0, 20), "01 07 0A 81 01 02 04");

    rig.Rewrite([](IniFile& ini) { ini.Set("FiasFrontEnd", "AliveSeconds", "600"); });
    ::kill(rig.Process().Pid(), SIGHUP);
    EXPECT_TRUE(WaitForLogPart(rig.home,
                               "FIAS: [FiasFrontEnd] AliveSeconds 300 -> 600: needs a restart of lockgate"));

    rig.simA->Command("faults --delay 400");
    const unsigned before = SimRequests(*rig.simA);
    link->SendRecord(KeyRequest("N", "1", "7", "415"));
    ASSERT_TRUE(WaitForRequests(*rig.simA, before, 10s));
    ::kill(rig.Process().Pid(), SIGTERM);
    std::vector<std::string> skipped;
    const auto answer = link->WaitRecord("KA|", 15s, &skipped);
    ASSERT_TRUE(answer);
    EXPECT_EQ(SplitRecord(*answer).Get("AS"), "OK");
    EXPECT_TRUE(link->WaitRecord("LE|", 10s));
    link->SendRecord("LE|DA260310|TI090000|");
    EXPECT_EQ(rig.IssueRows().size(), 2u);
}

// Without the room table a FIAS card would start on its arrival day: --check
// warns, and with the table it does not.
TEST(FiasEndToEnd, CheckWarnsWithoutTheRoomTable)
{
    ServerHome home;
    WriteFile(home.Path("RoomMap.csv"), "roomId,building,floor,room\n415,1,2,3\n");
    for (const bool table : {false, true}) {
        SCOPED_TRACE(table ? "with the room table" : "without it");
        IniFile ini;
        ini.Set("DoorlockOption", "UseNativeDoorlockDb", table ? "1" : "0");
        // No encoder to ask: the check of the port fails at once.
        ini.Set("DoorlockOption", "PortName", home.Path("no-encoder"));
        ini.Set("Encoder.1", "PortName", home.Path("encoder"));
        ini.Set("FiasFrontEnd", "Mode", "server");
        ini.Set("FiasFrontEnd", "Port", std::to_string(FreePort()));
        ini.Write(home.Path("Option.ini"));
        std::vector<std::string> out;
        RunToEnd(LockgateProgram(), {"--check", "--home", home.Dir().string()}, home, &out);
        const bool warned = std::any_of(out.begin(), out.end(), [](const std::string& line) {
            return StartsWith(line, "WARN the FIAS front end with UseNativeDoorlockDb=0");
        });
        EXPECT_EQ(warned, !table) << ::testing::PrintToString(out);
    }
}
