#pragma once
// "plugin.json", the description a plugin archive carries at its root: its id, its name, and the
// connectors it brings (names of environment variables and headers only: secret values are never
// part of a plugin). Read strictly: one JSON object with no unknown or repeated key.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/mcp/store.hpp"

namespace lumora::plugins::manifest {

struct ManifestConnector {
    std::string name;
    mcp::store::Transport transport;
    bool operator==(const ManifestConnector &) const = default;
};

struct PluginManifest {
    std::string id;
    std::string name;
    std::string description;
    std::string version;
    std::vector<ManifestConnector> connectors;
    bool operator==(const PluginManifest &) const = default;
};

// {"id", "name", "description", "version", "connectors": [{"name", "transport"}]}
nlohmann::ordered_json to_json(const PluginManifest &manifest);

// The validated manifest: the id sanitised as connector ids are (refused when nothing is left), a
// blank name replaced by that id, the environment names of child-process connectors checked.
// Throws lumora::Error "plugin.json is not valid: {}" (the reader's message, ending with a line
// and column), "plugin.json needs an `id` containing at least one letter or number." or
// "connector \"{}\": {}".
PluginManifest parse_manifest(std::string_view text);

} // namespace lumora::plugins::manifest
