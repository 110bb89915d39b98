#include "WindowMain.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "BaseDoorlockUnit.h"
#include "HttpFrontEndUnit.h"
#include "LogFileUnit.h"
#include "MainFormUnit.h"
#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "ServerRuntimeUnit.h"
#include "SysOptionUnit.h"
#include "VexaV3DoorlockUnit.h"
#include "WindowApplication.h"

namespace {

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to the empty text counts as not set.
    return value != nullptr && *value != '\0';
}

} // namespace

bool HasWindowDisplay()
{
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

int RunWindowed(int argc, char** argv, const std::string& home)
{
    // Tested before the application object exists, because Qt aborts the process when it cannot
    // load a platform to show windows on.
    if (!HasWindowDisplay()) {
        std::cerr
            << "lockgate: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
               "run lockgate --headless to serve without a window\n";
        return 2;
    }
    // A peer that goes away while its reply is written must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    TWindowApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    return RunServerWindow(home);
}

int RunServerWindow(const std::string& home)
{
    TServerRuntime runtime(home);
    // Declared after the runtime, so it stops before the runtime shuts down;
    // made once start-up has read the settings and made the log it gets.
    std::optional<THttpFrontEnd> roomKeys;
    try {
        runtime.StartUp();
        roomKeys.emplace(home, HttpFrontEndContextOf(*SysOption, LogFile));
        StartRoomKeyFrontEnd(*roomKeys, std::cout, std::cerr);
        SetDoorlockOptionsDialog([] { ShowOptionForm(*Option); });
        RunDoorlockInterface(DoorlockDevice, *SysOption);
    } catch (...) {
        roomKeys.reset();
        SetDoorlockOptionsDialog({});
        ShowException(std::current_exception());
        return 1;
    }
    roomKeys.reset();
    SetDoorlockOptionsDialog({});
    runtime.ShutDown();
    return 0;
}
