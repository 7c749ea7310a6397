/*
 * Answers the settings, profiler, diagnostics and token cache commands. Database failures are
 * rewrapped as `CommandError`, so the interface gets their plain text. The profiler's figures are
 * held by `db::perf`: the switch resets and enables them, and the report reads them together with
 * the database statistics.
 */
#include "commands/db.hpp"

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud/access_token_client.hpp"
#include "cloud/azure_token_client.hpp"
#include "commands/error.hpp"
#include "commands/library/content_lang_cmds.hpp"
#include "commands/state.hpp"
#include "commands/table.hpp"
#include "db/diag.hpp"
#include "db/perf.hpp"

namespace lumora::commands::settings {

nlohmann::json setting_get(AppState &state, const std::string &key) {
    try {
        auto v = state.db.setting_get(key);
        // An unset key is an answer and not a failure; a key stored with an empty text still gives
        // a text, not null.
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    } catch (const std::exception &e) {
        throw CommandError::message(e.what());
    }
}

void setting_set(AppState &state, const std::string &key, const std::string &value) {
    try {
        state.db.setting_set(key, value);
    } catch (const std::exception &e) {
        throw CommandError::message(e.what());
    }
}

void sqlite_perf_enable(bool enabled) {
    // The reset comes before enabling, so nothing recorded after the switch is lost. Enabling
    // twice also starts the figures afresh.
    if (enabled)
        db::perf::reset();
    db::perf::set_enabled(enabled);
}

std::string sqlite_diagnostics(AppState &state) {
    std::string path;
    // Failing to find the data folder does not cost the whole report: the path stays empty and the
    // statistics are still requested.
    try {
        path = utf8::lossy((paths::app_data_dir() / db::kDatabaseFileName).string());
    } catch (const std::exception &) {
        path.clear();
    }
    db::diag::DbStats stats;
    try {
        stats = db::diag::db_stats(state.db, path);
    } catch (const std::exception &e) {
        throw CommandError::message(e.what());
    }
    auto queries = db::perf::snapshot();
    auto txns = db::perf::txn_snapshot();
    return db::diag::format_diagnostics(stats, queries, txns, db::perf::is_enabled());
}

void clear_cloud_token_cache() {
    access_token_client::clear();
    azure_token_client::clear();
}

} // namespace lumora::commands::settings

namespace lumora::commands {

std::vector<CommandSpec> settings_commands() {
    return {
        {"clear_cloud_token_cache", Sync, FailureType::None,
         handler(&settings::clear_cloud_token_cache)},
        {"setting_get", Async, FailureType::CommandError,
         handler(&settings::setting_get, {"state", "key"})},
        {"setting_set", Async, FailureType::CommandError,
         handler(&settings::setting_set, {"state", "key", "value"})},
        {"sqlite_perf_enable", Async, FailureType::None,
         handler(&settings::sqlite_perf_enable, {"enabled"})},
        {"sqlite_diagnostics", Async, FailureType::CommandError,
         handler(&settings::sqlite_diagnostics, {"state"})},
    };
}

} // namespace lumora::commands
