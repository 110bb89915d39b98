#pragma once
// Waiting for something another thread or process does: the condition is
// checked until it holds or the deadline passes, never a fixed sleep.
#include <chrono>
#include <functional>

namespace testsupport {

// Answers whether the condition held before the deadline; it is checked
// once more at the deadline.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::steady_clock::duration deadline = std::chrono::seconds(10));

} // namespace testsupport
