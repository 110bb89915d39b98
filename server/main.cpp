// lockgate: the interface server. lockgate-gui runs with its window by
// default, lockgate (no window toolkit, for a service) serves with
// --headless; both take the same commands: --check tells whether an
// installation can make cards, --create-database sets up the record store.
#include <cstdlib>
#include <iostream>
#include <string>

#include "PasswordUnit.h"
#include "SelfCheckUnit.h"
#include "SerialPortListUnit.h"
#include "ServerRuntimeUnit.h"
#include "lockgate_version.h"
#ifdef LOCKGATE_WITH_GUI
#include "WindowHabits.h"
#include "WindowMain.h"
#endif

namespace {

const std::string Program = LOCKGATE_PROGRAM_NAME;

std::string Usage()
{
    std::string usage;
    for (const char* synopsis :
         {" [--home DIR]", " --headless [--home DIR]", " --check [--home DIR]", " --list-ports",
          " --create-database [--home DIR]", " --import-records FILE [--home DIR]", " --version | --help"})
        usage += (usage.empty() ? "Usage: " : "   or: ") + Program + synopsis + "\n";
    return usage + "  --headless         serve without a window until SIGINT or SIGTERM\n"
                   "  --check            check the installation (settings, driver, serial port and\n"
                   "                     encoder, record store, log, TCP port, the FIAS link's\n"
                   "                     interface or port when [FiasFrontEnd] has a Port);\n"
                   "                     writes no card; exit status 0 only when every check passes\n"
                   "  --list-ports       the serial ports present, with their /dev/serial/by-id names\n"
                   "  --create-database  create the record store's tables and exit\n"
                   "  --import-records FILE  add the rooms and issue records of a desk's\n"
                   "                     Client.db to the record store and exit\n"
                   "  --home DIR         folder of Option.ini, the log file and Client.db\n"
                   "                     (default: " LOCKGATE_PACKAGE_HOME " for the program in\n"
                   "                     " LOCKGATE_PACKAGE_BIN_DIR ", else the folder of the program)\n"
                   "  --version          print the version and exit\n"
                   "  --help             print this text and exit\n";
}

// The installed program keeps its files where the service keeps them, since
// the folder of the package's programs is no place for settings and records;
// a copy anywhere else (a build tree, an unpacked package) keeps them beside
// itself.
std::string DefaultHome()
{
    const std::string folder = ExecutableFolder();
    return folder == LOCKGATE_PACKAGE_BIN_DIR ? std::string(LOCKGATE_PACKAGE_HOME) : folder;
}

// The loop in main only records one of these; the switch runs it afterwards, so --home works
// before or after the command.
enum class TCommand { Window, Headless, Check, ListPorts, CreateDatabase, ImportRecords };

} // namespace

int main(int argc, char** argv)
{
    TCommand command = TCommand::Window;
    std::string importFile;
    std::string home = DefaultHome();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            command = TCommand::Headless;
        } else if (arg == "--check") {
            command = TCommand::Check;
        } else if (arg == "--list-ports") {
            command = TCommand::ListPorts;
        } else if (arg == "--create-database") {
            command = TCommand::CreateDatabase;
        } else if (arg == "--import-records" && i + 1 < argc) {
            command = TCommand::ImportRecords;
            importFile = argv[++i];
        } else if (arg == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::cout << Usage();
            return 0;
        } else if (arg == "--version") {
            std::cout << Program << " " LOCKGATE_VERSION "\n";
            return 0;
        } else {
            std::cerr << Program << ": unknown argument " << arg << "\n" << Usage();
            return 2;
        }
    }
    switch (command) {
    case TCommand::Headless:
        return RunHeadless(home);
    case TCommand::Check:
        return SelfCheckCommand(home, std::cout);
    case TCommand::ListPorts:
        return ListSerialPortsCommand();
    case TCommand::CreateDatabase:
        return CreateDatabaseIn(home);
    case TCommand::ImportRecords:
        return ImportRecordsIn(home, importFile);
    case TCommand::Window:
        break;
    }
#ifdef LOCKGATE_WITH_GUI
    if (windowhabits::DisplayMissing()) {
        std::cerr << Program
                  << ": no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set); "
                     "run lockgate --headless to serve without it\n";
        return 2;
    }
    return RunWindowed(argc, argv, home);
#else
    std::cerr << "lockgate: this program has no window: run lockgate --headless, or lockgate-gui (package "
                 "lockgate-gui) for the window\n";
    return 2;
#endif
}
