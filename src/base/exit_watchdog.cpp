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

namespace {
// The program and arguments of a restart, copied once and never freed: the watchdog may read them
// while the exit handlers run.
std::atomic<char **> g_restart{nullptr};
} // namespace

void restart_at_bound(const char *exe, char *const *argv) {
    std::size_t n = 0;
    while (argv && argv[n])
        ++n;
    auto **copy = new char *[n + 2];
    copy[0] = ::strdup(exe);
    for (std::size_t i = 0; i < n; ++i)
        copy[i + 1] = ::strdup(argv[i]);
    copy[n + 1] = nullptr;
    char **expected = nullptr;
    if (!g_restart.compare_exchange_strong(expected, copy)) {
        for (std::size_t i = 0; i <= n; ++i)
            std::free(copy[i]);
        delete[] copy;
    }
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
        if (char **restart = g_restart.load()) {
            // The new instance runs in place of this one; only a failed start ends here.
            ::execv(restart[0], restart + 1);
        }
        std::_Exit(code);
    }).detach();
}

} // namespace lumora::exit_watchdog
