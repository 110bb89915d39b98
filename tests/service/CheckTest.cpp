// lockgate --check against a home that can make cards and against homes
// with one piece broken each: the one line that fails, and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "IniFileUnit.h"
#include "PgCluster.h"
#include "ServiceSupport.h"

namespace service {
namespace {

// One simulated encoder with one card serves the whole suite, while each test makes a home of its
// own and points it at the simulator's link. This holds only as long as no test changes the card.
class Check : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        simHome_ = new ServerHome;
        // The card image is made first, because the simulator is started on that file.
        MakeCard(*simHome_, simHome_->Path("card.mfd"), kInfoCode, kGuestSector);
        sim_ = new EncoderSim(*simHome_, simHome_->Path("card.mfd"));
    }
    static void TearDownTestSuite()
    {
        // Reverse order of the set-up: the simulator works on a file in simHome_, so it goes
        // before that home does.
        delete sim_;
        delete simHome_;
    }
    // Runs the real program as a process of its own, so the tests judge only its output, its exit
    // status and the files it leaves. env holds settings of the form NAME=value, such as the
    // LD_LIBRARY_PATH of the driver case below.
    static Outcome RunCheck(const ServerHome& home, const std::vector<std::string>& env = {})
    {
        return RunProgram(LockgateProgram(), {"--check", "--home", home.Dir().string()}, home, env);
    }

    // Pointers, so that both are made in SetUpTestSuite and not during static initialisation.
    static ServerHome* simHome_;
    static EncoderSim* sim_;
};

ServerHome* Check::simHome_ = nullptr;
EncoderSim* Check::sim_ = nullptr;

// Also the baseline for the broken homes below: they start from the same WriteGoodHome, so a
// single failure there can be put down to the one piece that was changed.
TEST_F(Check, AGoodInstallationPassesEveryCheckAndTheCardStaysAsItWas)
{
    ServerHome home;
    // Kept in a variable because the expected line about the TCP port repeats the number.
    const uint16_t port = FreePort();
    WriteGoodHome(home, sim_->Link(), port);
    const std::string cardBefore = ReadFile(simHome_->Path("card.mfd"));

    const Outcome check = RunCheck(home);
    EXPECT_EQ(check.ExitCode(), 0) << Joined(check.out) << check.err;
    EXPECT_TRUE(Failing(check.out).empty()) << Joined(check.out);
    const std::string text = Joined(check.out);
    // Each text is looked for anywhere in the output. It ends in a line break where the whole line
    // is known and stops early where the rest varies, as with the driver's path, the card number
    // and the log's name. The std::string around plain literals is needed, because a braced list
    // in a range-for must have elements of one type.
    for (const std::string& expected :
         {"OK   home folder " + home.Dir().string() + "\n",
          "OK   settings file " + home.Path("Option.ini") + "\n",
          std::string("OK   setting [DoorlockOption] Sector = \"1\"\n"),
          std::string("OK   setting [SysOption] MaxConnections = \"256\" (not in the file: the default)\n"),
          std::string("OK   setting [SysOption] Password = \"(not shown)\""),
          std::string("OK   setting [DoorlockOption] PinCode: an information code of 11 bytes\n"),
          std::string("OK   setting [DoorlockOption] Sector=1: guest sector 1, no second sector\n"),
          std::string("OK   driver library /"),
          // The simulator's card serial number is the first four bytes of its block 0.
          "OK   serial port " + sim_->Link() + " ([DoorlockOption] PortName=" + sim_->Link() +
              "): an encoder answers, card ",
          "OK   record store sqlite3 " + home.Path("Client.db") + " answers, schema present\n",
          "OK   log file " + home.Dir().string() + "/",
          "OK   TCP port " + std::to_string(port) + " ([SysOption] DoorlockPortNo) is free\n",
          std::string("lockgate: every check passed\n")})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    // The encoder check reads a card, so the image is compared byte for byte with the copy taken
    // before the run.
    EXPECT_EQ(ReadFile(simHome_->Path("card.mfd")), cardBefore) << "--check wrote to the card";
    EXPECT_FALSE(std::filesystem::exists(home.LogPath())) << "--check writes no log entry";
}

// A pseudo-terminal that nobody answers on.
struct SilentPort {
    // The test keeps the master side and hands out the path of the slave side. A program can open
    // that path like a serial port and write to it, but no reply comes back.
    SilentPort()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave side can be opened only after grantpt and unlockpt have both succeeded.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        path = ptsname(master);
    }
    // The master stays open as long as the object lives. Closed earlier, the port would hang up
    // instead of staying silent, which is a different failure.
    ~SilentPort() { ::close(master); }
    int master = -1;
    std::string path;
};

