#pragma once
// The asynchronous pool (command bodies, short tasks) and the blocking pool (conversions,
// inference, archive work). Both live for the whole process and are joined at exit.
#include <functional>
#include <future>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace lumora::runtime {

boost::asio::thread_pool& async_pool();
boost::asio::thread_pool& blocking_pool();

template <typename F> void spawn(F&& f) { boost::asio::post(async_pool(), std::forward<F>(f)); }
template <typename F> void spawn_blocking(F&& f) {
    boost::asio::post(blocking_pool(), std::forward<F>(f));
}

// Runs `f` on the blocking pool and waits for its result (or exception).
template <typename F> auto run_blocking(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut.get();
}

// Stops accepting work and joins both pools; called once at process exit.
void shutdown();

} // namespace lumora::runtime
