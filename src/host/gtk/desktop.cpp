#include "host/gtk/desktop.hpp"

#include <csignal>
#include <cstdio>

#include <glib-unix.h>

#include "base/app_lifecycle.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "commands/error.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/shell.hpp"
#include "platform/launcher_entry.hpp"
#include "shell/picked_files.hpp"

namespace lumora::host::gtk {

namespace {
auto host_log() { return logging::logger("lumora_lib::host"); }
} // namespace

struct Desktop::Signals {
    static gint on_local_options(GApplication *gapp, GVariantDict *options, gpointer self) {
        auto *d = static_cast<Desktop *>(self);
        if (!g_variant_dict_contains(options, "hidden"))
            return -1;
        d->options_.hidden = true;
        // Started hidden (launch at login) while an instance runs: leave that one as it is.
        GError *error = nullptr;
        if (g_application_register(gapp, nullptr, &error) && g_application_get_is_remote(gapp))
            return 0;
        if (error)
            g_error_free(error);
        return -1;
    }

    static void on_activate(GApplication *, gpointer self) {
        auto *d = static_cast<Desktop *>(self);
        if (!d->ready_done_) {
            d->ready();
        } else if (d->window_) {
            // Launched again while running: there is no other way back to a hidden window.
            d->window_->show();
        }
    }

    static void on_open(GApplication *gapp, GFile **files, gint count, gchar *, gpointer self) {
        // Paths given on our own command line are already in the setup options; files handed over
        // by a later launch belong to the opened-files queue once it exists.
        // Links of our scheme are announced to the page however they came; they are no files.
        auto *d = static_cast<Desktop *>(self);
        const bool at_launch = !d->ready_done_;
        on_activate(gapp, self);
        if (!d->window_)
            return;
        std::vector<std::string> uris;
        for (int i = 0; i < count; ++i) {
            gchar *uri = g_file_get_uri(files[i]);
            if (uri)
                uris.emplace_back(uri);
            g_free(uri);
        }
        d->window_->open_deep_links(uris);
        if (!at_launch && d->app_)
            open_files(*d->app_, files, count);
    }

    static void on_shutdown(GApplication *, gpointer self) {
        // However the loop was ended, the exit work runs before it is gone.
        auto *d = static_cast<Desktop *>(self);
        quitting().store(true);
        if (d->app_)
            d->app_->run_exit_hooks();
    }

    static gboolean on_terminate_signal(gpointer self) {
        static_cast<Desktop *>(self)->request_exit(0);
        return G_SOURCE_CONTINUE;
    }
};

Desktop::Desktop(DesktopOptions options) : options_(std::move(options)) {
    mark_main_thread();
    auto flags = G_APPLICATION_HANDLES_OPEN;
    if (!options_.single_instance)
        flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    // Without an identifier the application stays off the session bus (tests).
    gapp_ = gtk_application_new(
        options_.application_id.empty() ? nullptr : options_.application_id.c_str(), flags);
    g_application_add_main_option(G_APPLICATION(gapp_), "hidden", 0, G_OPTION_FLAG_NONE,
                                  G_OPTION_ARG_NONE, "Start with the main window hidden", nullptr);
    g_signal_connect(gapp_, "handle-local-options", G_CALLBACK(Signals::on_local_options), this);
    g_signal_connect(gapp_, "activate", G_CALLBACK(Signals::on_activate), this);
    g_signal_connect(gapp_, "open", G_CALLBACK(Signals::on_open), this);
    g_signal_connect(gapp_, "shutdown", G_CALLBACK(Signals::on_shutdown), this);
}

Desktop::~Desktop() {
    for (guint id : signal_sources_)
        g_source_remove(id);
    media_app_ = nullptr;
    media_server_.reset();
    // Commands answer through the window and read the states: the table goes first, the window
    // last.
    registry_.reset();
    app_.reset();
    window_.reset();
    if (held_)
        g_application_release(G_APPLICATION(gapp_));
    g_signal_handlers_disconnect_by_data(gapp_, this);
    g_object_unref(gapp_);
}

void Desktop::ready() {
    ready_done_ = true;
    // The application keeps running while its window is hidden.
    g_application_hold(G_APPLICATION(gapp_));
    held_ = true;

    MainWindow::Hooks hooks;
    hooks.request_exit = [this](int code) { request_exit(code); };
    hooks.request_restart = [this] {
        restart_requested_ = true;
        request_exit(0);
    };
    hooks.on_dispatch = options_.on_dispatch;
    hooks.on_save_chosen = [this](const std::string &path) {
        if (!app_)
            return;
        if (auto *picked = app_->states().try_get<picked_files::PickedFiles>())
            picked->remember_save_target(path);
    };
    if (options_.exit_after_first_answer) {
        hooks.on_first_answer = [this] {
            auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                options_.started_at);
            std::fprintf(stderr, "first bridge answer after %.1f ms\n", ms.count());
            request_exit(0);
        };
    }
    // <video> plays from the loopback media server (the web view's player takes no custom scheme);
    // both it and "localvideo" ask the library through the application's state when asked.
    hooks.known_media = [this](const std::filesystem::path &canonical) {
        App *app = media_app_.load();
        return app && options_.library_check && options_.library_check(*app, canonical);
    };
    try {
        media_server_ = std::make_unique<media_server::MediaServer>(hooks.known_media);
        hooks.media_origin = media_server_->origin();
        hooks.media_base = media_server_->base_url();
    } catch (const std::exception &e) {
        host_log()->warn("media server not started: {}", e.what());
    }
    install_app_icon();
    window_ = std::make_unique<MainWindow>(gapp_, std::move(hooks));
    app_ = std::make_unique<App>(*window_, window_->dialogs(), *window_);
    media_app_ = app_.get();
    try {
        install_app_menu(gapp_, *window_, *app_);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[app_menu] install failed: %s\n", e.what());
    }