// A listening socket on a port of its own, as another program holding it.
struct HeldPort {
    HeldPort()
    {
        // Closed on exec, so the lockgate process started by the test does not inherit the socket
        // that is meant to belong to someone else.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Bound on all local addresses, so the port is taken whichever one the checked program
        // tries. The port number is still 0 here: the system picks one, and getsockname reads it
        // back for the settings file.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot hold a port");
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

// One way to spoil a good home. breakIt runs on a finished home, and expected is called with that
// same home afterwards, because most of the messages contain its paths.
struct BrokenPiece {
    const char* name;
    // Breaks the good home; answers the environment of the check.
    std::function<std::vector<std::string>(const ServerHome&, const std::string& link)> breakIt;
    std::function<std::string(const ServerHome&)> expected; // the start of the one FAIL line
};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Starts from the default configuration and applies one change, so that each case states just the
// value it breaks.
LockgateConfig With(const std::function<void(LockgateConfig&)>& change)
{
    LockgateConfig config;
    change(config);
    return config;
}

TEST_F(Check, EachBrokenPieceFailsOnItsOwnLine)
{
    // The lambdas in the list capture these two by reference, so both are declared before it and
    // stay open through all the runs.
    SilentPort silent;
    HeldPort held;
    const std::vector<BrokenPiece> pieces = {
        {"malformed PinCode",
         [](const ServerHome& h, const std::string& link) {
             // The length is right, 22 characters for 11 bytes; only the final G is not a
             // hexadecimal digit.
             LockgateServer::WriteOptions(h, With([](auto& c) { c.pinCode = "0102030405060708090A0G"; }),
                                          link, FreePort());
             return std::vector<std::string>{};
         },
         [](const ServerHome&) {
             return "FAIL setting [DoorlockOption] PinCode=0102030405060708090A0G is not an information code";
         }},
        {"Sector without a guest sector",
         [](const ServerHome& h, const std::string& link) {
             // The good home has Sector=1, which names guest sector 1. With 0 the guest sector is
             // 0, and the check refuses that.
             LockgateServer::WriteOptions(h, With([](auto& c) { c.sector = 0; }), link, FreePort());
             return std::vector<std::string>{};
         },
         [](const ServerHome&) { return "FAIL setting [DoorlockOption] Sector=0 names guest sector 0"; }},
        {"an unreadable key",
         [](const ServerHome& h, const std::string& link) {
             // A key that is absent passes with its default, as MaxConnections does in the good
             // home. One that is present but is no number has to fail, even though the same
             // default of 256 then applies.
             LockgateServer::WriteOptions(h, With([](auto& c) {
                                              c.sysOptions = {{"MaxConnections", "many"}};
                                          }),
                                          link, FreePort());
             return std::vector<std::string>{};
         },
         [](const ServerHome&) {
             return "FAIL setting [SysOption] MaxConnections=many is not an integer, so the default 256 "
                    "applies";
         }},
        {"a missing port",
         [](const ServerHome& h, const std::string&) {
             // A path inside the home that is not created, so the result does not depend on the
             // devices of this machine.
             LockgateServer::WriteOptions(h, {}, h.Path("ttyUSB7"), FreePort());
             return std::vector<std::string>{};
         },
         [](const ServerHome& h) {
             return "FAIL serial port " + h.Path("ttyUSB7") +
                    " ([DoorlockOption] PortName=" + h.Path("ttyUSB7") + ") is missing: plug in the encoder";
         }},
        {"a port that is a plain file",
         [](const ServerHome& h, const std::string&) {
             // The path exists this time, so the check has to tell a plain file from a serial
             // device instead of reporting it missing.
             WriteFile(h.Path("not-a-port"), "");
             LockgateServer::WriteOptions(h, {}, h.Path("not-a-port"), FreePort());
             return std::vector<std::string>{};
         },
         [](const ServerHome& h) {
             return "FAIL serial port " + h.Path("not-a-port") +
                    " ([DoorlockOption] "
                    "PortName=" +
                    h.Path("not-a-port") + ") is not a serial device";
         }},
        {"a port without an encoder",
         [&silent](const ServerHome& h, const std::string&) {
             // The port exists and is a terminal, so this case gets past the two failures above
             // and ends at the missing answer.
             LockgateServer::WriteOptions(h, {}, silent.path, FreePort());
             return std::vector<std::string>{};
         },
         [&silent](const ServerHome&) {
             return "FAIL serial port " + silent.path + " ([DoorlockOption] PortName=" + silent.path +
                    "): no encoder answers";
         }},
        {"no record store",
         [](const ServerHome& h, const std::string&) {
             // WriteGoodHome has created the store, so it is taken away again. The expected line
             // also gives the command that makes a new one for this home.
             std::filesystem::remove(h.Path("Client.db"));
             return std::vector<std::string>{};
         },
         [](const ServerHome& h) {
             return "FAIL record store sqlite3 " + h.Path("Client.db") +
                    " does not answer (Could not find file '" + h.Path("Client.db") +
                    "'.): create it with lockgate --create-database --home " + h.Dir().string();
         }},
        {"a record store without its tables",
         [](const ServerHome& h, const std::string&) {
             // SQLite takes an empty file as a database without tables, so it is the missing
             // schema that fails here and not the file's format.
             WriteFile(h.Path("Client.db"), "");
             return std::vector<std::string>{};
         },
         [](const ServerHome& h) {
             // Stops at the bracket, which leaves the wording of the reason open.
             return "FAIL record store sqlite3 " + h.Path("Client.db") + " does not answer (";
         }},
        {"the day's log file is a folder",
         [](const ServerHome& h, const std::string&) {
             // A folder under the day's log name stands in the way of the log file, while the home
             // itself stays as it was.
             std::filesystem::create_directory(h.LogPath());
             return std::vector<std::string>{};
         },
         [](const ServerHome& h) { return "FAIL log file " + h.LogPath() + " is not a file"; }},
        {"the TCP port held by another program",
         [&held](const ServerHome& h, const std::string& link) {
             // The settings stay good but for the port, which the test's own socket is listening
             // on.
             LockgateServer::WriteOptions(h, {}, link, held.port);
             return std::vector<std::string>{};
         },
         [&held](const ServerHome&) {
             return "FAIL TCP port " + std::to_string(held.port) +
                    " ([SysOption] DoorlockPortNo) is taken by another program";
         }},
        {"a driver library without the driver's functions",
         [](const ServerHome&, const std::string&) {
             // The dynamic loader looks in LD_LIBRARY_PATH before the system's default folders, so
             // the library of the same name there is found first. The home is left unchanged.
             return std::vector<std::string>{std::string("LD_LIBRARY_PATH=") + FAKE_DRIVER_DIR};
         },
         [](const ServerHome&) {
             return std::string("FAIL driver library ") + FAKE_DRIVER_DIR +
                    "/libvexacard.so.1 is not the encoder's driver (it has no function DriverRefDeallocate)";
         }},
    };
    for (const BrokenPiece& piece : pieces) {
        SCOPED_TRACE(piece.name);
        // A new home for each piece, so that breakages do not add up. The simulator is shared.
        ServerHome home;
        WriteGoodHome(home, sim_->Link(), FreePort());
        // Comes after WriteGoodHome, since most cases overwrite or remove something it wrote.
        const std::vector<std::string> env = piece.breakIt(home, sim_->Link());
        const Outcome check = RunCheck(home, env);
        EXPECT_EQ(check.ExitCode(), 1) << Joined(check.out);
        const std::vector<std::string> failing = Failing(check.out);
        // Exactly one line may fail: a broken piece must not drag other checks down with it.
        // ASSERT because failing[0] is read next; it leaves the whole test, so the pieces after a
        // mismatch are not run.
        ASSERT_EQ(failing.size(), 1u) << Joined(check.out);
        // rfind from position 0 returns 0 only when the line starts with the expected text;
        // whatever follows is not compared.
        EXPECT_EQ(failing[0].rfind(piece.expected(home), 0), 0u) << failing[0];
        EXPECT_EQ(check.out.back(), "lockgate: some checks failed (the FAIL lines)");
    }
}

// A connection string that holds a password is refused, and the refusal
// names the string with every secret masked: in --check, on the standard
// error of a headless start and in its log. The password as written, as a
// URI's user information, and a pass-file line put in the string's place.
TEST_F(Check, SecretsInTheConnectionStringAreMaskedInEveryOutput)
{
    struct Case {
        const char* name;
        std::string connection, shown;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"password=",
         "host=127.0.0.1 dbname=lockgate user=lockgate password='Zebra 41'",
         "host=127.0.0.1 dbname=lockgate user=lockgate password=***",
         {"Zebra", "41'"}},
        {"URI",
         "postgresql://lockgate:Zebra-42@127.0.0.1/lockgate",
         "postgresql://lockgate:***@127.0.0.1/lockgate",
         {"Zebra-42"}},
        {"pass-file line", "127.0.0.1:5432:lockgate:lockgate:Zebra-43", "***", {"Zebra-43"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHome home;
        LockgateConfig config;
        config.recordBackend = "postgresql";
        config.recordConnection = c.connection;
        config.createDatabase = false;
        LockgateServer::WriteOptions(home, config, sim_->Link(), FreePort());
        const Outcome check = RunCheck(home);
        EXPECT_EQ(check.ExitCode(), 1);
        const std::string checked = Joined(check.out) + check.err;
        EXPECT_NE(checked.find("FAIL record store postgresql " + c.shown + " does not answer ("),
                  std::string::npos)
            << checked;
        std::string errors, log;
        {
            LockgateServer server(home, config, sim_->Link());
            errors = ReadFile(home.Path("lockgate.stderr"));
            log = ReadFile(home.LogPath());
        }
        EXPECT_NE(errors.find("lockgate: record store postgresql " + c.shown + " does not answer ("),
                  std::string::npos)
            << errors;
        EXPECT_NE(log.find("发卡记录库: postgresql " + c.shown + "，无法连接: "), std::string::npos) << log;
        for (const std::string& secret : c.secrets) {
            EXPECT_EQ(checked.find(secret), std::string::npos) << secret << " in\n" << checked;
            EXPECT_EQ(errors.find(secret), std::string::npos) << secret << " in\n" << errors;
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
        }
    }
}

// The administrator password, the driver's sector key and a value that
// carries what looks like a comment, each on its line of its own.
TEST_F(Check, NamesAMissingPasswordABadSectorKeyAndAnInlineComment)
{
    ServerHome home;
    WriteGoodHome(home, sim_->Link(), FreePort());
    // A program with no initial-password file beside it, in the home or in
    // /etc/lockgate: no password would open the settings.
    std::filesystem::create_directories(home.Path("bin"));
    std::filesystem::copy_file(LockgateProgram(), home.Path("bin/lockgate"));
    const std::vector<std::string> driver = {std::string("LD_LIBRARY_PATH=") + VEXACARD_DIR};
    const Outcome alone =
        RunProgram(home.Path("bin/lockgate"), {"--check", "--home", home.Dir().string()}, home, driver);
    EXPECT_EQ(alone.ExitCode(), 1) << Joined(alone.out);
    const std::vector<std::string> failing = Failing(alone.out);
    ASSERT_EQ(failing.size(), 1u) << Joined(alone.out);
    EXPECT_EQ(failing[0].rfind(
                  "FAIL no administrator password: " + home.Path("Option.ini") + " has no Password key", 0),
              0u)
        << failing[0];
    // Beside the program again, it passes.
    const std::string beside =
        std::filesystem::path(LockgateProgram()).parent_path() / "lockgate-initial-password";
    std::filesystem::copy_file(beside, home.Path("bin/lockgate-initial-password"));
    const Outcome found =
        RunProgram(home.Path("bin/lockgate"), {"--check", "--home", home.Dir().string()}, home, driver);
    EXPECT_EQ(found.ExitCode(), 0) << Joined(found.out);
    EXPECT_TRUE(Contains(Joined(found.out), "OK   administrator password: the initial one of " +
                                                home.Path("bin/lockgate-initial-password")))
        << Joined(found.out);

    // A sector key the driver cannot read: every card operation would be refused.
    const Outcome badKey = RunCheck(home, {"VEXACARD_SECTOR_KEY=xyz"});
    EXPECT_EQ(badKey.ExitCode(), 1);
    EXPECT_TRUE(Contains(Joined(badKey.out), "FAIL VEXACARD_SECTOR_KEY is set, but not to twelve hexadecimal "
                                             "digits (it has 3 characters), so the driver makes no card"))
        << Joined(badKey.out);
    EXPECT_FALSE(Contains(Joined(badKey.out), "xyz")) << "the key's text is not shown";

    // "; ..." after a value is part of it; --check warns and still passes.
    WriteFile(home.Path("Option.ini"),
              ReadFile(home.Path("Option.ini")) + "\n[Notes]\nDesk=A ; the first desk\n");
    const Outcome commented = RunCheck(home);
    EXPECT_EQ(commented.ExitCode(), 0) << Joined(commented.out);
    EXPECT_TRUE(Contains(Joined(commented.out), "WARN setting [Notes] Desk holds \"; the first desk\", which "
                                                "looks like a comment but is part of the value"))
        << Joined(commented.out);
    EXPECT_EQ(commented.out.back(), "lockgate: every check passed, with warnings (the WARN lines)");
}


// The FIAS front end once it has a Port: its keys, the settings as a whole,
// the hotel system's interface or the port, the room map and the encoders.
TEST_F(Check, TheFiasFrontEndIsCheckedOnceItHasAPort)
{
    const auto fias = [](const ServerHome& h, const std::vector<std::pair<std::string, std::string>>& keys) {
        const TIniFile ini(h.Path("Option.ini"));
        for (const auto& [key, value] : keys)
            ini.WriteString("FiasFrontEnd", key, value);
        ini.WriteString("Encoder.FD1", "PortName", "/dev/ttyUSB0");
        WriteFile(h.Path("RoomMap.csv"), "roomId,building,floor,room\n415,1,04,15\n416,1,04,16\n");
    };
    {
        HeldPort held;
        ServerHome home;
        WriteGoodHome(home, sim_->Link(), FreePort());
        const Outcome off = RunCheck(home);
        EXPECT_NE(Joined(off.out).find("OK   FIAS front end: off ([FiasFrontEnd] has no Port)\n"),
                  std::string::npos)
            << Joined(off.out);
        fias(home, {{"Host", "127.0.0.1"}, {"Port", std::to_string(held.port)}});
        const Outcome on = RunCheck(home);
        EXPECT_EQ(on.ExitCode(), 0) << Joined(on.out);
        const std::string port = std::to_string(held.port);
        for (const std::string& expected :
             {"OK   setting [FiasFrontEnd] Port = \"" + port + "\"\n",
              std::string(
                  "OK   setting [FiasFrontEnd] AliveSeconds = \"300\" (not in the file: the default)\n"),
              std::string("OK   FIAS front end: client mode, code page UTF-8, no LRC, no acknowledgement\n"),
              "OK   FIAS interface 127.0.0.1:" + port + " (127.0.0.1:" + port + ") takes connections\n",
              "OK   room map " + home.Path("RoomMap.csv") + ": 2 room(s)\n",
              std::string("OK   FIAS encoders (KC): FD1\n")})
            EXPECT_NE(Joined(on.out).find(expected), std::string::npos) << expected << "\nin:\n"
                                                                        << Joined(on.out);
    }
    using Keys = std::vector<std::pair<std::string, std::string>>;
    const uint16_t unused = FreePort();
    uint16_t heldPort = 0;
    struct Broken {
        const char* name;
        // The keys for a port that another program listens on.
        std::function<std::vector<std::pair<std::string, std::string>>(uint16_t)> keys;
        std::function<void(const ServerHome&)> also;
        std::function<std::string(const ServerHome&)> expected;
    };
    const std::vector<Broken> cases = {
        {"an interface that does not answer",
         [&](uint16_t) {
             return Keys{{"Host", "127.0.0.1"}, {"Port", std::to_string(unused)}};
         },
         nullptr,
         [&](const ServerHome&) {
             return "FAIL FIAS interface 127.0.0.1:" + std::to_string(unused) +
                    " cannot be reached (no connection to 127.0.0.1:" + std::to_string(unused) +
                    ": Connection refused)";
         }},
        {"server mode on a port held by another program",
         [](uint16_t held) {
             return Keys{{"Mode", "server"}, {"Port", std::to_string(held)}};
         },
         nullptr,
         [&](const ServerHome&) {
             return "FAIL FIAS port " + std::to_string(heldPort) + " ([FiasFrontEnd] Port): port " +
                    std::to_string(heldPort) + " on 0.0.0.0 cannot be bound: Address already in use";
         }},
        {"a key file others may read",
         [](uint16_t held) {
             return Keys{{"Host", "127.0.0.1"}, {"Port", std::to_string(held)}, {"AuthKeyFile", "fias.key"}};
         },
         [](const ServerHome& h) {
             WriteFile(h.Path("fias.key"), "2b7e151628aed2a6abf7158809cf4f3c\n");
             ::chmod(h.Path("fias.key").c_str(), 0644);
         },
         [](const ServerHome& h) {
             return "FAIL FIAS front end: AuthKeyFile in [FiasFrontEnd]: the key file " + h.Path("fias.key") +
                    " may be read by others (mode 644): chmod 600 " + h.Path("fias.key");
         }},
        {"an alive check more often than every 5 minutes",
         [](uint16_t held) {
             return Keys{{"Host", "127.0.0.1"}, {"Port", std::to_string(held)}, {"AliveSeconds", "60"}};
         },
         nullptr,
         [](const ServerHome&) {
             return std::string("FAIL setting [FiasFrontEnd] AliveSeconds=60 lies outside 300..");
         }},
        {"no room map",
         [](uint16_t held) {
             return Keys{{"Host", "127.0.0.1"}, {"Port", std::to_string(held)}};
         },
         [](const ServerHome& h) { std::filesystem::remove(h.Path("RoomMap.csv")); },
         [](const ServerHome& h) { return "FAIL Cannot read the room map " + h.Path("RoomMap.csv"); }},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        // A listener of its own for each: connections that it never takes fill its backlog.
        HeldPort held;
        heldPort = held.port;
        ServerHome home;
        WriteGoodHome(home, sim_->Link(), FreePort());
        fias(home, c.keys(held.port));
        if (c.also)
            c.also(home);
        const Outcome check = RunCheck(home);
        EXPECT_EQ(check.ExitCode(), 1) << Joined(check.out);
        const std::vector<std::string> failing = Failing(check.out);
        ASSERT_EQ(failing.size(), 1u) << Joined(check.out);
        EXPECT_EQ(failing[0].rfind(c.expected(home), 0), 0u) << failing[0];
    }
}

TEST_F(Check, AMissingHomeIsTheOneLine)
{
    ServerHome home;
    const std::string missing = home.Path("no-such-folder");
    // RunCheck would pass the home's own folder, so the program is called directly with a
    // subfolder that does not exist.
    const Outcome check = RunProgram(LockgateProgram(), {"--check", "--home", missing}, home);
    EXPECT_EQ(check.ExitCode(), 1);
    // The FAIL line and one more. The checks that need the folder, such as settings and record
    // store, must not add lines of their own.
    ASSERT_EQ(check.out.size(), 2u) << Joined(check.out);
    EXPECT_EQ(check.out[0],
              "FAIL home folder " + missing +
                  " does not exist: pass the folder of Option.ini with --home (the service's is "
                  "/var/lib/lockgate), or create it");
}

TEST_F(Check, WithoutOptionIniTheFileAndTheDefaultsThatBreakAreNamed)
{
    ServerHome home;
    // WriteGoodHome is not called, so the folder has neither settings nor a record store and every
    // key falls back to its default.
    const Outcome check = RunCheck(home);
    EXPECT_EQ(check.ExitCode(), 1);
    const std::string failing = Joined(Failing(check.out));
    // Looked for among the failing lines only, and others may fail as well. The default COM1 is
    // reported with its device /dev/ttyS0; what is wrong with it is left open, since that depends
    // on the machine.
    for (const std::string& expected :
         {"FAIL settings file " + home.Path("Option.ini") + " is missing, so every key takes its default",
          std::string("FAIL setting [DoorlockOption] PinCode is empty, so no card can be made"),
          std::string("FAIL setting [DoorlockOption] Sector=0 names guest sector 0"),
          std::string("FAIL serial port /dev/ttyS0 ([DoorlockOption] PortName=COM1)"),
          "FAIL record store sqlite3 " + home.Path("Client.db")})
        EXPECT_NE(failing.find(expected), std::string::npos) << expected << "\nin:\n" << failing;
    // A missing key is no failure by itself: DoorlockPortNo passes with 8886, while the empty
    // PinCode above fails because no card can be made with it.
    EXPECT_NE(
        Joined(check.out).find("OK   setting [SysOption] DoorlockPortNo = \"8886\" (not in the file: the "
                               "default)\n"),
        std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.Path("Option.ini"))) << "--check creates no settings file";
}

} // namespace
} // namespace service

