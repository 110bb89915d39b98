#pragma once
// What `lockgate --check` says of the FIAS front end beside its keys: whether
// the settings can be used, the hotel system's interface (client mode) or the
// port (server mode), the authentication key, the room map and the encoders.
#include <string>
#include <vector>

#include "FiasFrontEndOptionUnit.h"
#include "SelfCheckUnit.h"

// network: connect to the interface, or bind the port on listenAddress.
std::vector<TCheckLine> CheckFiasFrontEnd(const TFiasFrontEndOption& option, const std::string& home,
                                          const std::string& listenAddress, bool network);
