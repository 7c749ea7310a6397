#include "main/setup.hpp"

#include <filesystem>

#include "env_files.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "paths.hpp"

namespace lumora::main {
namespace fs = std::filesystem;

void start_process(const LoggingTarget& target) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) env_files::load(cwd);
    logging::Options opts;
    opts.log_dir = paths::log_dir();
    opts.console = !target.console ? nullptr : target.console_to_stderr ? stderr : stdout;
    logging::init(opts);
}

void setup(App& app, const SetupOptions& options) {
    (void)app;
    (void)options;
    logging::install_panic_hook();
    std::error_code ec;
    fs::create_directories(paths::app_data_dir(), ec);
    if (ec) throw Error("failed to create the application data folder: " + ec.message());
}

} // namespace lumora::main
