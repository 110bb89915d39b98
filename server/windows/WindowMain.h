#pragma once
// lockgate without --headless: the server behind its main window.
#include <string>

// True when the window toolkit has somewhere to show the window: a display
// (DISPLAY or WAYLAND_DISPLAY) or a platform chosen with QT_QPA_PLATFORM.
bool HasWindowDisplay();

// Makes the application object and runs RunServerWindow. Without a display
// it says so in one line on standard error and answers 2.
int RunWindowed(int argc, char** argv, const std::string& home);

// With the application object in place: starts the server from the settings
// in home, runs the main window until a close is confirmed with the
// administrator password, and shuts the server down in order. Answers the
// exit status (1 when the start-up failed; the error box said why).
int RunServerWindow(const std::string& home);
