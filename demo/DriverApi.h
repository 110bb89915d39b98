#pragma once
// The seven functions of the driver library that the tool calls, bound by
// name when the program starts. Binding at run time rather than through the
// dynamic loader lets the tool tell the installer in a message box that the
// library is missing, instead of failing before any window appears.
#include "vexacard_bind.h"

#include <optional>
#include <string>

namespace demo {

using DriverApi = vexacard::CardFunctions;

// Loads the library file (a bare name is searched as the dynamic loader
// does, the program's run path included) and binds the seven functions. The
// library stays loaded for the rest of the process. On failure answers
// nothing and puts the reason into error.
std::optional<DriverApi> BindDriverApi(const std::string& libraryFile, std::string& error);

} // namespace demo
