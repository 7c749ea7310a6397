#pragma once
// The plugins' shared state (three folders, no cache and no lock: every operation reads the
// registry and the connector files afresh), the interface's row for an installed plugin and the
// listing behind `plugins_list`.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/registry.hpp"

namespace lumora::plugins::commands {

struct PluginsState {
    std::filesystem::path plugins_dir;    // "plugins": "registry.json" and one folder per plugin
    std::filesystem::path connectors_dir; // "connectors": the connector store
    std::filesystem::path skills_dir;     // "skills": its "state.json" keeps skill switches

    // The application-data folder's three; none is created here.
    static PluginsState for_data_dir(const std::filesystem::path &data_dir);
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

} // namespace lumora::plugins::commands
