/*
 * Writes frames as hex lines to one process-wide stream, and does nothing while that stream is
 * null.
 */
#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexacard {
namespace {
std::FILE* traceFile = nullptr;
}

void OpenTrace()
{
    const char* target = std::getenv("VEXACARD_TRACE");
    if (target == nullptr || target[0] == '\0')
        return;
    // A file that cannot be opened gives null, which leaves the trace off.
    traceFile = std::strcmp(target, "-") == 0 ? stderr : std::fopen(target, "a");
}

void CloseTrace()
{
    // stderr belongs to the whole process and stays open.
    if (traceFile != nullptr && traceFile != stderr)
        std::fclose(traceFile);
    traceFile = nullptr;
}

void TraceFrame(const char* direction, const uint8_t* bytes, std::size_t length)
{
    if (traceFile == nullptr)
        return;
    std::fprintf(traceFile, "vexacard %s", direction);
    for (std::size_t i = 0; i < length; ++i)
        std::fprintf(traceFile, " %02X", bytes[i]);
    std::fputc('\n', traceFile);
    // Flushed per frame, so the line survives a later crash.
    std::fflush(traceFile);
}

} // namespace vexacard
