// lockgate: the interface server. It runs with its window by default, or
// without one (--headless) as a service; --create-database sets up Client.db.
#include <iostream>
#include <string>

#include "PasswordUnit.h"
#include "ServerRuntimeUnit.h"
#ifdef LOCKGATE_WITH_GUI
#include "WindowMain.h"
#endif

namespace {

const char Usage[] = "usage: lockgate [--home DIR]\n"
                     "       lockgate --headless [--home DIR]\n"
                     "       lockgate --create-database [--home DIR]\n"
                     "       lockgate --import-records FILE [--home DIR]\n"
                     "  --headless         serve without a window until SIGINT or SIGTERM\n"
                     "  --create-database  create the record store's tables and exit\n"
                     "  --import-records FILE  add the rooms and issue records of a desk's\n"
                     "                     Client.db to the record store and exit\n"
                     "  --home DIR         folder of Option.ini, the log file and Client.db\n"
                     "                     (default: the folder of the program)\n";

} // namespace

int main(int argc, char** argv)
{
    bool headless = false, createDatabase = false;
    std::string importFile;
    std::string home = ExecutableFolder();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--create-database") {
            createDatabase = true;
        } else if (arg == "--import-records" && i + 1 < argc) {
            importFile = argv[++i];
        } else if (arg == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        } else {
            std::cerr << "lockgate: unknown argument " << arg << "\n" << Usage;
            return 2;
        }
    }
    if (createDatabase)
        return CreateDatabaseIn(home);
    if (!importFile.empty())
        return ImportRecordsIn(home, importFile);
    if (headless)
        return RunHeadless(home);
#ifdef LOCKGATE_WITH_GUI
    return RunWindowed(argc, argv, home);
#else
    std::cerr << "lockgate: the windowed program is not built; run lockgate --headless\n";
    return 2;
#endif
}
