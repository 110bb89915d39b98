// Where a PortName leads and what is there, and the list of ports present,
// on a tree of sysfs and /dev made by the test.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "SerialPortListUnit.h"
#include "ServiceSupport.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// Checks how a PortName becomes a device path, how the state of a port is judged, and which ports
// are listed. Real states come from an encoder simulator's pty and from files and links in a
// ServerHome. The refused state needs a user without rights, so under root the inspection runs in
// a forked child that hands its state back through a pipe. The listing is tested first on a made
// tree with known contents, then by comparing the program's output with ListSerialPorts() on the
// machine itself.
TEST(SerialPort, PortNamesLeadWhereTheDriverOpens)
{
    // COMn counts from 1 and ttyS from 0, in either letter case: com12 gives ttyS11. COM0 would
    // give -1, and COM and COMx have no number, so these are taken as plain names under /dev. A
    // full path stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"COM1", "/dev/ttyS0"},      {"com12", "/dev/ttyS11"},
        {"ttyUSB0", "/dev/ttyUSB0"}, {"/dev/serial/by-id/usb-X", "/dev/serial/by-id/usb-X"},
        {"COM", "/dev/COM"},         {"COM0", "/dev/COM0"},
        {"COMx", "/dev/COMx"},
    };
    for (const auto& [name, path] : cases)
        EXPECT_EQ(SerialPortPath(name), path) << name;
}

// The inspection as another user sees it, run in a child that drops root.
TPortInspection InspectAsOtherUser(const std::string& path)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    // Looked up before the fork, so that a missing user throws in the parent and not in the child.
    const passwd& user = OtherUser();
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0)
            _exit(2);
        const TPortInspection result = InspectSerialPort(path);
        const int state = static_cast<int>(result.State);
        (void)!write(pipeFds[1], &state, sizeof state);
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed a second time.
        _exit(0);
    }
    ::close(pipeFds[1]);
    int state = -1;
    // The parent has closed its own write end, so a child that ends without writing gives end of
    // file here, not an endless wait.
    const bool read_ = read(pipeFds[0], &state, sizeof state) == sizeof state;
    ::close(pipeFds[0]);
    int status = 0;
    // Reaps the child before the throw below, so no zombie is left on either way out.
    waitpid(pid, &status, 0);
    if (!read_)
        throw std::runtime_error("the child could not inspect the port");
    // Only the state came through the pipe; the fields other than Path and State keep their
    // defaults, so callers must not rely on them.
    TPortInspection result;
    result.Path = path;
    result.State = static_cast<TPortState>(state);
    return result;
}

TEST(SerialPort, MissingRefusedAndUsablePortsAreToldApart)
{
    ServerHome home;
    MakeCard(home, home.Path("card.mfd"), kInfoCode, kGuestSector);
    EncoderSim sim(home, home.Path("card.mfd"));
    const std::string pty = fs::canonical(sim.Link()).string();

    EXPECT_EQ(InspectSerialPort(sim.Link()).State, TPortState::Usable);
    EXPECT_EQ(InspectSerialPort(home.Path("ttyUSB3")).State, TPortState::Missing);
    // The target is never created: a link that leads nowhere must count as missing, like a name
    // that does not exist.
    fs::create_symlink(home.Path("gone"), home.Path("by-id-left-behind"));
    EXPECT_EQ(InspectSerialPort(home.Path("by-id-left-behind")).State, TPortState::Missing);
    WriteFile(home.Path("plain"), "");
    EXPECT_EQ(InspectSerialPort(home.Path("plain")).State, TPortState::NotADevice);

    TPortInspection refused;
    if (RunAsOtherUser()) {
        // The pty belongs to root, mode 0620: another user may not open it.
        refused = InspectAsOtherUser(pty);
    } else {
        // Without root the test owns the pty, so the owner's bits must go as well for the open to
        // be refused.
        fs::permissions(pty, fs::perms::none);
        refused = InspectSerialPort(pty);
    }
    EXPECT_EQ(refused.State, TPortState::Refused);

    // The fix: the port's group when it may use the port; else a udev rule,
    // since joining the group of a port open to root only mends nothing.
    TPortInspection inspection = InspectSerialPort(pty);
    // The fields are set by hand, so both forms of the advice are tested whatever group the real
    // pty has.
    inspection.State = TPortState::Refused;
    inspection.Group = "dialout";
    inspection.GroupMayUse = true;
    std::string text = PortProblemText("ttyUSB0", inspection);
    EXPECT_NE(text.find("may not be opened by"), std::string::npos) << text;
    EXPECT_NE(text.find("add the user to the dialout group (adduser "), std::string::npos) << text;
    inspection.Group = "root";
    inspection.GroupMayUse = false;
    text = PortProblemText("ttyUSB0", inspection);
    EXPECT_EQ(text.find("root group"), std::string::npos) << text;
    EXPECT_NE(text.find("only its owner may use it; give it to the dialout group with a udev rule"),
              std::string::npos)
        << text;
    EXPECT_EQ(PortProblemText("x", InspectSerialPort(sim.Link())), "");
}

