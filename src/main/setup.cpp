#include "main/setup.hpp"

#include <filesystem>

#include "commands/state.hpp"
#include "db/database.hpp"
#include "env_files.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "oauth_loopback.hpp"
#include "paths.hpp"
#include "usage_reporter.hpp"

namespace lumora::main {
namespace fs = std::filesystem;

namespace {

// Opens (creating or migrating) the database. A damaged file passes through as db::DatabaseCorrupt
// for the restore offer; any other failure is logged with its causes and stops the program.
db::Database open_database(const fs::path& path) {
    try {
        return db::Database::open(path.string());
    } catch (const db::DatabaseCorrupt&) {
        throw;
    } catch (const std::exception& e) {
        auto* ge = dynamic_cast<const Error*>(&e);
        std::string text = ge ? ge->chain() : std::string(e.what());
        logging::logger("lumora")->error("failed to open database: {}", text);
        throw Error("Failed to open database: " + text);
    }
}

} // namespace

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

    // The database, then the command layer's shared state, registered before any other.
    auto database = open_database(paths::app_data_dir() / db::kDatabaseFileName);
    app.states().manage(std::make_shared<commands::AppState>(std::move(database)));

    // Exit work, in order: pending usage events (bounded in time), then sign-in listeners still
    // waiting, which hold the application's event sink.
    app.add_exit_hook("flush pending usage events", [] { usage_reporter::flush_at_exit(); });
    app.add_exit_hook("stop sign-in listeners", [] { oauth_loopback::stop_all(); });
}

} // namespace lumora::main
