#pragma once
// GTK and WebKit are touched on the main thread only; work from other threads is handed to the
// default GLib main context.
#include <functional>

namespace lumora::host::gtk {

// Records the calling thread as the GTK thread; the host calls it before creating widgets.
void mark_main_thread();
bool on_main_thread();

// Runs `fn` on the main thread: at once when already there, otherwise from the main loop.
void run_on_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for it; must not be called while the main thread waits
// for the caller.
void run_on_main_and_wait(const std::function<void()> &fn);

} // namespace lumora::host::gtk
