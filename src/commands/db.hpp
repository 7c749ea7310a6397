#pragma once
// Small services for the interface: the settings table, the SQL profiler switch, the diagnostics
// report and the service-token caches.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::commands {
class AppState;
}

namespace lumora::commands::settings {

// The stored text, or null when the key was never set.
nlohmann::json setting_get(AppState &state, const std::string &key);
void setting_set(AppState &state, const std::string &key, const std::string &value);
// Switching on clears what was gathered so far; switching off keeps it for a later report.
void sqlite_perf_enable(bool enabled);
std::string sqlite_diagnostics(AppState &state);
// The next use of either cloud service fetches a fresh service token.
void clear_cloud_token_cache();

} // namespace lumora::commands::settings

namespace lumora::commands {
struct CommandSpec;
// The settings, diagnostics and study-language commands, in the program's order.
std::vector<CommandSpec> settings_commands();
} // namespace lumora::commands