namespace service {
namespace {

// The shared store of several desks: --check names the backend and tells a
// database with its tables from an empty one and from a server that is away.
TEST(CheckPostgreSql, TheStoreIsNamedWithWhetherItAnswersAndHasItsTables)
{
    PgCluster& pg = SharedPgCluster();
    ServerHome home;
    LockgateConfig config;
    config.recordBackend = "postgresql";

    const std::string ready = pg.CreateDatabase();
    config.recordConnection = pg.LockgateConnection(ready);
    WriteGoodHome(home, home.Path("ttyUSB7"), FreePort(), config); // --create-database makes the tables
    Outcome check = RunProgram(LockgateProgram(), {"--check", "--home", home.Dir().string()}, home);
    EXPECT_NE(Joined(check.out).find("OK   record store postgresql " + config.recordConnection +
                                     " answers, schema present\n"),
              std::string::npos)
        << Joined(check.out);
    // A shared store and copies that take the request's start time: desks
    // whose copies do not match each other's cards.
    const std::string warning =
        "WARN setting [DoorlockOption] UseNativeDoorlockDb=0 with a record store shared by "
        "several desks (postgresql): a copy made at one desk gets another start time and "
        "card number than the room's card from another; set UseNativeDoorlockDb=1 on "
        "every desk\n";
    EXPECT_NE(Joined(check.out).find(warning), std::string::npos) << Joined(check.out);
    config.useNativeDoorlockDb = true;
    LockgateServer::WriteOptions(home, config, home.Path("ttyUSB7"), FreePort());
    check = RunProgram(LockgateProgram(), {"--check", "--home", home.Dir().string()}, home);
    EXPECT_EQ(Joined(check.out).find("WARN "), std::string::npos) << Joined(check.out);

    const std::string empty = pg.CreateDatabase();
    config.recordConnection = pg.LockgateConnection(empty);
    LockgateServer::WriteOptions(home, config, home.Path("ttyUSB7"), FreePort());
    check = RunProgram(LockgateProgram(), {"--check", "--home", home.Dir().string()}, home);
    EXPECT_NE(Joined(check.out).find("FAIL record store postgresql " + config.recordConnection +
                                     " does not answer ("),
              std::string::npos)
        << Joined(check.out);
    EXPECT_NE(
        Joined(check.out).find("a new database gets its tables with lockgate --create-database --home "),
        std::string::npos);

    // A port where no server listens: refused at once, named all the same.
    config.recordConnection =
        "host=127.0.0.1 port=" + std::to_string(FreePort()) + " dbname=lockgate user=lockgate";
    LockgateServer::WriteOptions(home, config, home.Path("ttyUSB7"), FreePort());
    check = RunProgram(LockgateProgram(), {"--check", "--home", home.Dir().string()}, home);
    EXPECT_EQ(check.ExitCode(), 1);
    EXPECT_NE(Joined(check.out).find("FAIL record store postgresql " + config.recordConnection +
                                     " does not answer ("),
              std::string::npos)
        << Joined(check.out);
}

// Started on a shared store without UseNativeDoorlockDb, the server says so
// on standard error and in the log, as a warning, and serves all the same.
TEST(StartUpOnASharedStore, WarnsWhenCopiesDoNotTakeTheRoomsStartTime)
{
    ServerHome home;
    LockgateConfig config;
    config.recordBackend = "postgresql";
    config.recordConnection =
        "host=127.0.0.1 port=" + std::to_string(FreePort()) + " dbname=lockgate user=lockgate";
    config.createDatabase = false;
    LockgateServer::WriteOptions(home, config, home.Path("ttyUSB7"), 0);
    ChildProcess lockgate(LockgateProgram(), {"--headless", "--home", home.Dir().string()},
                          home.Path("lockgate.stderr"), {"LC_ALL=C.UTF-8"});
    ASSERT_TRUE(lockgate.WaitForLine(
        [](const std::string& l) { return l.rfind("lockgate: listening on port", 0) == 0; }, 20s));
    EXPECT_EQ(DescribeStatus(lockgate.Stop(10s)), "exited with 0");
    const std::string text = "setting [DoorlockOption] UseNativeDoorlockDb=0 with a record store shared by "
                             "several desks (postgresql)";
    EXPECT_NE(ReadFile(home.Path("lockgate.stderr")).find("lockgate: " + text), std::string::npos)
        << ReadFile(home.Path("lockgate.stderr"));
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(home.Dir()))
        if (entry.path().extension() == ".LOG")
            log += ReadFile(entry.path().string());
    EXPECT_NE(log.find(text), std::string::npos) << log;
}

} // namespace
} // namespace service

