/*
 * Remembers one thread as the main one and passes functions to it. run_on_main queues a function
 * as a one-shot GLib source; run_on_main_and_wait builds on it and blocks on a future.
 * mark_main_thread has to come first, since until then no thread counts as the main one.
 */
#include "host/gtk/main_thread.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <glib.h>

namespace lumora::host::gtk {

namespace {
std::atomic<std::thread::id> g_main_thread{};
}

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    // Always through a source: g_main_context_invoke would run the function on this thread
    // whenever the main loop happens not to hold the context.
    auto *boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

void run_on_main_and_wait(const std::function<void()> &fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    run_on_main([&] {
        // An exception must not unwind through GLib's C frames; it is carried over and rethrown by
        // fut.get().
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    fut.get();
}

} // namespace lumora::host::gtk
