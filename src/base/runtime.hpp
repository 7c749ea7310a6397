#pragma once
// The asynchronous pool (command bodies, short tasks) and the blocking pool (conversions,
// inference, archive work). Both live for the whole process and are joined at exit. Each keeps a
// base of workers (one per core, at least two, for the asynchronous pool; twice that, at least
// eight, for the blocking one; LUMORA_ASYNC_THREADS and LUMORA_BLOCKING_THREADS set other bases)
// and adds a worker whenever a task arrives while all are busy, so a command that waits (an
// approval, a model call, a child process, a cloud job) never keeps a short command from
// answering. Safe to call from any thread.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace lumora::runtime {

// Runs `task` on a worker of the asynchronous pool. Workers that have just finished a task keep
// looking for the next one for a few microseconds before they sleep, so a burst of short command
// bodies does not pay a thread wake-up for each.
void spawn_task(std::function<void()> task);
void spawn_blocking_task(std::function<void()> task);
// The asynchronous pool's workers now, base and added ones.
unsigned async_workers();

template <typename F> void spawn(F &&f) { spawn_task(std::function<void()>(std::forward<F>(f))); }
template <typename F> void spawn_blocking(F &&f) {
    spawn_blocking_task(std::function<void()>(std::forward<F>(f)));
}

// Runs `f` on the blocking pool and waits for its result (or exception).
template <typename F> auto run_blocking(F &&f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut.get();
}

// Stops accepting work and joins both pools; called once at process exit.
void shutdown();

} // namespace lumora::runtime
