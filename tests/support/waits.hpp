#pragma once
// Bounded waits for tests: a fault in the code under test then fails the waiting test instead of
// hanging the run.
#include <chrono>
#include <thread>

#include "support/test_support.hpp"

namespace lumora::test {

// A limit meant to catch a hang, scaled by time_factor().
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit * time_factor());
}

// Polls `ready` until it holds or the scaled `limit` has passed; whether it held. For a state that
// no event announces.
template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end)
            return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace lumora::test
