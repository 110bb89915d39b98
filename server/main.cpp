// lockgate: the interface server. It runs with its window by default, or
// without one (--headless) as a service; --check tells whether an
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

const char Usage[] = "usage: lockgate [--home DIR]\n"
                     "       lockgate --headless [--home DIR]\n"
                     "       lockgate --check [--home DIR]\n"
                     "       lockgate --list-ports\n"
                     "       lockgate --create-database [--home DIR]\n"
                     "       lockgate --import-records FILE [--home DIR]\n"
                     "       lockgate --version | --help\n"
                     "  --headless         serve without a window until SIGINT or SIGTERM\n"
                     "  --check            check the installation (settings, driver, serial port and\n"
                     "                     encoder, record store, log, TCP port, the FIAS link's\n"
                     "                     interface or port when [FiasFrontEnd] has a Port);\n"
                     "                     writes no card; exit status 0 only when every check passes\n"
                     "  --list-ports       the serial ports present, with their /dev/serial/by-id names\n"
                     "  --create-database  create the record store's tables and exit\n"
                     "  --import-records FILE  add the rooms and issue records of a desk's\n"
                     "                     Client.db to the record store and exit\n"
                     "  --home DIR         folder of Option.ini, the log file and Client.db\n"
                     "                     (default: the folder of the program)\n";

enum class TCommand { Window, Headless, Check, ListPorts, CreateDatabase, ImportRecords };

} // namespace

int main(int argc, char** argv)
{
    TCommand command = TCommand::Window;
    std::string importFile;
    std::string home = ExecutableFolder();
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
            std::cout << Usage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "lockgate " LOCKGATE_VERSION "\n";
            return 0;
        } else {
            std::cerr << "lockgate: unknown argument " << arg << "\n" << Usage;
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
        std::cerr << "lockgate: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set); "
                     "run lockgate --headless to serve without it\n";
        return 2;
    }
    return RunWindowed(argc, argv, home);
#else
    std::cerr << "lockgate: the windowed program is not built; run lockgate --headless\n";
    return 2;
#endif
}
