#pragma once
// The plugins' shared state (three folders, no cache: every operation reads the registry and the
// connector files afresh), the interface's row for an installed plugin, the listing behind
// `plugins_list` and the bodies of the preview, install, update and uninstall commands. The
// changing ones hold mcp::store::FilesLock from the first file read to the reload of the
// connector state, never during a download, the end of a connector's child or a keychain call.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/plugins/install.hpp"
#include "connectors/plugins/registry.hpp"

namespace lumora::mcp::state {
class McpState;
}

namespace lumora::plugins::commands {

struct PluginsState {
    std::filesystem::path plugins_dir;    // "plugins": "registry.json" and one folder per plugin
    std::filesystem::path connectors_dir; // "connectors": the connector store
    std::filesystem::path skills_dir;     // "skills": its "state.json" keeps skill switches
    install::FetchLimits fetch;           // every download's bounds and guard

    // The application-data folder's three; none is created here.
    static PluginsState for_data_dir(const std::filesystem::path &data_dir);
    install::PluginDirs dirs() const { return {plugins_dir, connectors_dir}; }
};

struct PluginRow {
    registry::InstalledPlugin plugin;
    std::size_t skill_count = 0;
    std::size_t connector_count = 0;
    bool operator==(const PluginRow &) const = default;
};
// The six keys of the installed plugin, then "skillCount" and "connectorCount".
void to_json(nlohmann::ordered_json &j, const PluginRow &row);

// The ids of the stored connectors the plugin owns, in store order.
std::vector<std::string> owned_ids(const PluginsState &state, const std::string &plugin_id);

// One row per registered plugin whose folder exists, in registry order; never fails.
std::vector<PluginRow> plugins_list(const PluginsState &state);

// What the archive at the address would bring; nothing is kept.
install::PluginPreview plugins_preview(const PluginsState &state, const std::string &url);
// Fetches again, refuses an archive whose checksum is not `sha256`, installs and reloads the
// connector state.
registry::InstalledPlugin plugins_install(PluginsState &state, mcp::state::McpState &connectors,
                                          const std::string &url, const std::string &sha256);
// Fetches the entry's address again; the plugin's running clients are stopped first. A plain
// http address is refused (nothing vouches for what it serves now; loopback aside, as the
// fetch allows it), and the archive is checked as the preview checks it.
install::PluginUpdate plugins_update(PluginsState &state, mcp::state::McpState &connectors,
                                     const std::string &id);
// Removes the plugin and its connectors' keychain entries: "token" and each environment
// variable's secret (failures ignored).
void plugins_uninstall(PluginsState &state, mcp::state::McpState &connectors,
                       const std::string &id);

} // namespace lumora::plugins::commands