TEST(SerialPort, TheListHasThePortsPresentWithTheirStableNames)
{
    ServerHome root;
    const fs::path sys = root.Dir() / "sys";
    const fs::path dev = root.Dir() / "dev";
    // Builds one entry as sysfs shows it: a folder per tty, "device" below it where hardware is
    // bound, and "type" ending in a newline.
    auto tty = [&](const std::string& name, bool device, const std::string& type = "") {
        fs::create_directories(sys / name);
        if (device)
            fs::create_directories(sys / name / "device");
        if (!type.empty())
            WriteFile((sys / name / "type").string(), type + "\n");
    };
    tty("ttyUSB0", true);
    tty("ttyACM1", true);
    tty("ttyS0", true, "4"); // a UART is there
    tty("ttyS1", true, "0"); // a serial8250 line without one
    tty("tty3", false);      // a virtual console
    fs::create_directories(dev / "serial" / "by-id");
    // Relative to by-id, so it leads to dev/ttyUSB0. No such node is made: the list must come from
    // the sys tree, and the link be matched by the name it points to.
    fs::create_symlink("../../ttyUSB0",
                       dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A5028-if00-port0");
    fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-Another_Name-if00");
    // ttyUSB9 has no entry in the sys tree, so this link must add no port.
    fs::create_symlink("../../ttyUSB9", dev / "serial" / "by-id" / "usb-Unplugged-if00");

    const std::vector<TSerialPortEntry> ports = ListSerialPorts(sys.string(), dev.string());
    // Of the five entries ttyS1 (type 0) and tty3 (no device) drop out. The order expected below
    // is by path, not the order of creation.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].Path, (dev / "ttyACM1").string());
    EXPECT_TRUE(ports[0].ById.empty());
    EXPECT_EQ(ports[1].Path, (dev / "ttyS0").string());
    EXPECT_EQ(ports[2].Path, (dev / "ttyUSB0").string());
    // Both names of the one port, sorted, though the FTDI link was made first.
    EXPECT_EQ(ports[2].ById, (std::vector<std::string>{
                                 (dev / "serial/by-id/usb-Another_Name-if00").string(),
                                 (dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A5028-if00-port0").string()}));
}

TEST(SerialPort, ListPortsPrintsOneLinePerPort)
{
    ServerHome home;
    const Outcome run = RunProgram(LockgateProgram(), {"--list-ports"}, home);
    EXPECT_EQ(run.ExitCode(), 0) << run.err;
    // The machine's real ports, so the test holds with or without hardware; a port plugged in
    // between the run and this call would make the two differ.
    const std::vector<TSerialPortEntry> ports = ListSerialPorts();
    if (ports.empty()) {
        ASSERT_EQ(run.out.size(), 1u);
        EXPECT_EQ(run.out[0].rfind("no serial ports found", 0), 0u);
    } else {
        ASSERT_EQ(run.out.size(), ports.size());
        for (std::size_t i = 0; i < ports.size(); ++i)
            EXPECT_EQ(run.out[i].rfind(ports[i].Path, 0), 0u) << run.out[i];
    }
}

} // namespace
} // namespace service
