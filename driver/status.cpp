/*
 * Turns status codes into fixed texts and keeps the last code twice, once for the thread and once
 * for the process. StoreStatus writes both copies; LastStatus prefers the thread's own.
 */
#include "status.h"

#include <atomic>
#include <prprf.h>

namespace vexacard {
namespace {

// The index is the status code, so the order must stay: 2 gives "Open port failure".
constexpr const char* kTexts[] = {
    "OK",
    "Invalid parameters",
    "Open port failure",
    "Write port failure",
    "Read port failure",
    "Decode data failure",
    "Agent id mismatch",
    "Header not found",
};

std::atomic<int32_t> processStatus{0};
// A separate flag is needed because 0 is itself a status.
thread_local bool threadHasStatus = false;
thread_local int32_t threadStatus = 0;

} // namespace

const char* StatusText(int32_t code)
{
    constexpr int32_t count = static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0]);
    if (code < 0 || code >= count)
        return "Unknown error";
    return kTexts[code];
}

int32_t FormatStatus(int32_t code, char* buffer, int32_t size)
{
    if (buffer == nullptr)
        return code;
    if (size <= 0)
        return 0;
    // A long text is cut to fit: size 3 with code 1 leaves "In" and the NUL.
    PRUint32 written = PR_snprintf(buffer, static_cast<PRUint32>(size), "%s", StatusText(code));
    if (written == static_cast<PRUint32>(-1)) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<int32_t>(written);
}

void StoreStatus(int32_t code)
{
    threadStatus = code;
    threadHasStatus = true;
    processStatus.store(code, std::memory_order_release);
}

int32_t LastStatus()
{
    if (threadHasStatus)
        return threadStatus;
    return processStatus.load(std::memory_order_acquire);
}

} // namespace vexacard
