#pragma once
// The last bound on a process that has done its exit work: past it, whatever still holds the end
// (a thread that would not stop, an exit handler of a library waiting for good) is cut short and
// the process ends with the code it meant to end with. lumora-cli arms it once the command has
// answered, the desktop once its ordered exit has run: either way before the pools are joined and
// `main` returns.
#include <chrono>

namespace lumora::exit_watchdog {

// How long the rest of the exit (pools joined, states of stuck work released, exit handlers) may
// take once the ordered exit has run.
inline constexpr std::chrono::milliseconds kBound{10'000};
// The environment variable that sets another bound in milliseconds (tests shorten it).
inline constexpr const char *kBoundEnv = "LUMORA_EXIT_BOUND_MS";
// The line written to standard error when the bound ends the process.
inline constexpr const char *kCutShortLine = "exit: still not ended after the exit's bound; ending "
                                             "now\n";

// Starts a thread that ends the process with `code` (std::_Exit: no handler runs) once `bound`
// (or the environment's) has passed. Safe from any thread; only the first call arms it.
void arm(int code, std::chrono::milliseconds bound = kBound);

// A restart the learner asked for (after a restore) must not be lost to a slow exit: once set,
// the bound's end starts `exe` with `argv` (execv, in place of this process) instead of ending
// with the code. Both are copied. Set it before arm(); only the first call counts.
void restart_at_bound(const char *exe, char *const *argv);

// The bound arm() uses: `fallback`, or the environment's whole number of milliseconds.
std::chrono::milliseconds bound(std::chrono::milliseconds fallback = kBound);

} // namespace lumora::exit_watchdog
