/*
 * Keeps the list of installed plugins in "registry.json" inside the plugins folder. Loading checks
 * the list against the disk and drops entries whose folder is gone, so saving a loaded registry
 * also removes them from the file. Saving writes the whole list anew; nothing here locks, so a
 * load, change and save must be guarded by the caller.
 */
#include "connectors/plugins/registry.hpp"

#include <stdexcept>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/store_files.hpp"

namespace lumora::plugins::registry {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kFile = "registry.json";
constexpr const char *kTempFile = "registry.json.tmp";

// Every key is required: `at` throws for a missing one, and load catches that along with the wrong
// types.
std::string text(const json &j, const char *key) {
    const json &v = j.at(key);
    if (!v.is_string())
        throw std::runtime_error(std::string("`") + key + "` is not a string");
    return v.get<std::string>();
}

Registry from_json(const json &j) {
    Registry r;
    for (const auto &e : j.at("plugins")) {
        if (!e.is_object())
            throw std::runtime_error("a plugin is an object");
        // Filled by position, so the order must follow the fields of InstalledPlugin; a swap of
        // two strings would still compile.
        r.plugins.push_back({text(e, "id"), text(e, "name"), text(e, "version"),
                             text(e, "sourceUrl"), text(e, "sha256"), text(e, "installedAt")});
    }
    return r;
}

} // namespace

// The key names must match those from_json reads, or the next load would find no valid list.
nlohmann::ordered_json to_json(const InstalledPlugin &plugin) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = plugin.id;
    out["name"] = plugin.name;
    out["version"] = plugin.version;
    out["sourceUrl"] = plugin.source_url;
    out["sha256"] = plugin.sha256;
    out["installedAt"] = plugin.installed_at;
    return out;
}

Registry Registry::load(const fs::path &plugins_dir) {
    Registry r;
    auto body = store_files::read_or_set_aside(plugins_dir / kFile);
    if (!body)
        return r;
    try {
        r = from_json(json_strict::parse(*body));
    } catch (const std::exception &) {
        // One bad entry empties the whole answer; the entries read before it are not kept.
        return {};
    }
    std::erase_if(r.plugins, [&](const InstalledPlugin &p) {
        std::error_code ec;
        // An id that names no single folder (empty, "." or with a separator) never matches one.
        if (p.id.empty() || p.id == "." || p.id == ".." || p.id.find('/') != std::string::npos)
            return true;
        // With `ec` a failed lookup counts as no folder instead of throwing.
        return !fs::is_directory(plugins_dir / p.id, ec);
    });
    return r;
}

void Registry::save(const fs::path &plugins_dir) const {
    std::error_code ec;
    fs::create_directories(plugins_dir, ec);
    if (ec)
        throw Error("create dir: " + ec.message());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &p : plugins)
        list.push_back(to_json(p));
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["plugins"] = std::move(list);
    // The text is complete before the file is touched, so a failure to serialise leaves the old
    // registry as it was.
    const std::string body = doc.dump(2);
    try {
        store_files::save(plugins_dir / kFile, body, {.temp = plugins_dir / kTempFile});
    } catch (const atomic_file::Failure &f) {
        throw Error((f.step() == atomic_file::Step::Rename ? "rename: " : "write: ") +
                    store_files::failure_text(f));
    }
}

// Answers a copy, so changing it does not change the registry.
std::optional<InstalledPlugin> Registry::get(const std::string &id) const {
    for (const auto &p : plugins)
        if (p.id == id)
            return p;
    return std::nullopt;
}

} // namespace lumora::plugins::registry
