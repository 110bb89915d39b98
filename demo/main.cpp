// encoderdemo: drive the card encoder by hand through the driver library.
#include "DemoApplication.h"
#include "DriverApi.h"
#include "Unit1.h"

#include <cstdio>
#include <string>

#ifndef VEXACARD_LIBRARY_FILE
#define VEXACARD_LIBRARY_FILE "libvexacard.so"
#endif

int main(int argc, char** argv)
{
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
