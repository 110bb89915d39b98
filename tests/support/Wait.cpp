#include "Wait.h"

#include <algorithm>
#include <thread>

namespace testsupport {

bool WaitFor(const std::function<bool()>& condition, std::chrono::steady_clock::duration deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto pause = std::chrono::microseconds(200);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return condition();
        std::this_thread::sleep_for(pause);
        // Quick for what is nearly there, without spinning on what is slow.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace testsupport
