#include "base/exit_watchdog.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace lumora::exit_watchdog {

std::chrono::milliseconds bound(std::chrono::milliseconds fallback) {
    if (const char *v = std::getenv(kBoundEnv)) {
        char *end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (end != v && *end == '\0' && n > 0 && n <= 3'600'000)
            return std::chrono::milliseconds(n);
    }
    return fallback;
}

void arm(int code, std::chrono::milliseconds limit) {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true))
        return;
    const auto wait = bound(limit);
    // Detached: it must outlive main() to watch the exit handlers, and touches nothing that
    // they destroy.
    std::thread([code, wait] {
        std::this_thread::sleep_for(wait);
        // The answer went out with its flush; a plain write takes no lock a stuck thread holds.
        const ssize_t n = ::write(STDERR_FILENO, kCutShortLine, std::strlen(kCutShortLine));
        (void)n;
        std::_Exit(code);
    }).detach();
}

} // namespace lumora::exit_watchdog
