#pragma once
// "registry.json" in the plugins folder: the installed plugins in install order (an update moves
// its plugin to the end). Read leniently (what cannot be read is an empty list, and entries whose
// folder is gone are dropped), written whole through "registry.json.tmp" renamed over it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::plugins::registry {

struct InstalledPlugin {
    std::string id; // also the name of its folder in the plugins folder
    std::string name;
    std::string version;
    std::string source_url;   // "sourceUrl": as the learner gave it; updates fetch it again
    std::string sha256;       // of the installed archive's bytes, lower-case hex
    std::string installed_at; // "installedAt": RFC 3339, UTC, "+00:00"
    bool operator==(const InstalledPlugin &) const = default;
};
// {"id", "name", "version", "sourceUrl", "sha256", "installedAt"}
nlohmann::ordered_json to_json(const InstalledPlugin &plugin);

struct Registry {
    std::vector<InstalledPlugin> plugins;

    // Never fails: a missing, unreadable or malformed file reads as an empty registry. The file is
    // not rewritten when entries are dropped; the next save writes the shorter list.
    static Registry load(const std::filesystem::path &plugins_dir);
    // Throws lumora::Error "create dir: {}", "write: {}" or "rename: {}"; on a failed write or
    // rename the previous file stays as it was.
    void save(const std::filesystem::path &plugins_dir) const;
    // The first entry whose id equals `id` byte for byte.
    std::optional<InstalledPlugin> get(const std::string &id) const;
    bool operator==(const Registry &) const = default;
};

} // namespace lumora::plugins::registry
