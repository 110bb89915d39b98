// The console as the hotel's managers and monitoring meet it: lockgate
// --headless with the XML and room-key front ends on two simulators, its
// console over HTTPS walked through in Debian's chromium, /metrics parsed
// by the Prometheus client's own parser, /healthz while the store goes away.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>

#include "DoorRequests.h"
#include "E2eServer.h"
#include "HttpsClient.h"
#include "PgCluster.h"
#include "RoomKeyRig.h"
#include "TestStay.h"
#include "Wait.h"

namespace e2e {
namespace {

constexpr const char* kAdminPassword = "Front-Desk-9";

// The samples of /metrics as the Prometheus client parses them.
std::map<std::string, double> Samples(const ServerHome& home, const std::string& url)
{
    // The parsing runs in the Python script, which prints one sample per line on standard output;
    // its standard error is kept in tools.stderr and shown when the exit status is not 0. A failed
    // run is a non-fatal failure here, so the caller goes on with whatever samples were printed.
    std::vector<std::string> out;
    const int status =
        RunToEnd(PYTHON3_BIN, {CONSOLE_BROWSER_SCRIPT, "metrics", url + "/metrics"}, home, &out);
    EXPECT_EQ(status, 0) << ReadFile(home.Path("tools.stderr"));
    std::map<std::string, double> samples;
    for (const std::string& line : out) {
        // Name and value are separated by a tab, and the name keeps its labels in braces, even
        // empty ones, as in "lockgate_store_up{}". Lines without a tab are skipped.
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos)
            samples[line.substr(0, tab)] = std::stod(line.substr(tab + 1));
    }
    return samples;
}

// A sample missing from either map counts as 0, so a labelled counter that first appears after its
// first operation still gives a difference: absent before and 1 after makes 1.
double Delta(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
             const std::string& name)
{
    const auto was = before.find(name), now = after.find(name);
    return (now == after.end() ? 0 : now->second) - (was == before.end() ? 0 : was->second);
}

// The card number stays text, ready to be handed to the browser script. The 8 is the length of
// "<CardNo>", and the number runs up to the next '<'; a reply without the element gives an empty
// string.
std::string CardNoIn(const Reply& reply)
{
    const auto at = reply.bytes.find("<CardNo>");
    return at == std::string::npos ? "" : reply.bytes.substr(at + 8, reply.bytes.find('<', at + 8) - at - 8);
}

std::string ShotsFolder()
{
    std::filesystem::create_directories(CONSOLE_SHOTS_DIR);
    return CONSOLE_SHOTS_DIR;
}

// Three operations are made between two scrapes of /metrics: an issue over TCP, one over HTTPS and
// a refused one over TCP. The same three rooms are then passed to the browser script, so a change
// to an operation here also needs its change in the settings below.
TEST(Console, ABrowserWalksEveryPageAndTheMetricsCountEachCard)
{
    // Writing to a connection the peer has closed then returns an error to the caller instead of
    // ending the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
    ServerHome home, homeB;
    MakeCertificate(home);
    MakeCard(home, home.Path("cardA.mfd"), kInfoCode, kGuestSector);
    MakeCard(homeB, homeB.Path("cardB.mfd"), kInfoCode, kGuestSector);
    EncoderSim simA(home, home.Path("cardA.mfd")), simB(homeB, homeB.Path("cardB.mfd"));
    // The port is picked before the server starts because the configuration, the expected ready
    // line and the URL all need it.
    const uint16_t consolePort = FreePort();
    HttpConfig config;
    config.encoderA = simA.Link();
    config.encoderB = simB.Link();
    config.sysOptions = {{"Password", kAdminPassword}};
    config.console = {{"Port", std::to_string(consolePort)},
                      {"Certificate", "cert.pem"},
                      {"PrivateKey", home.Path("key.pem")}};
    HttpServer server(home, config);
    const std::string ready = "lockgate: console over HTTPS on port " + std::to_string(consolePort);
    ASSERT_TRUE(server.Process().WaitForLine([&](const std::string& l) { return l == ready; }, 20s))
        << ReadFile(home.Path("lockgate.stderr"));
    const std::string url = "https://127.0.0.1:" + std::to_string(consolePort);

    // The counters are compared as differences from this scrape, so it has to come before the
    // first card operation.
    const auto before = Samples(home, url);
    IssueRequest tcp; // room 1-2-3 over TCP, its key 123
    const Reply written = Exchange(server.XmlPort(), tcp.Xml());
    const std::string cardNo = CardNoIn(written);
    // A failed issue answers with card number 0.
    ASSERT_NE(cardNo, "0");
    const HttpAnswer https = Post(server, Body("New", "ENC-B", "101").dump());
    ASSERT_EQ(https.document.value("responseCode", ""), "OK") << https.body;
    // Only the room and the stay differ from the default request, so building 1, floor 2 and room
    // 4 make the key 124 that the settings name as the failed room.
    IssueRequest ended;
    ended.room = "4";
    ended.SetStay(EndedStay());
    ASSERT_NE(Exchange(server.XmlPort(), ended.Xml()).bytes.find("<ResultCode>500"), std::string::npos);
    const auto after = Samples(home, url);
    EXPECT_EQ(
        Delta(before, after, R"(lockgate_card_operations_total{front_end="xml",kind="new",outcome="ok"})"),
        1);
    EXPECT_EQ(
        Delta(before, after, R"(lockgate_card_operations_total{front_end="https",kind="new",outcome="ok"})"),
        1);
    EXPECT_EQ(Delta(before, after,
                    R"(lockgate_card_operations_total{front_end="xml",kind="new",outcome="refused"})"),
              1);
    // Summing over every label set catches an operation counted a second time under other labels,
    // which the three checks above would miss. Walking the later scrape includes series that did
    // not exist in the first one.
    double total = 0;
    for (const auto& [name, value] : after)
        if (name.rfind("lockgate_card_operations_total{", 0) == 0)
            total += Delta(before, after, name);
    EXPECT_EQ(total, 3) << "only the three operations made moved the counters";
    // Only the HTTPS request named ENC-B, so its timing count moves by exactly 1.
    EXPECT_EQ(Delta(before, after, R"(lockgate_card_operation_seconds_count{encoder="ENC-B"})"), 1);
    EXPECT_EQ(after.at("lockgate_store_up{}"), 1);

    const nlohmann::json settings = {{"url", url},
                                     {"password", kAdminPassword},
                                     {"secrets", {kAdminPassword, kAppKey, kToken}},
                                     {"tcp_room", "123"},
                                     {"https_room", "101"},
                                     {"failed_room", "124"},
                                     {"failed_reason", "would end at"},
                                     {"card_no", cardNo},
                                     {"encoders", {"ENC-A", "ENC-B"}},
                                     {"shots", ShotsFolder()}};
    WriteFile(home.Path("browse.json"), settings.dump());
    std::vector<std::string> out;
    const int status =
        RunToEnd(PYTHON3_BIN, {CONSOLE_BROWSER_SCRIPT, "browse", home.Path("browse.json")}, home, &out);
    std::string lines;
    for (const std::string& line : out)
        lines += line + "\n";
    EXPECT_EQ(status, 0) << lines << ReadFile(home.Path("tools.stderr"));
    for (const char* page : {"signin", "status", "operations", "graphs", "records"})
        EXPECT_TRUE(std::filesystem::exists(ShotsFolder() + "/console-" + std::string(page) + ".png"))
            << page;
    // Every sign-in, failure and sign-out is in the log, with the peer.
    EXPECT_TRUE(home.WaitForLog([](const std::vector<LogEntry>& log) {
        // The entries are looked for with "at least one", since the script may sign in more than
        // once.
        return CountEntries(log, "控制台: 来自 127.0.0.1 的登录失败: 密码错误") >= 1 &&
               CountEntries(log, "控制台: 管理员从 127.0.0.1 登录") >= 1 &&
               CountEntries(log, "控制台: 管理员从 127.0.0.1 退出") >= 1;
    }));
}

HttpAnswer Health(uint16_t port)
{
    ConnectOptions plain;
    plain.tls = false;
    return Exchange(port, plain, RequestBytes("GET", "/healthz", {}, "", ""), 10s);
}

// The console runs over plain HTTP here, without a certificate. The server is not restarted
// between freeze and thaw, so it has to recover by itself.
TEST(Console, HealthzTurns503WhileTheSharedStoreHangsAnd200WhenItIsBack)
{
    PgCluster pg;
    LockgateConfig config;
    config.useNativeDoorlockDb = true;
    config.saveDoorlockRecord = true;
    config.recordBackend = "postgresql";
    config.recordConnection = pg.LockgateConnection(pg.CreateDatabase());
    config.recordOptions = {{"StoreSeconds", "1"}};
    const uint16_t consolePort = FreePort();
    config.consoleOptions = {{"Port", std::to_string(consolePort)}, {"AllowPlainHttp", "1"}};
    E2eRig rig(config);
    const std::string ready = "lockgate: console over HTTP on port " + std::to_string(consolePort);
    ASSERT_TRUE(rig.server->Process().WaitForLine([&](const std::string& l) { return l == ready; }, 20s));
    // A healthy answer is required first, so that the 503 further down can be put down to the
    // frozen store.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Health(consolePort).status == 200; }, 20s));
    pg.Freeze();
    HttpAnswer health;
    // The lambda keeps each answer as it polls, so the body checked next belongs to the very
    // answer that carried the 503.
    ASSERT_TRUE(testsupport::WaitFor([&] { return (health = Health(consolePort)).status == 503; }, 20s));
    EXPECT_NE(health.body.find("record store"), std::string::npos) << health.body;
    pg.Thaw();
    EXPECT_TRUE(testsupport::WaitFor([&] { return Health(consolePort).status == 200; }, 20s));
}

} // namespace
} // namespace e2e
