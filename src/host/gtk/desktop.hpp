#pragma once
// The desktop application: a single-instance GtkApplication "com.lumora" that builds the window
// "main", runs the setup step when it is ready, keeps running with the window hidden, and does
// the exit work before its loop ends.
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/app.hpp"
#include "commands/registry.hpp"
#include "host/gtk/main_window.hpp"
#include "shell/media_server.hpp"

namespace lumora::host::gtk {

// Benchmark aid: when set (to anything but "0"), the program exits right after answering the
// page's first bridge call and reports the time from start to that answer on standard error.
inline constexpr const char *kExitAfterFirstAnswerEnv = "LUMORA_EXIT_AFTER_FIRST_ANSWER";

struct DesktopOptions {
    std::string application_id = "com.lumora"; // empty: not on the session bus
    bool single_instance = true;
    std::function<std::vector<commands::CommandSpec>()> command_table;
    // The setup step, told whether the window starts hidden.
    std::function<void(App &, bool hidden)> setup;
    bool hidden = false; // "--hidden" on the command line also sets it
    // Whether the library knows a canonical path; the media schemes and server ask it once the
    // application exists. None: the library knows no file.
    std::function<bool(App &, const std::filesystem::path &)> library_check;
    std::function<void(const std::string &)> on_dispatch;
    bool exit_after_first_answer = false;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

class Desktop {
  public:
    explicit Desktop(DesktopOptions options);
    ~Desktop();
    Desktop(const Desktop &) = delete;
    Desktop &operator=(const Desktop &) = delete;

    // Runs the application until it exits; returns the exit code. The exit work has run and the
    // shared states are released when it returns. A setup failure is thrown as
    // "Failed to setup app: {}".
    int run(int argc, char **argv);

    // Without a loop of its own (tests): registers and activates the application, so the window
    // exists and the setup step has run; the caller pumps the default main context.
    void start();

    GtkApplication *application() const { return gapp_; }
    MainWindow *window() const { return window_.get(); }
    App *app() const { return app_.get(); }
    commands::Registry *registry() const { return registry_.get(); }
    bool exit_requested() const { return exit_requested_; }
    int exit_code() const { return exit_code_; }
    bool restart_requested() const { return restart_requested_; }
    // The loopback media server of <video>; null when it could not start.
    media_server::MediaServer *media_server() const { return media_server_.get(); }
    // The setup failure, as "Failed to setup app: {}"; empty when setup succeeded.
    const std::string &setup_error() const { return setup_error_; }

    // Main thread: runs the exit work once, then ends the loop with `code`.
    void request_exit(int code);

  private:
    struct Signals;
    friend struct Signals;
    void ready();

    DesktopOptions options_;
    GtkApplication *gapp_ = nullptr;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<App> app_;
    // Serves <video> media; stopped before the states it consults go.
    std::unique_ptr<media_server::MediaServer> media_server_;
    std::atomic<App *> media_app_{nullptr};
    std::unique_ptr<commands::Registry> registry_;
    bool ready_done_ = false;
    bool held_ = false;
    bool exit_requested_ = false;
    bool restart_requested_ = false;
    int exit_code_ = 0;
    std::string setup_error_;
    std::vector<guint> signal_sources_;
};

} // namespace lumora::host::gtk
