#include "connectors/plugins/commands.hpp"

#include <mutex>

#include <fmt/format.h>
#include <system_error>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "connectors/mcp/commands.hpp"
#include "connectors/mcp/state.hpp"
#include "connectors/mcp/store.hpp"
#include "connectors/skills/skills.hpp"
#include "providers/config.hpp"

namespace lumora::plugins::commands {
namespace fs = std::filesystem;

namespace {

// Folders in the plugin's "skills" folder that hold a "SKILL.md"; 0 when it cannot be read.
std::size_t count_skills(const fs::path &skills) {
    std::error_code ec;
    std::size_t n = 0;
    fs::directory_iterator it(skills, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (skills::unlinked_skill(it->path()))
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

// Stops the running clients of the plugin's connectors and forgets their failures.
void stop_owned(const PluginsState &state, mcp::state::McpState &connectors,
                const std::string &plugin_id) {
    for (const auto &id : owned_ids(state, plugin_id)) {
        connectors.drop_client(id);
        connectors.clear_failure(id);
    }
}

// An address read as http: its scheme in any letter case, loopback aside when the fetch lets
// loopback through.
bool plain_http(const std::string &address, const install::FetchLimits &limits) {
    const std::string resolved = install::resolve_address(address);
    if (utf8::ascii_lower(resolved.substr(0, 7)) != "http://")
        return false;
    return !(limits.allow_loopback && install::is_loopback_url(resolved));
}

} // namespace

PluginsState PluginsState::for_data_dir(const fs::path &data_dir) {
    return {data_dir / "plugins", data_dir / "connectors", data_dir / "skills", {}};
}

void to_json(nlohmann::ordered_json &j, const PluginRow &row) {
    j = registry::to_json(row.plugin);
    j["skillCount"] = row.skill_count;
    j["connectorCount"] = row.connector_count;
}

std::vector<std::string> owned_ids(const PluginsState &state, const std::string &plugin_id) {
    const auto store = mcp::store::Store::load(state.connectors_dir);
    std::vector<std::string> ids;
    for (const auto &c : store.configurations)
        if (c.owner && *c.owner == plugin_id)
            ids.push_back(c.id);
    return ids;
}

std::vector<PluginRow> plugins_list(const PluginsState &state) {
    const auto store = mcp::store::Store::load(state.connectors_dir);
    const auto reg = registry::Registry::load(state.plugins_dir);
    std::vector<PluginRow> rows;
    for (const auto &p : reg.plugins)
        rows.push_back(
            {p, count_skills(state.plugins_dir / p.id / "skills"), count_owned(store, p.id)});
    return rows;
}

install::PluginPreview plugins_preview(const PluginsState &state, const std::string &url) {
    return install::preview_archive(install::fetch_archive(url, state.fetch));
}

registry::InstalledPlugin plugins_install(PluginsState &state, mcp::state::McpState &connectors,
                                          const std::string &url, const std::string &sha256) {
    const std::string bytes = install::fetch_archive(url, state.fetch);
    const mcp::store::FilesLock lock(connectors.folder());
    auto entry = install::install_from_archive(state.dirs(), bytes, sha256, url);
    connectors.reload();
    return entry;
}

install::PluginUpdate plugins_update(PluginsState &state, mcp::state::McpState &connectors,
                                     const std::string &id) {
    const auto entry = registry::Registry::load(state.plugins_dir).get(id);
    if (!entry)
        throw Error("\"" + id + "\" is not installed.");
    // An update has no preview and no checksum to compare: whatever the address serves now
    // replaces the plugin, so it must come over a connection nobody between can rewrite.
    if (plain_http(entry->source_url, state.fetch))
        throw Error(fmt::format("\"{}\" was installed from a plain http address ({}), so it is "
                                "not updated from there. Install it again from an https address.",
                                id, entry->source_url));
    const std::string bytes = install::fetch_archive(entry->source_url, state.fetch);
    // Before the lock: closing a connector's child waits for it to end.
    stop_owned(state, connectors, id);
    const mcp::store::FilesLock lock(connectors.folder());
    auto update = install::update_from_archive(state.dirs(), bytes, id);
    connectors.reload();
    return update;
}

void plugins_uninstall(PluginsState &state, mcp::state::McpState &connectors,
                       const std::string &id) {
    // Before the lock: closing a connector's child waits for it to end.
    stop_owned(state, connectors, id);
    std::vector<install::RemovedConnector> removed;
    {
        const mcp::store::FilesLock lock(connectors.folder());
        removed = install::uninstall(state.dirs(), state.skills_dir, id);
        connectors.reload();
    }
    // The keychain is another process's: not asked under the lock. A secret left behind would
    // outlive the connector it was entered for.
    for (const auto &gone : removed)
        for (const auto &key : gone.secret_keys) {
            try {
                llm_provider::config::clear_provider_key(mcp::commands::secret_entry(gone.id, key));
            } catch (const std::exception &e) {
                logging::logger("lumora_lib::plugins")
                    ->warn("connector {}: keychain entry {} not deleted: {}", gone.id, key,
                           e.what());
            }
        }
}

} // namespace lumora::plugins::commands
