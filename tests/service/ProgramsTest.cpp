// --version and --help of every program: standard output, exit status 0,
// the version of the build; encoderdemo without a display says so.
#include <gtest/gtest.h>

#include "ServiceSupport.h"

namespace service {
namespace {

// Runs the built programs as child processes and compares their exit status, standard output and
// standard error with fixed text. Programs() supplies the rows for the first test; the last test
// builds its own two rows and leaves usageStart empty because it does not read it. The runs in a
// test share one ServerHome, which works because RunProgram removes the old error file before it
// starts the next program.
struct Program {
    const char* name;
    std::string path;
    const char* usageStart; // how --help begins
};

std::vector<Program> Programs()
{
    std::vector<Program> programs = {{"lockgate", LockgateProgram(), "Usage: lockgate"},
                                     {"lockgate-send", LOCKGATE_SEND_BIN, "Usage: lockgate-send"},
                                     {"encodersim", EncodersimProgram(), "Usage: encodersim"}};
    // The std::string is needed: with two plain literals, != would compare addresses and not
    // characters.
    if (std::string(ENCODERDEMO_BIN) != "")
        programs.push_back({"encoderdemo", ENCODERDEMO_BIN, "Usage: encoderdemo"});
    if (std::string(LOCKGATE_GUI_BIN) != "")
        programs.push_back({"lockgate-gui", LOCKGATE_GUI_BIN, "Usage: lockgate-gui"});
    return programs;
}

TEST(Programs, VersionAndHelpGoToStandardOutputWithStatusZero)
{
    ServerHome home;
    for (const Program& program : Programs()) {
        SCOPED_TRACE(program.name);
        // No display, as on a server: neither flag may need one.
        const Outcome version =
            RunProgram(program.path, {"--version"}, home, {"DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(version.ExitCode(), 0) << version.err;
        // Fatal on purpose, because the next check reads out[0].
        ASSERT_EQ(version.out.size(), 1u);
        EXPECT_EQ(version.out[0], std::string(program.name) + " " + PROJECT_VERSION_TEXT);
        EXPECT_EQ(version.err, "");

        const Outcome help = RunProgram(program.path, {"--help"}, home, {"DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(help.ExitCode(), 0) << help.err;
        ASSERT_FALSE(help.out.empty());
        // rfind with start position 0 can match only at the very beginning, so this tests a prefix
        // and does not search the whole line.
        EXPECT_EQ(help.out[0].rfind(program.usageStart, 0), 0u) << help.out[0];
        EXPECT_NE(Joined(help.out).find("--version"), std::string::npos) << Joined(help.out);
        EXPECT_EQ(help.err, "");
    }
}

TEST(Programs, LockgateHelpNamesTheInstallersCommands)
{
    ServerHome home;
    const std::string help = Joined(RunProgram(LockgateProgram(), {"--help"}, home).out);
    for (const char* command : {"--headless", "--check", "--list-ports", "--create-database", "--home"})
        EXPECT_NE(help.find(command), std::string::npos) << command;
}

// lockgate has no window, whatever the build: asked for one, it points to
// --headless and to the program that has it.
TEST(Programs, LockgateWithoutHeadlessPointsToTheWindowedProgram)
{
    ServerHome home;
    const Outcome run = RunProgram(LockgateProgram(), {"--home", home.Dir().string()}, home);
    EXPECT_EQ(run.ExitCode(), 2);
    EXPECT_EQ(run.err, "lockgate: this program has no window: run lockgate --headless, or lockgate-gui "
                       "(package lockgate-gui) for the window\n");
    // ldd also lists what the program's libraries pull in themselves, so an indirect Qt dependency
    // fails this test too.
    const std::string linked = Joined(RunProgram("/usr/bin/ldd", {LockgateProgram()}, home).out);
    EXPECT_EQ(linked.find("libQt"), std::string::npos) << linked;
}

TEST(Programs, WindowProgramsWithoutADisplaySaySoInOneLine)
{
    ServerHome home;
    // lockgate-gui and encoderdemo are built exactly when the windows are.
    if (std::string(LOCKGATE_GUI_BIN) == "")
        GTEST_SKIP() << "built without the windows";
    const std::vector<Program> windowed = {{"lockgate-gui", LOCKGATE_GUI_BIN, ""},
                                           {"encoderdemo", ENCODERDEMO_BIN, ""}};
    for (const Program& program : windowed) {
        SCOPED_TRACE(program.name);
        // No arguments at all, so nothing but the empty display variables can end the run;
        // RunProgram throws if it is still going after 20 seconds.
        const Outcome run =
            RunProgram(program.path, {}, home, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}, 20s);
        // Checked apart from the exit code: ExitCode() gives -1 for a run ended by a signal, which
        // would pass the "not 0" check below.
        EXPECT_TRUE(WIFEXITED(run.status)) << "ended by a signal: " << DescribeStatus(run.status);
        EXPECT_NE(run.ExitCode(), 0);
        // Counting newlines proves the single line: a second message or a library's warning would
        // make it 2.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.rfind(std::string(program.name) + ": no display to open the window on", 0), 0u)
            << run.err;
    }
}

} // namespace
} // namespace service
