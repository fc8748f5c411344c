#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// Checks `condition` every `poll` until it holds or `limit` has passed, and once more at the
// deadline so that a condition met during the last pause still counts. Tests wait on conditions
// like this instead of sleeping for a fixed time.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace TestSupport
