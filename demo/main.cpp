// encoderdemo: drive the card encoder by hand through the driver library.
#include "DemoApplication.h"
#include "DriverApi.h"
#include "Unit1.h"
#include "WindowHabits.h"
#include "lockgate_version.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef VEXACARD_LIBRARY_FILE
// A build can define its own library name or path, since this default applies only when none was
// given.
#define VEXACARD_LIBRARY_FILE "libvexacard.so"
#endif

namespace {

const char Usage[] = "Usage: encoderdemo [--version | --help]\n"
                     "A window to drive the card encoder through libvexacard by hand: make the\n"
                     "driver handle, read, make and clear guest cards.\n"
                     "  --version  print the version and exit\n"
                     "  --help     print this text and exit\n";

} // namespace

int main(int argc, char** argv)
{
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (first == "--version") {
        std::puts("encoderdemo " LOCKGATE_VERSION);
        return 0;
    }
    // Checked before the application object is built, so that a missing display ends in a plain
    // message and exit status 1. Help and version are answered earlier and therefore work without
    // a display.
    if (windowhabits::DisplayMissing()) {
        std::fputs("encoderdemo: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set); "
                   "start it in a desktop session or with ssh -X\n",
                   stderr);
        return 1;
    }
    // Qt widgets need an application object, so this comes before the error box and the window.
    // The window is declared after it and is thus destroyed first.
    demo::DemoApplication app(argc, argv);
    std::string error;
    std::optional<demo::DriverApi> api = demo::BindDriverApi(VEXACARD_LIBRARY_FILE, error);
    if (!api) {
        // Also on the terminal, for a start without a desktop to show the box.
        std::fprintf(stderr, "encoderdemo: %s\n", error.c_str());
        demo::ShowErrorBox(QString::fromStdString(error));
        return 1;
    }
    demo::TForm1 form(*api);
    form.show();
    return app.exec();
}
