/*
 * Checks an installation piece by piece and reports each finding as a line that passed, passed
 * with a warning, or failed, with the remedy in its text. CheckInstallation runs the checks in a
 * fixed order and collects the lines; SelfCheckCommand prints them and derives the exit status.
 * The driver library is loaded once and handed to the checks of the main encoder and of the
 * room-key front end's encoders. A failed check does not stop the later ones, except that a home
 * that is no folder ends the run. The console and the room-key front end give one line each when
 * they are off.
 */
#include "SelfCheckUnit.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "ClientFilterUnit.h"
#include "ConsoleOptionUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "FiasCheckUnit.h"
#include "FiasFrontEndOptionUnit.h"
#include "HttpFrontEndOptionUnit.h"

#include "IniFileUnit.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "PasswordUnit.h"
#include "RecordStoreSettingsUnit.h"
#include "RoomMapUnit.h"
#include "SerialPortListUnit.h"
#include "SysOptionUnit.h"
#include "TlsFilesUnit.h"
#include "TokenFileUnit.h"
#include "VexaV3DoorlockUnit.h"
#include "vexacard_bind.h"

namespace fs = std::filesystem;

namespace {

// Sets Ok and Text and leaves Warning at its default; Warn below builds on this.
TCheckLine Pass(std::string text)
{
    return {true, std::move(text)};
}

TCheckLine Fail(std::string text)
{
    return {false, std::move(text)};
}

std::string UserName()
{
    // getpwuid gives null for a user id without an account entry, as can happen in a container;
    // the number is then named instead, for example "uid 1001".
    if (const passwd* pw = getpwuid(geteuid()))
        return pw->pw_name;
    return "uid " + std::to_string(geteuid());
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Goes from existence to kind to permission, so that the line names the first cause: a missing
// folder would fail the later tests too, with a misleading remedy.
TCheckLine CheckHome(const std::string& home)
{
    // With an error_code the filesystem calls report a failure as false instead of throwing, so an
    // unreadable parent folder becomes a FAIL line and not an exception.
    std::error_code error;
    if (!fs::exists(home, error))
        return Fail("home folder " + home +
                    " does not exist: pass the folder of Option.ini with --home "
                    "(the service's is /var/lib/lockgate), or create it");
    if (!fs::is_directory(home, error))
        return Fail("home folder " + home + " is not a folder: pass the folder of Option.ini with --home");
    // On a folder, write permission lets files be created and execute permission lets them be
    // reached by name; the log and Client.db need both.
    if (::access(home.c_str(), W_OK | X_OK) != 0)
        return Fail("home folder " + home + " is not writable by " + UserName() +
                    " (the log and Client.db are kept there): chown " + UserName() + " " + home);
    return Pass("home folder " + home);
}

// A missing file and an unreadable one get different remedies: the first is to be copied from the
// example, the second to change its owner.
TCheckLine CheckSettingsFile(const std::string& iniFile)
{
    std::error_code error;
    if (!fs::exists(iniFile, error))
        return Fail("settings file " + iniFile +
                    " is missing, so every key takes its default (PinCode empty: no card can be made): "
                    "copy the example Option.ini (/usr/share/doc/lockgate/examples/Option.ini) there and "
                    "set PinCode, PortName and Sector");
    if (::access(iniFile.c_str(), R_OK) != 0)
        return Fail("settings file " + iniFile + " cannot be read by " + UserName() + " (" +
                    std::strerror(errno) + "): chown " + UserName() + " " + iniFile);
    return Pass("settings file " + iniFile);
}

// A key present in the file whose text is not of its type counts as unreadable:
// the default applies silently, which is rarely what was meant.
template <class TOwner>
void CheckKeys(const TOwner& owner, const TSettingTable<TOwner>& table, const TIniFile& ini,
               std::vector<TCheckLine>& lines)
{
    for (const TSettingReport& key : ReportSettings(owner, table, ini)) {
        const std::string name = "setting [" + key.Section + "] " + key.Name;
        int32_t parsed = 0;
        // The value in the report is the one in force, so the file's own text is read again to see
        // whether it was a number. Sector=abc, for instance, fails here and the line names the
        // default that applies instead. Text keys take any value and skip this test; keys that are
        // not in the file skip it too, since their default is meant.
        if (key.FromFile && key.Type != "text" &&
            !ParseIniInteger(ini.ReadString(key.Section, key.Name, ""), parsed)) {
            lines.push_back(Fail(name + "=" + ini.ReadString(key.Section, key.Name, "") + " is not " +
                                 (key.Type == "integer" ? "an integer" : "a yes/no number (1 or 0)") +
                                 ", so the default " + key.Default + " applies: write a number there in " +
                                 ini.FileName));
        } else if (!key.InRange) {
            lines.push_back(Fail(name + "=" + key.Value + " lies outside " + key.Range +
                                 ": write a value in " + key.Range + " in " + ini.FileName));
        } else {
            lines.push_back(Pass(name + " = " + Quoted(key.Value) +
                                 (key.FromFile ? "" : " (not in the file: the default)")));
        }
    }
}

// Tests the characters only, and an empty text is not hexadecimal. The length is for the caller to
// check: 22 digits for PinCode, 12 for the sector key.
bool IsHexText(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// What LoadDriver found. Library is null when no name could be loaded; Library set with a
// non-empty Error means a library that lacks a needed function; an Error left empty by LoadDriver
// means that Functions can be called. The checks must therefore ask Loaded(), not just Library,
// before they use Functions.
struct TDriverLibrary {
    void* Library = nullptr;
    vexacard::CardFunctions Functions;
    // Looked up apart from Functions and not covered by Loaded(): it can be null in a library that
    // is otherwise usable, so CheckSerialPort tests it separately.
    decltype(&::GetMifareCardPhyID) CardSerial = nullptr;
    // The name that dlopen accepted, replaced by the loader's own path for the library when that
    // is known.
    std::string Name;
    std::string Error;
    bool Loaded() const { return Error.empty(); }
};

// The library as the adapter binds it, by the same names.
TDriverLibrary LoadDriver()
{
    TDriverLibrary driver;
    for (const std::string& name : TVexaV3Doorlock::InstalledLibraryNames()) {
        // RTLD_NOW resolves the library's undefined functions at once, so a missing dependency
        // shows up here as a load error and not later in the middle of a call. RTLD_LOCAL keeps
        // its symbols out of the lookups of libraries loaded afterwards.
        driver.Library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (driver.Library) {
            driver.Name = name;
            break;
        }
        // The installed name's reason is the one that helps.
        const char* why = dlerror();
        if (driver.Error.empty())
            driver.Error = why ? why : "cannot load " + name;
    }
    if (!driver.Library)
        return driver;
    // An earlier name may have failed before this one loaded, and its reason is still in Error.
    // Loaded() goes by Error alone, so without this line a good library would be reported as bad.
    driver.Error.clear();
    link_map* map = nullptr;
    // The link map holds the path that the loader settled on, which shows the maintainer which of
    // several installed copies is in use. When it is not available, the name asked for stays.
    if (dlinfo(driver.Library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
        driver.Name = map->l_name;
    // Gives the name of the first function that is missing, or null when all are bound. The
    // library stays in driver either way, so that CheckDriver can tell a wrong library from an
    // absent one.
    if (const char* missing = vexacard::BindCardFunctions(driver.Library, driver.Functions)) {
        driver.Error = std::string("it has no function ") + missing;
        return driver;
    }
    driver.CardSerial =
        reinterpret_cast<decltype(&::GetMifareCardPhyID)>(dlsym(driver.Library, "GetMifareCardPhyID"));
    return driver;
}

TCheckLine CheckDriver(const TDriverLibrary& driver)
{
    // Library is tested before Loaded(), because Loaded() is false in both cases and the remedies
    // differ: install the package, or reinstall it.
    if (!driver.Library)
        return Fail("driver library libvexacard.so.1 cannot be loaded (" + driver.Error +
                    "): install the libvexacard1 package, which puts it in the system's library folder");
    if (!driver.Loaded())
        return Fail("driver library " + driver.Name + " is not the encoder's driver (" + driver.Error +
                    "): reinstall the libvexacard1 package");
    return Pass("driver library " + driver.Name);
}

// An encoder's settings as the checks read them, with the section they are in.
struct TEncoderCheck {
    std::string Section; // "DoorlockOption", "Encoder.FD1"
    std::string PortName, PinCode;
    int32_t Sector = 0;
};

// Judges the code by its form when there is no driver, and by the driver's own answer when there
// is one. An empty code is reported first, with where to get it, since nothing else about it is
// worth testing.
TCheckLine CheckPinCode(const TEncoderCheck& option, const TDriverLibrary& driver)
{
    const std::string key = "setting [" + option.Section + "] PinCode";
    if (option.PinCode.empty())
        return Fail(key +
                    " is empty, so no card can be made: set it to the hotel's information code, the 22 "
                    "hexadecimal digits that come with the hotel's lock system (its supplier's card for the "
                    "door-lock software)");
    // Two hexadecimal digits make a byte, so 22 digits are the 11 bytes that the messages speak
    // of.
    bool accepted = IsHexText(option.PinCode) && option.PinCode.size() == 22;
    // The driver's verdict replaces the one above and is not combined with it: the code counts as
    // accepted exactly when DriverCreate returns a handle. The handle serves only this question
    // and is released at once.
    if (driver.Loaded()) {
        DriverHandle* handle = driver.Functions.DriverCreate(
            option.PinCode.c_str(), option.PortName.empty() ? "-" : option.PortName.c_str(), option.Sector);
        accepted = handle != nullptr;
        driver.Functions.DriverRefDeallocate(handle);
    }
    if (!accepted)
        return Fail(key + "=" + option.PinCode +
                    " is not an information code of 11 bytes: write the 22 "
                    "hexadecimal digits of the hotel's lock system");
    return Pass(key + ": an information code of 11 bytes");
}

// Sector packs two sector numbers into 16 bits. 0x0201 (513) gives guest sector 1 from the low
// byte and second sector 2 from the high byte; 1 gives guest sector 1 and no second one. 0x0101
// fails, because the copy would lie in the guest sector itself.
TCheckLine CheckSector(const TEncoderCheck& option)
{
    const std::string key = "setting [" + option.Section + "] Sector=" + std::to_string(option.Sector);
    const int guest = option.Sector & 0xFF;
    const int second = (option.Sector >> 8) & 0xFF;
    const std::string fix =
        ": set the guest sector of the hotel's cards (1 to 15) in the low byte, and a second "
        "sector for the copy, if any, in the high byte (for example 1, or 0x0201)";
    // Comes before the tests of the two bytes, since the masks above drop the higher bits: 0x10001
    // would otherwise pass as guest sector 1.
    if (option.Sector < 0 || option.Sector > 0xFFFF)
        return Fail(key + " does not fit in 16 bits" + fix);
    if (guest < 1 || guest > 15)
        return Fail(key + " names guest sector " + std::to_string(guest) +
                    ", which a guest card does not have for its stay" + fix);
    // A second sector of 0 means that there is none, so 0 is not refused here; guest is at least 1
    // by now and cannot equal it.
    if (second > 15 || second == guest)
        return Fail(key + " names second sector " + std::to_string(second) + fix);
    return Pass(key + ": guest sector " + std::to_string(guest) +
                (second ? ", a copy in sector " + std::to_string(second) : ", no second sector"));
}

// Checks in up to two stages: whether the port is present and permitted, and, when askEncoder is
// set, whether an encoder answers on it. The second stage uses the driver to read the serial
// number of a card, so it needs both the bound functions and CardSerial; without them the port
// still passes, and the line says that the encoder was not asked.
TCheckLine CheckSerialPort(const TEncoderCheck& option, const TDriverLibrary& driver, bool askEncoder)
{
    const TPortInspection port = InspectSerialPort(option.PortName);
    if (port.State != TPortState::Usable)
        return Fail(PortProblemText(option.PortName, port, option.Section));
    const std::string name =
        "serial port " + port.Path + " ([" + option.Section + "] PortName=" + option.PortName + ")";
    if (!askEncoder)
        return Pass(name + " is present and permitted");
    // Without the driver the encoder cannot be asked; the driver's line says why.
    if (!driver.Loaded() || !driver.CardSerial)
        return Pass(name + " is present and permitted; the encoder was not asked, for want of the driver");
    // The information code is not needed to ask the encoder for its card; a
    // code that the driver takes stands in when PinCode is unusable.
    DriverHandle* handle = driver.Functions.DriverCreate(IsHexText(option.PinCode) ? option.PinCode.c_str()
                                                                                   : "0000000000000000000000",
                                                         option.PortName.c_str(), 1);
    // IsHexText does not look at the length, so a hexadecimal PinCode of the wrong length gets as
    // far as the driver and may be refused. This second try keeps such a code from failing the
    // port's check; CheckPinCode reports the code on a line of its own.
    if (!handle)
        handle = driver.Functions.DriverCreate("0000000000000000000000", option.PortName.c_str(), 1);
    const int32_t serial = driver.CardSerial(handle);
    // -1 is how CardSerial reports that it read no card, so only then is the driver's error asked
    // for; any other number is a serial and counts as success. The error is fetched while the
    // handle still exists.
    const int32_t status = serial == -1 ? driver.Functions.GetLastErrno() : VEXACARD_OK;
    driver.Functions.DriverRefDeallocate(handle);
    switch (status) {
    case VEXACARD_OK: {
        // Eight digits and the closing NUL. The cast to unsigned gives a serial with its top bit
        // set its plain eight digits: -2 is printed as FFFFFFFE.
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<uint32_t>(serial));
        return Pass(name + ": an encoder answers, card " + hex + " on it");
    }
    // Both statuses count as an answer from the encoder, so the port passes although no serial was
    // read. Every status not listed in this switch falls to the default and is taken as silence.
    case VEXACARD_DECODE_FAILURE:
    case VEXACARD_AGENT_MISMATCH:
        return Pass(name + ": an encoder answers (no card on it)");
    case VEXACARD_OPEN_PORT_FAILURE:
        return Fail(name +
                    " cannot be opened (in use by another program, or not a serial port): stop the "
                    "program that holds it (fuser " +
                    port.Path + "), or choose another PortName");
    default:
        return Fail(name + ": no encoder answers: check the encoder's cable and power, and that PortName "
                           "is the encoder's port (`lockgate --list-ports`)");
    }
}

// Opens the store that the home's settings name and lets it answer a ping. Open reports trouble by
// throwing and Ping by returning a text; both end in reason, and an empty reason means that the
// store works.
TCheckLine CheckRecordStore(const std::string& home)
{
    TDoorlockRecordManager store(ReadRecordStoreSettings(home + "/Option.ini", home + "/Client.db"));
    std::string reason;
    try {
        store.Open();
        reason = store.Ping();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // The store masks the connection string's secrets in its reasons.
    return RecordStoreCheckLine(home, store.Description(), reason);
}

// Desks that share one store make copies of each other's cards only when
// every one of them takes a copy's start time from the store; one desk
// without it cuts copies that the room's first card does not match.
bool SharesStoreWithoutNativeDb(const std::string& home, const TSysOption& options)
{
    const TRecordStoreSettings store = ReadRecordStoreSettings(home + "/Option.ini", home + "/Client.db");
    return store.Backend == TRecordBackend::PostgreSql && !options.UseNativeDoorlockDb;
}

TCheckLine SharedStoreWarning();

// Ok stays true, so a warning is printed as WARN but does not change the exit status of the
// command.
TCheckLine Warn(std::string text)
{
    TCheckLine line = Pass(std::move(text));
    line.Warning = true;
    return line;
}

// Without a stored hash and without the initial-password file no password
// opens the settings or closes the window.
TCheckLine CheckAdminPassword(const TSysOption& options, const TIniFile& ini)
{
    // The text is empty when a password is available, whether from Option.ini or from the
    // initial-password file, so the two lines below only have to say which of them it is.
    if (const std::string missing = MissingPasswordText(options.Password, options.FileName); !missing.empty())
        return Fail(missing);
    // Asks the file and not options.Password, which cannot tell the two sources apart: a missing
    // key takes the initial password's hash.
    if (ini.KeyExists("SysOption", "Password"))
        return Pass("administrator password: its hash is in " + options.FileName);
    return Pass("administrator password: the initial one of " + FindInitialPassword().FileName +
                " (change it in the window's 更改管理员密码)");
}

// The driver refuses every card operation under a sector key it cannot read.
TCheckLine CheckSectorKey()
{
    const char* value = std::getenv("VEXACARD_SECTOR_KEY");
    // A variable set to nothing is treated like one that is not set.
    if (!value || !*value)
        return Pass("sector key: the driver's own (VEXACARD_SECTOR_KEY is not set)");
    const std::string key = value;
    // Twelve hexadecimal digits are six bytes. When the test fails, the line gives only the length
    // of the value, so the key itself does not appear in the report.
    if (key.size() == 12 && IsHexText(key))
        return Pass("sector key: from VEXACARD_SECTOR_KEY");
    return Fail("VEXACARD_SECTOR_KEY is set, but not to twelve hexadecimal digits (it has " +
                std::to_string(key.size()) +
                " characters), so the driver makes no card and reads none: set it to the hotel's sector "
                "key in /etc/default/lockgate, or remove it to use the driver's own");
}

// A value runs to the end of its line: "Port=8443 ; the port" is the value
// "8443 ; the port", which is no port. Comments belong on lines of their own.
void CheckInlineComments(const TIniFile& ini, std::vector<TCheckLine>& lines)
{
    for (const std::string& section : ini.ReadSections()) {
        for (const std::string& key : ini.ReadKeys(section)) {
            const std::string value = ini.ReadString(section, key, "");
            const std::size_t semicolon = value.find(';');
            // A semicolon counts as a would-be comment only after a blank or a tab: "8443 ; the
            // port" is reported, "a;b" is not. The test for position 0 has to stand before the
            // look at the preceding character, which does not exist there.
            if (semicolon == std::string::npos || semicolon == 0 ||
                (value[semicolon - 1] != ' ' && value[semicolon - 1] != '\t'))
                continue;
            lines.push_back(Warn("setting [" + section + "] " + key + " holds \"" + value.substr(semicolon) +
                                 "\", which looks like a comment but is part of the value (a value runs to "
                                 "the end of its line): put the comment on a line of its own in " +
                                 ini.FileName));
        }
    }
}

// Tests today's log file when there is one. Before the day's first entry there is none, and then
// the home folder must be writable so that the file can be created. With the log switched off
// neither is looked at.
TCheckLine CheckLogFolder(const std::string& home, const TSysOption& options)
{
    if (!options.WriteLog)
        return Pass("log: off ([SysOption] WriteLog=0)");
    const std::string file = LogFileNameForToday(home);
    std::error_code error;
    const bool exists = fs::exists(file, error);
    if (exists && !fs::is_regular_file(file, error))
        return Fail("log file " + file + " is not a file, so the log's entries are lost: move it away");
    if (::access(exists ? file.c_str() : home.c_str(), W_OK) != 0)
        return Fail("log file " + file + " cannot be written by " + UserName() + " (" + std::strerror(errno) +
                    "), so its entries are lost: chown " + UserName() + " " + (exists ? file : home));
    return Pass("log file " + file);
}

// Finds out whether the port is free by binding a socket to it for a moment, on the address the
// server would use. The answer holds for the time of the check only; nothing is reserved.
TCheckLine CheckTcpPort(const TSysOption& options)
{
    const std::string key =
        "TCP port " + std::to_string(options.DoorlockPortNo) + " ([SysOption] DoorlockPortNo)";
    in_addr address{};
    address.s_addr = htonl(INADDR_ANY);
    // Without a ListenAddress the socket is bound to all interfaces. inet_pton returns 1 only for
    // a complete dotted IPv4 address, so a host name is reported as a wrong setting here.
    if (!options.ListenAddress.empty() && inet_pton(AF_INET, options.ListenAddress.c_str(), &address) != 1)
        return Fail("setting [SysOption] ListenAddress=" + options.ListenAddress +
                    " is not an IPv4 address: write one of this computer's addresses, or remove the key");
    // Must come before the cast to 16 bits below, which would turn 65537 into port 1 and test the
    // wrong one.
    if (options.DoorlockPortNo < 1 || options.DoorlockPortNo > 65535)
        return Fail(key + " is no TCP port: write a port from 1024 to 65535");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<uint16_t>(options.DoorlockPortNo));
    endpoint.sin_addr = address;
    // With SO_REUSEADDR, connections of a server that has just stopped and are still in TIME_WAIT
    // do not make the port look taken. A socket that is listening on it still does.
    const int on = 1;
    int error = 0;
    // The conditions run from left to right and stop at the first failure, so errno belongs to the
    // call that failed and no later call is made on a bad descriptor.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0)
        error = errno;
    // Closed only after errno has been saved, since close may change it. This also gives the port
    // back, so that the server can bind it.
    if (fd >= 0)
        ::close(fd);
    if (error == EADDRINUSE)
        return Fail(key + " is taken by another program (a lockgate already running? ss -ltnp 'sport = :" +
                    std::to_string(options.DoorlockPortNo) +
                    "'): stop it, or set DoorlockPortNo to a free port");
    if (error == EACCES)
        return Fail(key + " needs privileges this user lacks: choose a port from 1024 to 65535");
    // Takes what is left, such as a ListenAddress that is well formed but belongs to no interface
    // of this computer.
    if (error != 0)
        return Fail(key + " cannot be bound (" + std::strerror(error) +
                    "): check ListenAddress and DoorlockPortNo");
    return Pass(key + " is free");
}

TCheckLine SharedStoreWarning()
{
    return Warn("setting [DoorlockOption] UseNativeDoorlockDb=0 with a record store shared by several "
                "desks (postgresql): a copy made at one desk gets another start time and card number "
                "than the room's card from another; set UseNativeDoorlockDb=1 on every desk");
}

// Lists the FIAS keys only when that front end is on, while CheckFiasFrontEnd is called either
// way. scope.TcpPort is passed on to it as it is.
void CheckFias(const std::string& home, const TIniFile& ini, const TSysOption& sysOption,
               const TCheckScope& scope, std::vector<TCheckLine>& lines)
{
    TFiasFrontEndOption fias(ini.FileName);
    fias.LoadFromFile();
    if (fias.On())
        CheckKeys(fias, FiasFrontEndKeys(), ini, lines);
    for (TCheckLine& line : CheckFiasFrontEnd(fias, home, sysOption.ListenAddress, scope.TcpPort))
        lines.push_back(std::move(line));
    if (fias.On() && !sysOption.UseNativeDoorlockDb)
        lines.push_back(
            {true,
             "the FIAS front end with UseNativeDoorlockDb=0 in [DoorlockOption]: its cards start on the "
             "arrival day (GA) instead of when they are made, so a new key (KTN) does not stop the "
             "earlier cards of the same arrival, and a KD does not stop copies; set "
             "UseNativeDoorlockDb=1",
             true});
}

// The console: its keys, who may use it, and its certificate and key (or
// plain HTTP on loopback).
void CheckConsole(const std::string& home, const TSysOption& sysOption, std::vector<TCheckLine>& lines)
{
    // Goes from the cheapest question to the most specific one and returns as soon as the rest has
    // no meaning: a port of 0 ends it with one line, plain HTTP needs no certificate, and without
    // both file names there is nothing to inspect.
    TConsoleOption console(home + "/Option.ini");
    console.LoadFromFile();
    if (console.Port == 0) {
        lines.push_back(Pass("console: off ([Console] Port is 0 or not set)"));
        return;
    }
    CheckKeys(console, ConsoleKeys(), TIniFile(console.FileName), lines);
    // The two lists follow the same rules, so one loop checks both: the first governs the
    // console's pages, the second /metrics and /healthz.
    for (const auto& [key, list] :
         {std::pair<std::string, std::string>{"AllowedClients", console.AllowedClients},
          {"MetricsAllowedClients", console.MetricsAllowedClients}}) {
        std::vector<std::string> errors;
        const TClientFilter filter = TClientFilter::Parse(list, &errors);
        // Each bad entry gets its own line, and the line saying whom the list serves is added only
        // when there was none. The parser's text is cut at its first double quote, so that the
        // quoted part follows the key's name.
        for (const std::string& error : errors)
            lines.push_back(Fail("setting [Console] " + key + ": " + error.substr(error.find('"')) +
                                 ", so it lets no one in: write an IPv4 address or network there"));
        if (errors.empty())
            lines.push_back(
                Pass("console: " + std::string(key == "AllowedClients" ? "pages" : "/metrics and /healthz") +
                     (filter.AllowsAll() ? " for every peer ([Console] " + key + " is empty)"
                                         : " for " + list + " ([Console] " + key + ")")));
    }
    if (CheckAdminPasswordText(sysOption.Password, ""))
        lines.push_back(
            Fail("the administrator password is empty, so the console signs nobody in: set one in "
                 "the window's change-password dialog"));
    if (console.AllowPlainHttp) {
        lines.push_back(Pass("console: plain HTTP on 127.0.0.1 only ([Console] AllowPlainHttp=1)"));
        return;
    }
    if (console.Certificate.empty() || console.PrivateKey.empty()) {
        lines.push_back(Fail("setting [Console] Certificate or PrivateKey is empty, so the console does not "
                             "start: name the PEM files of the certificate and its key"));
        return;
    }
    const std::string certificate = PathInHome(home, console.Certificate),
                      key = PathInHome(home, console.PrivateKey);
    const TCertificateFacts facts = InspectCertificate(certificate);
    // The certificate and its key are judged separately, so one run can report trouble with both.
    if (!facts.Problem.empty())
        lines.push_back(Fail(facts.Problem + ": install a valid certificate there ([Console] Certificate)"));
    else
        lines.push_back(Pass("console certificate " + certificate + ": " + facts.Subject + ", valid until " +
                             facts.NotAfter + " (" + std::to_string(facts.DaysLeft) + " days)"));
    std::string problem = SecretFileProblem(key, "the console's private key");
    // Whether the key belongs to the certificate is asked only when the file itself raised no
    // objection; otherwise the first problem is the one reported.
    if (problem.empty())
        problem = KeyProblem(key, certificate);
    lines.push_back(problem.empty() ? Pass("console private key " + key +
                                           ": readable by its owner only, the "
                                           "certificate's own")
                                    : Fail(problem));
}

// The peers the room-key front end serves: its own list, else [SysOption]'s.
void CheckRoomKeyClients(const THttpFrontEndOption& http, const TSysOption& sysOption,
                         std::vector<TCheckLine>& lines)
{
    // A list of nothing but blanks and tabs counts as not set, and the list of [SysOption] applies
    // in its place. key follows the same choice, so that a message points to the section in which
    // the entry really stands.
    const bool own = http.AllowedClients.find_first_not_of(" \t") != std::string::npos;
    const std::string list = own ? http.AllowedClients : sysOption.AllowedClients;
    const std::string key = own ? "[HttpFrontEnd] AllowedClients" : "[SysOption] AllowedClients";
    std::vector<std::string> errors;
    const TClientFilter filter = TClientFilter::Parse(list, &errors);
    for (const std::string& error : errors)
        lines.push_back(Fail("setting " + key + ": " + error.substr(error.find('"')) +
                             ", so it lets no one in: write an IPv4 address or network there"));
    if (errors.empty())
        lines.push_back(
            Pass("room-key front end serves " +
                 (filter.AllowsAll() ? std::string("every peer (no AllowedClients)")
                                     : "the peers in " + key + (own ? "" : " (its own section has none)"))));
}

void CheckRoomKeyTls(const std::string& home, const THttpFrontEndOption& http, std::vector<TCheckLine>& lines)
{
    // Plain HTTP ends the check here, as in CheckConsole: neither the certificate nor the key is
    // looked at, whatever their settings hold.
    if (http.AllowPlainHttp) {
        lines.push_back(
            Pass("room-key front end: plain HTTP on 127.0.0.1 only ([HttpFrontEnd] AllowPlainHttp=1)"));
        return;
    }
    if (http.Certificate.empty() || http.PrivateKey.empty()) {
        lines.push_back(
            Fail("setting [HttpFrontEnd] Certificate or PrivateKey is empty, so the room-key front end "
                 "does not start: name the PEM files of the certificate and its key"));
        return;
    }
    const std::string certificate = PathInHome(home, http.Certificate),
                      key = PathInHome(home, http.PrivateKey);
    const TCertificateFacts facts = InspectCertificate(certificate);
    if (!facts.Problem.empty())
        lines.push_back(
            Fail(facts.Problem + ": install a valid certificate there ([HttpFrontEnd] Certificate)"));
    else
        lines.push_back(Pass("certificate " + certificate + ": " + facts.Subject + ", valid until " +
                             facts.NotAfter + " (" + std::to_string(facts.DaysLeft) + " days)"));
    std::string problem = SecretFileProblem(key, "the private key");
    // KeyProblem compares the key with the certificate, so it waits until SecretFileProblem has
    // found the key file in order.
    if (problem.empty())
        problem = KeyProblem(key, certificate);
    if (!problem.empty())
        lines.push_back(Fail(problem));
    else
        lines.push_back(Pass("private key " + key + ": readable by its owner only, the certificate's own"));
}

void CheckRoomKeyToken(const std::string& home, const THttpFrontEndOption& http,
                       std::vector<TCheckLine>& lines)
{
    if (http.TokenFile.empty()) {
        lines.push_back(
            Pass("room-key front end asks for no bearer token ([HttpFrontEnd] TokenFile is empty)"));
        return;
    }
    const std::string path = PathInHome(home, http.TokenFile);
    // The token file wants a function for its log entries. This one does nothing, because Load
    // returns the problem and the check reports it as a line.
    TTokenFile token(path, [](TLogLevel, const std::string&) {});
    if (const std::string problem = token.Load(); problem.empty())
        lines.push_back(Pass("token file " + path + ": holds a token, readable by its owner only"));
    else if (problem.find("chmod") != std::string::npos)
        lines.push_back(Fail(problem));
    else
        lines.push_back(Fail(problem + ": write the hotel system's bearer token into it, readable by " +
                             UserName() + " only (chmod 600 " + path + ")"));
}

void CheckRoomKeyEncoders(const THttpFrontEndOption& http, const TDriverLibrary& driver,
                          const TCheckScope& scope, std::vector<TCheckLine>& lines)
{
    if (http.Encoders.empty())
        lines.push_back(
            Fail("no [Encoder.<encoderId>] section, so the room-key front end does not start: add one "
                 "per encoder, with PortName, PinCode and Sector"));
    for (const TEncoderOption& e : http.Encoders) {
        // Brings the section into the same form as [DoorlockOption], so that the three checks
        // serve both and their lines name the right section, such as "Encoder.FD1". The driver's
        // own line is not repeated for each encoder.
        const TEncoderCheck encoder{"Encoder." + e.Id, e.Settings.PortName, e.Settings.PinCode,
                                    e.Settings.Sector};
        lines.push_back(CheckPinCode(encoder, driver));
        lines.push_back(CheckSector(encoder));
        lines.push_back(CheckSerialPort(encoder, driver, scope.AskEncoder));
    }
}

// The room-key front end over HTTPS: its settings, the peers it serves, its
// certificate and key, its token file, the room map and its encoders.
void CheckRoomKeyFrontEnd(const std::string& home, const TSysOption& sysOption, const TDriverLibrary& driver,
                          const TCheckScope& scope, std::vector<TCheckLine>& lines)
{
    // Only a port of 0 ends the check early. An empty AppKey or HotelId adds its FAIL line and the
    // check goes on, so that one run shows everything that keeps the front end from starting.
    THttpFrontEndOption http(home + "/Option.ini");
    http.LoadFromFile();
    if (http.Port == 0) {
        lines.push_back(Pass("room-key front end: off ([HttpFrontEnd] Port is 0 or not set)"));
        return;
    }
    CheckKeys(http, HttpFrontEndKeys(), TIniFile(http.FileName), lines);
    if (http.AppKey.empty())
        lines.push_back(
            Fail("setting [HttpFrontEnd] AppKey is empty, so the room-key front end does not start: set "
                 "the application key (x-app-key) the hotel system sends"));
    if (http.HotelIds().empty())
        lines.push_back(
            Fail("setting [HttpFrontEnd] HotelId is empty, so the room-key front end does not start: set "
                 "the hotel code the hotel system puts in its requests' path"));
    CheckRoomKeyClients(http, sysOption, lines);
    CheckRoomKeyTls(home, http, lines);
    CheckRoomKeyToken(home, http, lines);
    // Load throws when the map cannot be used. Caught here, the error becomes a FAIL line and the
    // encoders below are still checked.
    try {
        const TRoomMap rooms = TRoomMap::Load(home + "/RoomMap.csv");
        lines.push_back(
            Pass("room map " + home + "/RoomMap.csv: " + std::to_string(rooms.Size()) + " rooms"));
    } catch (const std::exception& e) {
        lines.push_back(
            Fail(std::string(e.what()) + ": mend the room map (roomId,building,floor,room a line)"));
    }
    CheckRoomKeyEncoders(http, driver, scope, lines);
}

} // namespace

TCheckLine RecordStoreCheckLine(const std::string& home, const std::string& description,
                                const std::string& reason)
{
    if (reason.empty())
        return Pass("record store " + description + " answers, schema present");
    const std::string create = "lockgate --create-database --home " + home;
    // rfind with position 0 matches only at the start. An sqlite3 store needs just its file
    // created, so the advice is the one command; the other stores also depend on a server and on
    // the right to log in.
    if (description.rfind("sqlite3", 0) == 0)
        return Fail("record store " + description + " does not answer (" + reason + "): create it with " +
                    create);
    return Fail("record store " + description + " does not answer (" + reason +
                "): check that the database server runs and that [RecordStore] Connection and the pass file "
                "let this user in; a new database gets its tables with " +
                create);
}

std::vector<TCheckLine> CheckInstallation(const std::string& home, const TCheckScope& scope)
{
    std::vector<TCheckLine> lines{CheckHome(home)};
    std::error_code error;
    // Everything below reads or tests something inside the home, so without the folder the line
    // from CheckHome is the whole report.
    if (!fs::is_directory(home, error))
        return lines;
    const std::string iniFile = home + "/Option.ini";
    lines.push_back(CheckSettingsFile(iniFile));
    TOption option(iniFile);
    option.LoadFromFile();
    // The password in force comes from the home's initial-password file
    // when Option.ini has none.
    SetInitialPasswordHome(home);
    // Loaded after SetInitialPasswordHome, because a missing Password key takes its hash from the
    // initial-password file, and the home is searched for that file only once it has been named.
    TSysOption sysOption(iniFile);
    sysOption.LoadFromFile();
    const TIniFile ini(iniFile);
    CheckKeys(option, OptionKeys(), ini, lines);
    CheckKeys(sysOption, SysOptionKeys(), ini, lines);
    CheckInlineComments(ini, lines);
    lines.push_back(CheckAdminPassword(sysOption, ini));
    lines.push_back(CheckSectorKey());
    // Loaded once here and passed by reference, so that every encoder check asks the same library,
    // and a library that fails to load still leaves a result that the checks can read.
    const TDriverLibrary driver = LoadDriver();
    const TEncoderCheck encoder{"DoorlockOption", option.PortName, option.PinCode, option.Sector};
    lines.push_back(CheckPinCode(encoder, driver));
    lines.push_back(CheckSector(encoder));
    lines.push_back(CheckDriver(driver));
    lines.push_back(CheckSerialPort(encoder, driver, scope.AskEncoder));
    if (scope.RecordStore)
        lines.push_back(CheckRecordStore(home));
    if (SharesStoreWithoutNativeDb(home, sysOption))
        lines.push_back(SharedStoreWarning());
    lines.push_back(CheckLogFolder(home, sysOption));
    if (scope.TcpPort)
        lines.push_back(CheckTcpPort(sysOption));
    CheckFias(home, ini, sysOption, scope, lines);
    if (scope.RoomKeyFrontEnd)
        CheckRoomKeyFrontEnd(home, sysOption, driver, scope, lines);
    CheckConsole(home, sysOption, lines);

    // The library stays loaded, as the adapter keeps it: unloading a library
    // that another part of the process uses gains nothing.
    return lines;
}

// Prints one line for each finding and then a verdict. The status is 0 when nothing failed,
// warnings included, and 1 otherwise, so a script can rely on it without reading the text.
int SelfCheckCommand(const std::string& home, std::ostream& out)
{
    bool allOk = true;
    bool warned = false;
    for (const TCheckLine& line : CheckInstallation(home)) {
        // Ok is looked at before Warning, so a line that failed is printed as FAIL even if it also
        // carried a warning.
        out << (!line.Ok ? "FAIL " : line.Warning ? "WARN " : "OK   ") << line.Text << "\n";
        allOk = allOk && line.Ok;
        warned = warned || line.Warning;
    }
    out << (!allOk   ? "lockgate: some checks failed (the FAIL lines)\n"
            : warned ? "lockgate: every check passed, with warnings (the WARN lines)\n"
                     : "lockgate: every check passed\n");
    out.flush();
    return allOk ? 0 : 1;
}
