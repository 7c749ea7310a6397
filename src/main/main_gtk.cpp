// lumora: the desktop program. A GTK window with the interface page in a web view; the same core
// and setup step as lumora-cli.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "base/exit_watchdog.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "host/gtk/desktop.hpp"
#include "host/gtk/tray.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "main/shell_setup.hpp"
#include "platform/gpu.hpp"
#include "search/text_embed/text_embed.hpp"
#include "shell/opened_files.hpp"

int main(int argc, char **argv) {
    using namespace lumora;
    const auto started_at = std::chrono::steady_clock::now();
    // Where the program was started from: after an update swapped its folder, /proc/self/exe still
    // names the old, removed file, and the restart must run the new one.
    std::error_code exe_error;
    const std::string exe_path = std::filesystem::read_symlink("/proc/self/exe", exe_error);
    platform::disable_compositing_without_gpu();
    main::start_process({});

    host::gtk::DesktopOptions options;
    options.started_at = started_at;
    options.command_table = main::command_table;
    main::SetupOptions setup_options;
    setup_options.build_tray = host::gtk::build_tray;
    // GApplication refuses options it does not know and would end the program; other arguments
    // beginning with "-" are ignored, so only "--hidden" and the paths are handed on.
    std::vector<char *> app_argv{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            // The desktop entry hands local files over as file: URLs (its %U also carries our
            // links, which reach the page through the application's open and are no files).
            char *scheme = g_uri_parse_scheme(argv[i]);
            const bool is_url = scheme != nullptr;
            g_free(scheme);
            if (is_url) {
                for (auto &path : opened_files::paths_from_open_urls({argv[i]}))
                    setup_options.args.push_back(std::move(path));
            } else {
                setup_options.args.emplace_back(argv[i]);
            }
            app_argv.push_back(argv[i]);
        } else if (std::strcmp(argv[i], "--hidden") == 0) {
            app_argv.push_back(argv[i]);
        }
    }
    app_argv.push_back(nullptr);
    options.setup = [setup_options](App &app, bool hidden) {
        auto with_hidden = setup_options;
        with_hidden.hidden = hidden;
        main::setup(app, with_hidden);
    };
    options.library_check = [](App &app, const std::filesystem::path &canonical) {
        return main::library_check(app)(canonical);
    };
    if (const char *v = std::getenv(host::gtk::kExitAfterFirstAnswerEnv))
        options.exit_after_first_answer = *v && std::string(v) != "0";

    int code = 0;
    bool restart = false;
    {
        host::gtk::Desktop desktop(std::move(options));
        code = desktop.run(static_cast<int>(app_argv.size() - 1), app_argv.data());
        restart = desktop.restart_requested();
        // The exit work has run: what is left of the end is bounded. A restart asked for happens
        // however that end goes: the bound's end starts the new instance too.
        if (restart)
            exit_watchdog::restart_at_bound(exe_path.empty() ? "/proc/self/exe" : exe_path.c_str(),
                                            argv);
        exit_watchdog::arm(code);
        // Work still running on the pools ends before the window and the states go.
        runtime::shutdown();
        // A model loaded by work that ended after the exit's stop goes now that no pool runs.
        text_embed::service().release();
    }
    logging::shutdown();
    if (restart) {
        execv(exe_path.empty() ? "/proc/self/exe" : exe_path.c_str(), argv);
        std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
        return 1;
    }
    return code;
}