    // Generation progress shows on the program's launcher (docks, task managers).
    try {
        app_->states().manage(std::make_shared<launcher_entry::LauncherEntry>());
    } catch (const std::exception &e) {
        host_log()->warn("launcher progress not shown: {}", e.what());
    }
    try {
        options_.setup(*app_, options_.hidden);
        registry_ = std::make_unique<commands::Registry>(*app_, options_.command_table());
    } catch (const std::exception &e) {
        setup_error_ = "Failed to setup app: " + commands::display_text(e);
        host_log()->error("{}", setup_error_);
        g_application_quit(G_APPLICATION(gapp_));
        return;
    }
    window_->attach(*registry_);
    if (exit_requested_)
        return; // the setup step ended the program
    if (!options_.hidden)
        window_->show();
    host_log()->info("main window ready{}", options_.hidden ? " (hidden)" : "");
}

void Desktop::request_exit(int code) {
    if (exit_requested_)
        return;
    exit_requested_ = true;
    exit_code_ = code;
    quitting().store(true);
    // The exit work runs to completion while the loop waits; it is never cancelled.
    if (app_)
        app_->run_exit_hooks();
    g_application_quit(G_APPLICATION(gapp_));
}

void Desktop::start() {
    GError *error = nullptr;
    if (!g_application_register(G_APPLICATION(gapp_), nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw Error("cannot register the application: " + text);
    }
    g_application_activate(G_APPLICATION(gapp_));
}

int Desktop::run(int argc, char **argv) {
    // A termination request is an exit request like any other: the exit work runs.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        signal_sources_.push_back(g_unix_signal_add(sig, Signals::on_terminate_signal, this));
    int status = g_application_run(G_APPLICATION(gapp_), argc, argv);
    for (guint id : signal_sources_)
        g_source_remove(id);
    signal_sources_.clear();
    if (restart_requested_) {
        // The next instance must find the name free, or it would hand itself to this one.
        if (GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(gapp_))) {
            GVariant *r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReleaseName", g_variant_new("(s)", options_.application_id.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (r)
                g_variant_unref(r);
        }
    }
    media_app_ = nullptr;
    media_server_.reset();
    // The one ordered exit: running work stopped and waited for, the exit hooks, then the states.
    if (app_)
        app_->shutdown();
    if (!setup_error_.empty())
        throw Error(setup_error_);
    return exit_requested_ ? exit_code_ : status;
}

} // namespace lumora::host::gtk
