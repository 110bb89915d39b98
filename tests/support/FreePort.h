#pragma once
// A TCP port that is free now, for a test's server to bind a moment later.
// It is picked from 20000 to 31999, below the range of the local ends of
// outgoing connections (32768 and up), so that the many client connections
// of tests running beside it cannot take it between the check and the bind;
// tests running at the same time try different ports.
#include <cstdint>

namespace testsupport {

// Throws std::runtime_error when no port of the range is free.
uint16_t FreeTcpPort();

} // namespace testsupport
