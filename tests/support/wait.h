// Bounded waits for threaded tests: poll a condition with a deadline, never a bare sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvane_test {

using Clock = std::chrono::steady_clock;

// Polls until the condition holds or the time is up; true when it held.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whole milliseconds since a moment.
inline long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace orvane_test
