/*
 * Binds the plugin commands to the functions that carry them out. The listing and preview wrappers
 * only forward, while install also turns its result into JSON; update and uninstall are registered
 * directly. Install, update and uninstall work on the connector state besides the plugin state,
 * under the argument name `mcp`.
 */
#include "commands/connectors/plugins.hpp"

#include "commands/table.hpp"
#include "connectors/mcp/state.hpp"

namespace lumora::commands {

namespace {

using mcp::state::McpState;
using plugins::commands::PluginsState;

std::vector<plugins::commands::PluginRow> list(PluginsState &state) {
    return plugins::commands::plugins_list(state);
}

plugins::install::PluginPreview preview(PluginsState &state, const std::string &url) {
    return plugins::commands::plugins_preview(state, url);
}

// `url` and `sha256` are passed on as received; only the result is converted here.
Value install(PluginsState &state, McpState &connectors, const std::string &url,
              const std::string &sha256) {
    return plugins::registry::to_json(
        plugins::commands::plugins_install(state, connectors, url, sha256));
}

} // namespace

std::vector<CommandSpec> plugins_commands() {
    return {
        {"plugins_list", Sync, FailureType::None, handler(&list, {"state"})},
        {"plugins_preview", Async, FailureType::Text, handler(&preview, {"state", "url"})},
        {"plugins_install", Async, FailureType::Text,
         handler(&install, {"state", "mcp", "url", "sha256"})},
        {"plugins_update", Async, FailureType::Text,
         handler(&plugins::commands::plugins_update, {"state", "mcp", "id"})},
        {"plugins_uninstall", Async, FailureType::Text,
         handler(&plugins::commands::plugins_uninstall, {"state", "mcp", "id"})},
    };
}

} // namespace lumora::commands