namespace service {
namespace {

// A home whose room-key front end can serve: the XML front end's good home,
// [HttpFrontEnd] with a certificate and key made here, the token file, the
// room map and one encoder section on the simulator.
void WriteRoomKeyHome(const ServerHome& home, const std::string& link)
{
    WriteGoodHome(home, link, FreePort());
    const int made = RunToEnd("/usr/bin/openssl",
                              {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-days", "30", "-subj", "/CN=frontdesk.hotel.example", "-keyout",
                               home.Path("key.pem"), "-out", home.Path("cert.pem")},
                              home);
    ASSERT_EQ(made, 0);
    WriteFile(home.Path("pms.token"), "bearer-token-0042\n");
    ::chmod(home.Path("pms.token").c_str(), 0600);
    WriteFile(home.Path("RoomMap.csv"), "roomId,building,floor,room\n101,1,01,01\n102,1,01,02\nS7,0,00,07\n");
    WriteFile(home.Path("Option.ini"),
              ReadFile(home.Path("Option.ini")) + "[HttpFrontEnd]\r\nPort=" + std::to_string(FreePort()) +
                  "\r\nCertificate=cert.pem\r\nPrivateKey=key.pem\r\nAppKey=app-key-1\r\n"
                  "TokenFile=pms.token\r\nHotelId=HOTEL1\r\n"
                  "[Encoder.FD1]\r\nPortName=" +
                  link + "\r\nPinCode=" + kInfoCode + "\r\nSector=1\r\n");
}

void SetKey(const ServerHome& home, const std::string& section, const std::string& key,
            const std::string& value)
{
    std::string text = ReadFile(home.Path("Option.ini"));
    const std::size_t at = text.find("[" + section + "]\r\n");
    ASSERT_NE(at, std::string::npos);
    const std::size_t line = text.find("\r\n" + key + "=", at);
    const std::size_t next = text.find("\r\n[", at + 1);
    if (line != std::string::npos && (next == std::string::npos || line < next))
        text.erase(line + 2, text.find("\r\n", line + 2) - line);
    text.insert(at + section.size() + 4, key + "=" + value + "\r\n");
    WriteFile(home.Path("Option.ini"), text);
}

// A certificate that expired in 2020, signed by its own key with openssl ca.
void MakeExpiredCertificate(const ServerHome& home)
{
    WriteFile(home.Path("ca.cnf"), "[ca]\ndefault_ca = old\n[old]\ndatabase = " + home.Path("index.txt") +
                                       "\nnew_certs_dir = " + home.Dir().string() +
                                       "\nserial = " + home.Path("serial") +
                                       "\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n");
    WriteFile(home.Path("index.txt"), "");
    WriteFile(home.Path("serial"), "01\n");
    ASSERT_EQ(RunToEnd("/usr/bin/openssl",
                       {"req", "-new", "-key", home.Path("key.pem"), "-subj", "/CN=old", "-out",
                        home.Path("req.csr")},
                       home),
              0);
    ASSERT_EQ(RunToEnd("/usr/bin/openssl",
                       {"ca", "-batch", "-config", home.Path("ca.cnf"), "-selfsign", "-keyfile",
                        home.Path("key.pem"), "-in", home.Path("req.csr"), "-startdate", "20200101000000Z",
                        "-enddate", "20200102000000Z", "-out", home.Path("cert.pem")},
                       home),
              0);
}

TEST_F(Check, TheRoomKeyFrontEndIsCheckedPieceByPiece)
{
    {
        ServerHome home;
        WriteRoomKeyHome(home, sim_->Link());
        const Outcome check = RunCheck(home);
        EXPECT_EQ(check.ExitCode(), 0) << Joined(check.out);
        const std::string text = Joined(check.out);
        for (const std::string& expected :
             {std::string("OK   setting [HttpFrontEnd] AppKey = \"(not shown)\"\n"),
              std::string(
                  "OK   setting [HttpFrontEnd] MaxConnections = \"256\" (not in the file: the default)\n"),
              std::string(
                  "OK   setting [HttpFrontEnd] HandshakeSeconds = \"10\" (not in the file: the default)\n"),
              std::string("OK   room-key front end serves every peer (no AllowedClients)\n"),
              "OK   certificate " + home.Path("cert.pem") + ": /CN=frontdesk.hotel.example, valid until ",
              "OK   private key " + home.Path("key.pem") +
                  ": readable by its owner only, the certificate's own\n",
              "OK   token file " + home.Path("pms.token") + ": holds a token, readable by its owner only\n",
              "OK   room map " + home.Path("RoomMap.csv") + ": 3 rooms\n",
              std::string("OK   setting [Encoder.FD1] PinCode: an information code of 11 bytes\n"),
              std::string("OK   setting [Encoder.FD1] Sector=1: guest sector 1, no second sector\n"),
              "OK   serial port " + sim_->Link() + " ([Encoder.FD1] PortName=" + sim_->Link() +
                  "): an encoder answers"})
            EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
        EXPECT_EQ(text.find("bearer-token-0042"), std::string::npos);
        EXPECT_EQ(text.find("app-key-1"), std::string::npos);
    }
    struct Piece {
        const char* name;
        std::function<void(const ServerHome&)> breakIt;
        std::function<std::string(const ServerHome&)> expected; // the start of the one FAIL line
    };
    const std::vector<Piece> pieces = {
        {"an expired certificate", MakeExpiredCertificate,
         [](const ServerHome& h) {
             return "FAIL the certificate " + h.Path("cert.pem") + " expired on 2020-01-02";
         }},
        {"the key of another certificate",
         [](const ServerHome& h) {
             RunToEnd("/usr/bin/openssl",
                      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
                       h.Path("key.pem")},
                      h);
         },
         [](const ServerHome& h) {
             return "FAIL the private key " + h.Path("key.pem") + " does not belong to the certificate " +
                    h.Path("cert.pem");
         }},
        {"a key others may read", [](const ServerHome& h) { ::chmod(h.Path("key.pem").c_str(), 0644); },
         [](const ServerHome& h) {
             return "FAIL the private key " + h.Path("key.pem") +
                    " may be read by its group or by others (mode 0644): chmod 600 " + h.Path("key.pem");
         }},
        {"a token file its group may read",
         [](const ServerHome& h) { ::chmod(h.Path("pms.token").c_str(), 0640); },
         [](const ServerHome& h) {
             return "FAIL the token file " + h.Path("pms.token") +
                    " may be read by its group or by others (mode 0640): chmod 600 " + h.Path("pms.token");
         }},
        {"no token file", [](const ServerHome& h) { std::filesystem::remove(h.Path("pms.token")); },
         [](const ServerHome& h) {
             return "FAIL the token file " + h.Path("pms.token") +
                    " is missing: write the hotel system's bearer token";
         }},
        {"an empty token file", [](const ServerHome& h) { WriteFile(h.Path("pms.token"), " \n"); },
         [](const ServerHome& h) {
             return "FAIL the token file " + h.Path("pms.token") + " is empty: write";
         }},
        {"no HotelId", [](const ServerHome& h) { SetKey(h, "HttpFrontEnd", "HotelId", " "); },
         [](const ServerHome&) { return std::string("FAIL setting [HttpFrontEnd] HotelId is empty"); }},
        {"an AllowedClients entry that is no address",
         [](const ServerHome& h) {
             SetKey(h, "HttpFrontEnd", "AllowedClients", "10.1.0.0/16, pms.hotel.example");
         },
         [](const ServerHome&) {
             return std::string(
                 "FAIL setting [HttpFrontEnd] AllowedClients: \"pms.hotel.example\" is neither an IPv4 "
                 "address nor a network, so it lets no one in");
         }},
        {"a limit out of its range",
         [](const ServerHome& h) { SetKey(h, "HttpFrontEnd", "RequestSeconds", "0"); },
         [](const ServerHome& h) {
             return "FAIL setting [HttpFrontEnd] RequestSeconds=0 lies outside 1..300: write a value in "
                    "1..300 in " +
                    h.Path("Option.ini");
         }},
        {"a room map line a card cannot carry",
         [](const ServerHome& h) { WriteFile(h.Path("RoomMap.csv"), "101,1,256,1\n"); },
         [](const ServerHome& h) {
             return "FAIL " + h.Path("RoomMap.csv") + " line 1: '256' is not a code";
         }},
        {"an encoder section on a missing port",
         [](const ServerHome& h) { SetKey(h, "Encoder.FD1", "PortName", h.Path("ttyUSB9")); },
         [](const ServerHome& h) {
             return "FAIL serial port " + h.Path("ttyUSB9") +
                    " ([Encoder.FD1] PortName=" + h.Path("ttyUSB9") + ") is missing";
         }},
    };
    for (const Piece& piece : pieces) {
        SCOPED_TRACE(piece.name);
        ServerHome home;
        WriteRoomKeyHome(home, sim_->Link());
        piece.breakIt(home);
        const Outcome check = RunCheck(home);
        EXPECT_EQ(check.ExitCode(), 1) << Joined(check.out);
        const std::vector<std::string> failing = Failing(check.out);
        ASSERT_EQ(failing.size(), 1u) << Joined(check.out);
        EXPECT_EQ(failing[0].rfind(piece.expected(home), 0), 0u) << failing[0];
    }
}

} // namespace
} // namespace service
