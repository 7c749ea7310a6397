/*
 * Joins the plugin registry with the connector store and the skill folders on disk, to list
 * plugins with their counts and find a plugin's connectors by owner. Registry and store are loaded
 * anew on each call.
 */
#include "plugins/commands.hpp"

#include <system_error>

#include "mcp/store.hpp"

namespace lumora::plugins::commands {
namespace fs = std::filesystem;

namespace {

// Folders in the plugin's "skills" folder that hold a "SKILL.md"; 0 when it cannot be read.
std::size_t count_skills(const fs::path &skills) {
    std::error_code ec;
    std::size_t n = 0;
    fs::directory_iterator it(skills, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, which the loop tests, so a failed check skips one entry instead of
        // ending the count.
        std::error_code one;
        if (fs::is_regular_file(it->path() / "SKILL.md", one))
            ++n;
    }
    return n;
}

std::size_t count_owned(const mcp::store::Store &store, const std::string &plugin_id) {
    std::size_t n = 0;
    for (const auto &c : store.configurations)
        if (c.owner && *c.owner == plugin_id)
            ++n;
    return n;
}

} // namespace

PluginsState PluginsState::for_data_dir(const fs::path &data_dir) {
    return {data_dir / "plugins", data_dir / "connectors", data_dir / "skills"};
}

void to_json(nlohmann::ordered_json &j, const PluginRow &row) {
    // Replaces the whole of `j`, so the counts must be added after it.
    j = registry::to_json(row.plugin);
    j["skillCount"] = row.skill_count;
    j["connectorCount"] = row.connector_count;
}

std::vector<std::string> owned_ids(const PluginsState &state, const std::string &plugin_id) {
    const auto store = mcp::store::Store::load(state.connectors_dir);
    std::vector<std::string> ids;
    // Same owner test as in count_owned: a connector without an owner matches no plugin.
    for (const auto &c : store.configurations)
        if (c.owner && *c.owner == plugin_id)
            ids.push_back(c.id);
    return ids;
}

std::vector<PluginRow> plugins_list(const PluginsState &state) {
    // Loaded once before the loop, so all rows are counted against the same store.
    const auto store = mcp::store::Store::load(state.connectors_dir);
    const auto reg = registry::Registry::load(state.plugins_dir);
    std::vector<PluginRow> rows;
    for (const auto &p : reg.plugins)
        rows.push_back(
            {p, count_skills(state.plugins_dir / p.id / "skills"), count_owned(store, p.id)});
    return rows;
}

} // namespace lumora::plugins::commands
