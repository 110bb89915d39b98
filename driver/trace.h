#pragma once
// Hex trace of the frames on the line, for installers chasing a wiring or
// key problem. Off unless VEXACARD_TRACE names a file ("-" for stderr).
#include <cstddef>
#include <cstdint>

namespace vexacard {

void OpenTrace();  // at load
void CloseTrace(); // at unload
// direction: "TX" for a request written, "RX" for an answer decoded, "RX?"
// for a frame skipped because its trailer was wrong, "RX-" for a valid frame
// skipped because it answers another request.
void TraceFrame(const char* direction, const uint8_t* bytes, std::size_t length);

} // namespace vexacard
