#include "WindowMain.h"
#include "ProcessWideUnit.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "BaseDoorlockUnit.h"
#include "ConsoleUnit.h"
#include "FiasServiceUnit.h"
#include "FrontEndWatchUnit.h"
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
    return value != nullptr && *value != '\0';
}

} // namespace

bool HasWindowDisplay()
{
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

int RunWindowed(int argc, char** argv, const std::string& home)
{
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
    std::optional<TFiasService> fias;
    std::optional<TFrontEndWatch> watch;
    std::optional<TConsole> console;
    const auto stopRoomKeys = [&roomKeys, &fias, &console] {
        // The console watches the other front ends: it goes first.
        if (console)
            console->Stop();
        if (fias)
            fias->Stop();
        if (roomKeys)
            roomKeys->Stop();
    };
    try {
        runtime.StartUp();
        // As the headless start tells them: standard error and the log, and
        // here the memo as well.
        std::vector<std::string> warnings;
        std::vector<std::string> problems = StartUpProblems(runtime, &warnings);
        for (const std::string& warning : warnings)
            ReportStartUpProblem(warning, true);
        for (const std::string& problem : problems)
            ReportStartUpProblem(problem);
        problems.insert(problems.begin(), warnings.begin(), warnings.end());
        roomKeys.emplace(home, HttpFrontEndContextOf(*SysOption, runtime.Issuer()));
        StartRoomKeyFrontEnd(*roomKeys, std::cout, std::cerr);
        fias.emplace(home, SysOption->ListenAddress, runtime.Issuer());
        fias->Start(std::cout, std::cerr);
        watch.emplace(home, &*roomKeys, &*fias);
        console.emplace(ConsoleContextOf(runtime, *watch, [problems] { return problems; }));
        StartConsole(*console, std::cout, std::cerr);
        // The adapter makes its next handle from what the dialog saved.
        SetDoorlockOptionsDialog([] {
            ShowOptionForm(*Option);
            if (auto* adapter = dynamic_cast<TVexaV3Doorlock*>(DoorlockDevice))
                adapter->SetEncoderSettings({Option->PinCode, Option->PortName, Option->Sector});
        });
        RunDoorlockInterface(DoorlockDevice, *SysOption, runtime.HandlerFactory(), problems,
                             [&watch](const TListener* listener) { watch->SetListener(listener); });
    } catch (...) {
        stopRoomKeys();
        SetDoorlockOptionsDialog({});
        ShowException(std::current_exception());
        return 1;
    }
    stopRoomKeys();
    SetDoorlockOptionsDialog({});
    runtime.ShutDown();
    return 0;
}
