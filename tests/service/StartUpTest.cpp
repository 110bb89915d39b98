// The headless start-up of a broken installation: every step that fails
// says so on standard error in one line with its fix, and the server goes on
// serving (an encoder plugged in later still works); a port that another
// program holds ends the run.
#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "DoorRequests.h"
#include "ServiceSupport.h"

namespace service {
namespace {

// Starts the headless server on installations broken in one way each and checks what it says and
// whether it goes on. A table of StartUpCase drives the main test: a good home is written, prepare
// breaks it, the server runs, and line gives the text to find on standard error. The StartUp
// fixture supplies the simulated encoder that the cases share. Further tests cover a good
// installation, a card request on a missing port, and a start with systemd's journal variable set.
struct StartUpCase {
    const char* name;
    // Prepares the home (Option.ini and Client.db are there already unless
    // the case removes them); answers extra environment entries.
    std::function<std::vector<std::string>(const ServerHome&, const std::string& link)> prepare;
    // The line expected on standard error, after "lockgate: ", up to its fix.
    std::function<std::string(const ServerHome&)> line;
    // Has an effect only when the tests run as root: the server is then started through setpriv as
    // nobody. Otherwise prepare has to take the permission away from the test's own user.
    bool asOtherUser = false;   // run where permissions are refused
    bool keepsServing = true;   // false: the run ends at once with status 1
    // The folder is not created, so a name here means a --home that does not exist.
    const char* homeBelow = ""; // --home names this folder of the home instead
    // Read only together with asOtherUser under root; false leaves the home with root, so that the
    // folder itself is what is refused.
    bool giveHome = true;       // the other user owns the home
};

// The name the server is expected to print: that of the user it runs as, which under root is not
// the user of the tests.
std::string UserShown()
{
    return RunAsOtherUser() ? "nobody" : std::string(getpwuid(geteuid())->pw_name);
}

// One simulator serves a whole test. What a case does to its pty therefore lasts for the cases
// after it, until the next test's SetUp makes a new one.
class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Another user may pass through to the encoder's link.
        std::filesystem::permissions(simHome_.Dir(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        // The card file has to exist before the simulator is started on it.
        MakeCard(simHome_, simHome_.Path("card.mfd"), kInfoCode, kGuestSector);
        sim_ = std::make_unique<EncoderSim>(simHome_, simHome_.Path("card.mfd"));
    }
    // Declared before sim_, so it is destroyed after it: the simulator ends while its folder is
    // still there.
    ServerHome simHome_;
    std::unique_ptr<EncoderSim> sim_;
};

// Each case runs in a home of its own. Only the expected line is searched for, so a server may
// report other problems too without failing the case.
TEST_F(StartUp, EachFailingStepSaysWhatAndHowToFixIt)
{
    // Outside the table because the last case sets them in prepare and reads heldPort again in
    // line; both lambdas hold them by reference. line must therefore be called after prepare.
    int holder = -1;
    uint16_t heldPort = 0;
    const std::vector<StartUpCase> cases = {
        {"no Option.ini",
         [](const ServerHome& h, const std::string&) {
             // The PortName and port number written for the test go with the file, so this run
             // uses the default port; the loop below allows for that being taken.
             std::filesystem::remove(h.Path("Option.ini"));
             return std::vector<std::string>{};
         },
         [](const ServerHome& h) {
             return "settings file " + h.Path("Option.ini") +
                    " is missing, so every key "
                    "takes its default";
         }},
        {"a home folder that is not there",
         [](const ServerHome&, const std::string&) { return std::vector<std::string>{}; },
         [](const ServerHome& h) {
             return "home folder " + h.Path("mistyped") +
                    " does not exist: pass the folder of Option.ini with "
                    "--home (the service's is /var/lib/lockgate), or create it";
         },
         false, true, "mistyped"},
        {"a home folder the user may not write",
         [](const ServerHome& h, const std::string&) {
             // Under root nothing is done here: giveHome is false, so the folder stays root's with
             // the mode 0711 set by the loop, and nobody may pass through it but not write.
             if (!RunAsOtherUser())
                 std::filesystem::permissions(h.Dir(), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
             return std::vector<std::string>{};
         },
         [](const ServerHome& h) {
             return "home folder " + h.Dir().string() + " is not writable by " + UserShown() +
                    " (the log and Client.db are kept there): chown " + UserShown() + " " + h.Dir().string();
         },
         true, true, "", false},
        {"a malformed PinCode",
         [](const ServerHome& h, const std::string& link) {
             LockgateConfig config;
             config.pinCode = "01020304";
             // Writes the whole settings file again, so link and port are passed once more to keep
             // the PinCode the one thing wrong.
             LockgateServer::WriteOptions(h, config, link, 0);
             return std::vector<std::string>{};
         },
         [](const ServerHome&) {
             return "setting [DoorlockOption] PinCode=01020304 is not an information code";
         }},
        {"an unreadable key",
         [](const ServerHome& h, const std::string& link) {
             LockgateConfig config;
             config.sysOptions = {{"MaxConnections", "lots"}};
             LockgateServer::WriteOptions(h, config, link, 0);
             return std::vector<std::string>{};
         },
         [](const ServerHome&) { return "setting [SysOption] MaxConnections=lots is not an integer"; }},
        {"a missing serial port",
         [](const ServerHome& h, const std::string&) {
             // The setting is a bare name while the expected line gives both the path it leads to
             // and the setting as written. The case needs a machine without a ttyUSB7.
             LockgateServer::WriteOptions(h, {}, "ttyUSB7", 0);
             return std::vector<std::string>{};
         },
         [](const ServerHome&) {
             return std::string(
                 "serial port /dev/ttyUSB7 ([DoorlockOption] PortName=ttyUSB7) is missing: plug in "
                 "the encoder, or set PortName to one of the ports `lockgate --list-ports` shows");
         }},
        {"a serial port the user may not open",
         [](const ServerHome& h, const std::string& link) {
             // As a USB adapter's port is: root's, group dialout, 0660.
             const std::string pty = std::filesystem::canonical(link).string();
             const group* dialout = getgrnam("dialout");
             // The null test comes first because gr_gid is read right after it. With root as
             // owner, group dialout and mode 0660, nobody is refused but a member of the group
             // would not be, which is what leads to the adduser advice.
             if (RunAsOtherUser() && (!dialout || ::chown(pty.c_str(), 0, dialout->gr_gid) != 0 ||
                                      ::chmod(pty.c_str(), 0660) != 0))
                 throw std::runtime_error("cannot give the pty to dialout");
             // With no bits left for the group either, joining it would not help, so the other
             // advice is expected.
             if (!RunAsOtherUser())
                 std::filesystem::permissions(pty, std::filesystem::perms::none);
             (void)h;
             return std::vector<std::string>{};
         },
         [this](const ServerHome&) {
             // Goes past the problem into the start of the advice, since which advice is given is
             // the point of this case.
             return "serial port " + sim_->Link() + " ([DoorlockOption] PortName=" + sim_->Link() +
                    ") may not be opened by " + UserShown() +
                    (RunAsOtherUser() ? ": add the user to the dialout group (adduser nobody dialout"
                                      : ": only its owner may use it");
         },
         true},
        {"no record store",
         [](const ServerHome& h, const std::string&) {
             // The store was created by WriteGoodHome, so only its absence is tested here, not a
             // faulty schema.
             std::filesystem::remove(h.Path("Client.db"));
             return std::vector<std::string>{};
         },
         [](const ServerHome& h) {
             return "record store sqlite3 " + h.Path("Client.db") +
                    " does not answer (Could not find file '" + h.Path("Client.db") +
                    "'.): create it with lockgate --create-database --home " + h.Dir().string();
         }},
        {"a driver library without the driver's functions",
         [](const ServerHome&, const std::string&) {
             // The loader searches LD_LIBRARY_PATH before the system's default folders, so the
             // library of that name in FAKE_DRIVER_DIR is the one found. The expected line names
             // its full path, which shows that it was.
             return std::vector<std::string>{std::string("LD_LIBRARY_PATH=") + FAKE_DRIVER_DIR};
         },
         [](const ServerHome&) {
             return std::string("driver library ") + FAKE_DRIVER_DIR +
                    "/libvexacard.so.1 is not the encoder's driver (it has no function DriverRefDeallocate)";
         }},
        {"a log file the user may not write",
         [](const ServerHome& h, const std::string&) {
             // The file is made before the start so that there is something to refuse. Under root
             // the loop gives the home to nobody but the log back to root; otherwise the owner
             // keeps only the right to read it.
             WriteFile(h.LogPath(), "");
             if (!RunAsOtherUser())
                 std::filesystem::permissions(h.LogPath(), std::filesystem::perms::owner_read);
             return std::vector<std::string>{};
         },
         [](const ServerHome& h) {
             return "log file " + h.LogPath() + " cannot be written by " + UserShown();
         },
         true},
        {"the port held by another program",
         [&](const ServerHome& h, const std::string& link) {
             // SOCK_CLOEXEC keeps the socket out of the server started later, so it is this
             // process alone that holds the port.
             holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port; getsockname
             // then reads back which one it was.
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_addr.s_addr = htonl(INADDR_ANY);
             socklen_t size = sizeof address;
             if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                 ::listen(holder, 1) != 0 ||
                 ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size) != 0)
                 throw std::runtime_error("cannot hold a port");
             // The kernel gives the port in network byte order; the settings and the expected line
             // need it in the host's.
             heldPort = ntohs(address.sin_port);
             LockgateServer::WriteOptions(h, {}, link, heldPort);
             return std::vector<std::string>{};
         },
         [&](const ServerHome& h) {
             return "Could not bind socket. Address and port are already in use. TCP port " +
                    std::to_string(heldPort) + " on 0.0.0.0 ([SysOption] DoorlockPortNo in " +
                    h.Path("Option.ini") +
                    "): Address already in use; another lockgate or another program holds it: stop that one, "
                    "or "
                    "set DoorlockPortNo to a free port";
         },
         false, false},
    };
    for (const StartUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHome home;
        WriteGoodHome(home, sim_->Link(), 0);
        // After WriteGoodHome, since a case removes or rewrites what that has put there.
        const std::vector<std::string> env = c.prepare(home, sim_->Link());
        std::string program = LockgateProgram();
        // Tests the first character: "" gives the home itself, "mistyped" a path below it.
        const std::string homeArg = *c.homeBelow ? home.Path(c.homeBelow) : home.Dir().string();
        std::vector<std::string> args = {"--headless", "--home", homeArg};
        // Mode 0711 lets the other user reach paths in the home even where root keeps the folder;
        // GiveToOtherUser then changes the owner but not the mode.
        if (c.asOtherUser && RunAsOtherUser()) {
            // The home is the other user's; the one thing refused is the case's.
            std::filesystem::permissions(home.Dir(), std::filesystem::perms::owner_all |
                                                         std::filesystem::perms::group_exec |
                                                         std::filesystem::perms::others_exec);
            // GiveToOtherUser takes in every file of the home, so a log that is there by now has
            // to be handed back to root afterwards.
            const bool keepLogRoots = std::filesystem::exists(home.LogPath());
            if (c.giveHome)
                GiveToOtherUser(home.Dir());
            if (keepLogRoots && ::chown(home.LogPath().c_str(), 0, 0) != 0)
                FAIL() << "chown of the log file";
            // setpriv runs the server in its own process, so SIGTERM reaches it.
            args.insert(args.begin(), {"--reuid=nobody", "--regid=" + std::to_string(OtherUser().pw_gid),
                                       "--clear-groups", "--", program});
            program = "/usr/bin/setpriv";
        }
        std::vector<std::string> fullEnv = {"LC_ALL=C.UTF-8"};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        ChildProcess lockgate(program, args, home.Path("lockgate.stderr"), fullEnv);
        if (c.keepsServing) {
            const bool listening =
                lockgate
                    .WaitForLine(
                        [](const std::string& l) { return l.rfind("lockgate: listening on port", 0) == 0; },
                        20s)
                    .has_value();
            // Without settings the port is 8886, which a lockgate of the
            // machine's own may hold: then the run ends, its line named.
            const bool defaultPortTaken =
                !listening && lockgate.WaitExit(10s) &&
                ReadFile(home.Path("lockgate.stderr")).find(" TCP port 8886 on 0.0.0.0 ") !=
                    std::string::npos;
            // A failure here ends the whole test, not just this case; standard error is printed
            // because it holds the reason.
            ASSERT_TRUE(listening || defaultPortTaken) << ReadFile(home.Path("lockgate.stderr"));
            if (listening) {
                // Status 0 after the stop shows that the reported problem did not turn into a
                // failed run.
                EXPECT_EQ(DescribeStatus(lockgate.Stop(10s)), "exited with 0");
            }
        } else {
            const auto ended = lockgate.WaitExit(20s);
            ASSERT_TRUE(ended.has_value()) << "lockgate kept running";
            EXPECT_EQ(DescribeStatus(*ended), "exited with 1");
        }
        // Read only once the process has ended, so nothing is still to be written.
        const std::string errors = ReadFile(home.Path("lockgate.stderr"));
        // Asked for after the run, when heldPort has its value.
        const std::string expected = "lockgate: " + c.line(home);
        bool found = false;
        std::size_t begin = 0;
        while (begin < errors.size() && !found) {
            const std::size_t end = errors.find('\n', begin);
            // Compares at line starts only, and just the length of expected, so the rest of the
            // line is free. With "lockgate: a\nlockgate: b\n" the starts tried are 0 and 12; the
            // next is 24, the size, which ends the loop. Near the end compare takes the characters
            // that are left, so a short last line is unequal and not read past.
            found = errors.compare(begin, expected.size(), expected) == 0;
            begin = end == std::string::npos ? errors.size() : end + 1;
        }
        EXPECT_TRUE(found) << "expected a line starting\n" << expected << "\nin:\n" << errors;
        // The same line is in the day's log as an error.
        // The folder goes with the test, whatever the case took away.
        std::filesystem::permissions(home.Dir(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        // Left out where the log may not be open to the server, and where --home names another
        // folder than the one LogPath() belongs to.
        if (!c.asOtherUser && !*c.homeBelow) {
            EXPECT_NE(ReadFile(home.LogPath()).find(c.line(home)), std::string::npos);
        }
    }
    // Closed only after the loop, so the port stays taken for the whole of the last run; -1 means
    // that no socket was made.
    if (holder >= 0)
        ::close(holder);
}

// The counterpart of the broken cases: the whole of standard error must be empty, so even a
// harmless notice at start or stop of a healthy server fails here.
TEST_F(StartUp, AGoodInstallationStartsWithoutAWord)
{
    ServerHome home;
    WriteGoodHome(home, sim_->Link(), 0);
    ChildProcess lockgate(LockgateProgram(), {"--headless", "--home", home.Dir().string()},
                          home.Path("lockgate.stderr"), {"LC_ALL=C.UTF-8"});
    // Waits for the listening line before stopping, so the start-up steps before that line are
    // part of what is judged.
    ASSERT_TRUE(lockgate.WaitForLine(
        [](const std::string& l) { return l.rfind("lockgate: listening on port", 0) == 0; }, 20s));
    EXPECT_EQ(DescribeStatus(lockgate.Stop(10s)), "exited with 0");
    EXPECT_EQ(ReadFile(home.Path("lockgate.stderr")), "");
}

} // namespace
} // namespace service

namespace service {
namespace {

// The driver has one status for every failed open; the log says which it was.
TEST(CardOnABrokenPort, TheLogNamesAMissingPortBesideTheDriversStatus)
{
    ServerHome home;
    // Never created, so the server starts with a port that is missing.
    const std::string missing = home.Path("ttyUSB7");
    LockgateServer server(home, {}, missing);
    // The read request makes the server try the port. Only a complete reply is asked for here;
    // what went wrong is looked for in the log.
    const Reply reply = Exchange(server.Port(), ReadRequest());
    ASSERT_TRUE(reply.terminated) << reply.bytes;
    // The text has to be in a single entry: the driver's failure and the missing port in two
    // separate ones would not pass.
    EXPECT_TRUE(home.WaitForLog([&](const std::vector<LogEntry>& entries) {
        for (const LogEntry& entry : entries)
            if (entry.text.find("Open port failure (serial port " + missing + " ([DoorlockOption] PortName=" +
                                missing + ") is missing") != std::string::npos)
                return true;
        return false;
    })) << Joined(home.LogTexts());
}

} // namespace
} // namespace service

namespace service {
namespace {

// Under systemd standard error is the journal too; the log's entries reach
// it with the error priority already, so a problem is told there once.
TEST(StartUpUnderSystemd, AProblemGoesToTheLogAndNotAgainToStandardError)
{
    ServerHome home;
    // A good home but for the port, so there is one known problem to look for in both places.
    WriteGoodHome(home, "ttyUSB7", 0);
    // systemd sets JOURNAL_STREAM for services whose output goes to the journal. Here it is set by
    // hand while standard error is still a file, so the test can read what was written there.
    ChildProcess lockgate(LockgateProgram(), {"--headless", "--home", home.Dir().string()},
                          home.Path("lockgate.stderr"), {"LC_ALL=C.UTF-8", "JOURNAL_STREAM=8:12345"});
    ASSERT_TRUE(lockgate.WaitForLine(
        [](const std::string& l) { return l.rfind("lockgate: listening on port", 0) == 0; }, 20s));
    EXPECT_EQ(DescribeStatus(lockgate.Stop(10s)), "exited with 0");
    // Only the line about the port must be absent; other output is not judged.
    EXPECT_EQ(ReadFile(home.Path("lockgate.stderr")).find("serial port /dev/ttyUSB7"), std::string::npos);
    // Needed beside the check above, which a server that reported nothing at all would pass as
    // well.
    EXPECT_NE(ReadFile(home.LogPath())
                  .find("serial port /dev/ttyUSB7 ([DoorlockOption] PortName=ttyUSB7) is missing"),
              std::string::npos);
}

} // namespace
} // namespace service
