#pragma once
// Process-wide lifecycle flags shared by the hosts and the parts that end the program.
#include <atomic>

namespace lumora {

// Set once quitting has begun (the tray's quit item, an exit request): from then on closing the
// main window is no longer turned into hiding it.
inline std::atomic<bool> &quitting() {
    static std::atomic<bool> flag{false};
    return flag;
}

} // namespace lumora
