#include "SerialPortListUnit.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// n of "COMn" (any case, n decimal), or 0.
unsigned long ComNumber(const std::string& name)
{
    if (name.size() < 4)
        return 0;
    for (size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i])
            return 0;
    // stoul alone would read "COM3x" as 3, so the characters after the letters must all be digits.
    if (!std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); }))
        return 0;
    try {
        // A number too large for unsigned long makes stoul throw; like COM0 it then counts as no
        // COM name, and SerialPortPath puts the text behind /dev/ as it stands.
        return std::stoul(name.substr(3));
    } catch (const std::exception&) {
        return 0;
    }
}

std::string GroupName(gid_t gid)
{
    if (const group* g = getgrgid(gid))
        return g->gr_name;
    return std::to_string(gid);
}

std::string UserName()
{
    if (const passwd* pw = getpwuid(geteuid()))
        return pw->pw_name;
    return "uid " + std::to_string(geteuid());
}

// A file that cannot be opened gives an empty line, which IsRealPort takes as no port.
std::string ReadFirstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A serial8250 line exists in sysfs for every possible port; its "type" is 0
// where no UART answers.
bool IsRealPort(const fs::path& ttyDir, const std::string& name)
{
    std::error_code error;
    // Virtual consoles and pseudo terminals appear in sysfs too, but have no device entry.
    if (!fs::exists(ttyDir / "device", error))
        return false;
    if (name.rfind("ttyS", 0) == 0) {
        const std::string type = ReadFirstLine(ttyDir / "type");
        return !type.empty() && type != "0";
    }
    return true;
}

} // namespace

std::string SerialPortPath(const std::string& portName)
{
    // The order decides: a text with a slash is a path and stays untouched, COM3 becomes
    // /dev/ttyS2 because ttyS counts from 0, and ttyUSB0 becomes /dev/ttyUSB0.
    if (portName.find('/') != std::string::npos)
        return portName;
    if (const unsigned long n = ComNumber(portName); n > 0)
        return "/dev/ttyS" + std::to_string(n - 1);
    return "/dev/" + portName;
}

TPortInspection InspectSerialPort(const std::string& portName)
{
    TPortInspection result;
    result.Path = SerialPortPath(portName);
    struct stat st {};
    // stat follows links, so a by-id path is judged by the device it leads to. ENOTDIR, a path
    // leading through something that is no folder, counts as missing too.
    if (::stat(result.Path.c_str(), &st) != 0) {
        result.Errno = errno;
        result.State = errno == ENOENT || errno == ENOTDIR ? TPortState::Missing : TPortState::OtherFailure;
        return result;
    }
    result.Group = GroupName(st.st_gid);
    // Both group bits are required: 0660 counts and 0640 does not. Group 0 is left out, which
    // keeps PortProblemText from advising the user to join root's group.
    result.GroupMayUse = st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (!S_ISCHR(st.st_mode)) {
        result.State = TPortState::NotADevice;
        return result;
    }
    if (::access(result.Path.c_str(), R_OK | W_OK) != 0) {
        result.Errno = errno;
        result.State = errno == EACCES || errno == EPERM || errno == EROFS ? TPortState::Refused
                                                                           : TPortState::OtherFailure;
    }
    return result;
}

std::string PortProblemText(const std::string& portName, const TPortInspection& inspection,
                            const std::string& section)
{
    const std::string port =
        "serial port " + inspection.Path + " ([" + section + "] PortName=" + portName + ")";
    switch (inspection.State) {
    case TPortState::Usable:
        return "";
    case TPortState::Missing:
        return port + " is missing: plug in the encoder, or set PortName to one of the ports "
                      "`lockgate --list-ports` shows";
    case TPortState::Refused:
        if (!inspection.GroupMayUse)
            return port + " may not be opened by " + UserName() +
                   ": only its owner may use it; give it to the dialout group with a udev rule "
                   "(GROUP=\"dialout\", "
                   "MODE=\"0660\" in /etc/udev/rules.d/), then add the user to dialout";
        return port + " may not be opened by " + UserName() + ": add the user to the " + inspection.Group +
               " group (adduser " + UserName() + " " + inspection.Group +
               ", then log in again or restart the service)";
    case TPortState::NotADevice:
        return port +
               " is not a serial device: set PortName to one of the ports `lockgate --list-ports` shows";
    case TPortState::OtherFailure:
        break;
    }
    return port + " cannot be inspected (" + std::strerror(inspection.Errno) +
           "): check the path, or choose a port from `lockgate --list-ports`";
}

std::vector<TSerialPortEntry> ListSerialPorts(const std::string& sysClassTty, const std::string& devDir)
{
    // Keyed by path to join links to ports and to fix the order, which is that of text: ttyUSB10
    // comes before ttyUSB2.
    std::map<std::string, TSerialPortEntry> ports;
    std::error_code error;
    // With the error_code, a folder that cannot be opened gives an empty range instead of an
    // exception; the same holds for the by-id folder below.
    for (const fs::directory_entry& tty : fs::directory_iterator(sysClassTty, error)) {
        const std::string name = tty.path().filename().string();
        if (!IsRealPort(tty.path(), name))
            continue;
        const std::string path = (fs::path(devDir) / name).string();
        ports[path].Path = path;
    }
    const fs::path byId = fs::path(devDir) / "serial" / "by-id";
    for (const fs::directory_entry& link : fs::directory_iterator(byId, error)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(link.path(), linkError);
        if (linkError)
            continue;
        // A relative target starts from the link's own folder: ../../ttyUSB0 under
        // /dev/serial/by-id becomes /dev/ttyUSB0. This is worked out on the text alone, without
        // touching the disk.
        const fs::path resolved = (target.is_absolute() ? target : byId / target).lexically_normal();
        // Matched by the device's name, so a test tree under another root works too.
        const std::string path = (fs::path(devDir) / resolved.filename()).string();
        // A link whose device the first pass did not accept is dropped, so links add names to
        // ports but no ports of their own.
        auto found = ports.find(path);
        if (found != ports.end())
            found->second.ById.push_back(link.path().string());
    }
    std::vector<TSerialPortEntry> list;
    for (auto& [path, entry] : ports) {
        std::sort(entry.ById.begin(), entry.ById.end());
        list.push_back(std::move(entry));
    }
    return list;
}

int ListSerialPortsCommand()
{
    const std::vector<TSerialPortEntry> ports = ListSerialPorts();
    if (ports.empty()) {
        std::cout << "no serial ports found (an encoder on USB shows up as /dev/ttyUSB0 or /dev/ttyACM0 "
                     "once it is plugged in)\n";
        return 0;
    }
    for (const TSerialPortEntry& port : ports) {
        std::cout << port.Path;
        for (const std::string& link : port.ById)
            std::cout << "  " << link;
        const TPortInspection inspection = InspectSerialPort(port.Path);
        if (inspection.State == TPortState::Refused)
            std::cout << "  (not permitted for " << UserName() << ": group " << inspection.Group << ")";
        std::cout << "\n";
    }
    return 0;
}
