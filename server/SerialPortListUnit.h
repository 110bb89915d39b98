#pragma once
// The serial ports of this computer as the server sees them: where a
// PortName leads, whether the port there can be opened by this user, and the
// list of ports present with their stable names under /dev/serial/by-id/.
// The driver only answers "Open port failure"; these tell its causes apart
// from the outside, without changing the driver.
#include <string>
#include <vector>

// The device a PortName names, as the driver opens it: a name with a slash
// as it is, "COMn" as /dev/ttyS(n-1), any other name under /dev.
std::string SerialPortPath(const std::string& portName);

enum class TPortState {
    Usable,      // present, and this user may read and write it
    Missing,     // nothing at the path (an unplugged adapter, a by-id name left behind)
    Refused,     // present, but this user may not open it (not in the group that owns it)
    NotADevice,  // present, but not a character device (a typing error, a plain file)
    OtherFailure // stat or access failed for another reason (Errno says which)
};

struct TPortInspection {
    std::string Path;
    TPortState State = TPortState::Usable;
    int Errno = 0;
    // The group that owns the device (e.g. "dialout"), when it is known.
    std::string Group;
    // Whether that group may read and write it (a port open to root only
    // is not mended by joining its group).
    bool GroupMayUse = false;
};

// stat and access on the port's path; opens nothing.
TPortInspection InspectSerialPort(const std::string& portName);

// The problem and its fix in one sentence ("serial port /dev/ttyUSB0 is
// missing: ..."); empty for a usable port. portName is shown as the setting
// of that section.
std::string PortProblemText(const std::string& portName, const TPortInspection& inspection,
                            const std::string& section = "DoorlockOption");

struct TSerialPortEntry {
    std::string Path;              // "/dev/ttyUSB0"
    std::vector<std::string> ById; // "/dev/serial/by-id/usb-..." links that lead to it
};

// The serial ports present: the ttys with a device behind them in sysClassTty
// (a ttyS* only when its UART exists), each with the links of
// devDir/serial/by-id that lead to it. Sorted by path.
std::vector<TSerialPortEntry> ListSerialPorts(const std::string& sysClassTty = "/sys/class/tty",
                                              const std::string& devDir = "/dev");

// lockgate --list-ports: one line per port on standard output; exit status.
int ListSerialPortsCommand();
