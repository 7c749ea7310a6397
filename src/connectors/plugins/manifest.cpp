/*
 * Turns the text of a plugin.json into a checked PluginManifest, and a manifest back into JSON.
 * Reading goes in two stages: the strict parser builds a tree, from which the manifest is filled
 * key by key, and then the finished values are checked. A shape refusal carries only a key name,
 * because the tree holds no places; parse_manifest catches it and searches the raw text for that
 * key to add a line and column. The later checks on the id and the environment names report no
 * position.
 */
#include "connectors/plugins/manifest.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "connectors/mcp/env_guard.hpp"
#include "connectors/mcp/naming.hpp"

namespace lumora::plugins::manifest {
namespace {

using nlohmann::json;

// A refusal of the file's shape; `key` names the key whose place the message reports.
struct ShapeError : std::runtime_error {
    ShapeError(const std::string &message, std::string key)
        : std::runtime_error(message), key(std::move(key)) {}
    // Empty when no key in the text can be pointed at, as for a missing field; the end of the text
    // is reported then.
    std::string key;
};

constexpr const char *kManifestKeys[] = {"id", "name", "description", "version", "connectors"};
constexpr const char *kConnectorKeys[] = {"name", "transport"};

// For the connector keys this gives "`name`, `transport`", the list that ends an unknown-field
// message.
std::string key_list(const auto &keys) {
    std::string out;
    for (const char *k : keys) {
        if (!out.empty())
            out += ", ";
        out += std::string("`") + k + "`";
    }
    return out;
}

// The callers check that `j` is an object first. The tree keeps its keys sorted, so with unknown
// keys "zeta" and "alpha" the refusal names "alpha", whichever comes first in the text.
void only_known_keys(const json &j, const auto &keys) {
    for (const auto &[key, value] : j.items()) {
        if (std::find_if(std::begin(keys), std::end(keys),
                         [&](const char *k) { return key == k; }) == std::end(keys))
            throw ShapeError("unknown field `" + key + "`, expected one of " + key_list(keys), key);
    }
}

// An absent optional key reads as an empty string, but a key that is present must hold a string:
// null is refused even where the key is optional.
std::string text(const json &j, const char *key, bool required) {
    auto it = j.find(key);
    if (it == j.end()) {
        if (required)
            throw ShapeError(std::string("missing field `") + key + "`", "");
        return {};
    }
    if (!it->is_string())
        throw ShapeError(std::string("invalid type for `") + key + "`, expected a string", key);
    return it->get<std::string>();
}

ManifestConnector connector_from_json(const json &j) {
    if (!j.is_object())
        throw ShapeError("invalid type for a connector, expected an object", "connectors");
    only_known_keys(j, kConnectorKeys);
    ManifestConnector c;
    c.name = text(j, "name", true);
    auto it = j.find("transport");
    if (it == j.end())
        throw ShapeError("missing field `transport`", "");
    // Rethrown as a ShapeError so that the store's message gets a position too, at the "transport"
    // key.
    try {
        c.transport = mcp::store::transport_from_json(*it);
    } catch (const std::runtime_error &e) {
        throw ShapeError(e.what(), "transport");
    }
    return c;
}

PluginManifest manifest_from_json(const json &j) {
    if (!j.is_object())
        throw ShapeError("invalid type, expected an object", "");
    only_known_keys(j, kManifestKeys);
    PluginManifest m;
    m.id = text(j, "id", true);
    m.name = text(j, "name", true);
    m.description = text(j, "description", false);
    m.version = text(j, "version", false);
    // Without the key the plugin simply has no connectors; a null is not a list and is refused.
    if (auto it = j.find("connectors"); it != j.end()) {
        if (!it->is_array())
            throw ShapeError("invalid type for `connectors`, expected a list", "connectors");
        for (const auto &c : *it)
            m.connectors.push_back(connector_from_json(c));
    }
    return m;
}

// Line and column (1-based) of byte `offset`.
std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Where the key `"key"` followed by ":" stands, the first or the last time: the tree the parser
// builds keeps no places, so the shape refusals find theirs in the text. None when the key is
// written with escapes.
std::optional<std::size_t> key_offset(std::string_view text, const std::string &key, bool last) {
    const std::string quoted = "\"" + key + "\"";
    std::optional<std::size_t> found;
    for (std::size_t at = text.find(quoted); at != std::string_view::npos;
         at = text.find(quoted, at + 1)) {
        std::size_t after = at + quoted.size();
        // JSON allows whitespace before the colon. The colon tells a key from a value: in {"name":
        // "id", "id": 5} the first "id" is followed by a comma and passed over.
        while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after])))
            ++after;
        if (after < text.size() && text[after] == ':') {
            found = at;
            if (!last)
                break;
        }
    }
    return found;
}

// The end of the text without its trailing whitespace: where a missing key was looked for.
std::size_t end_offset(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return end > 0 ? end - 1 : 0;
}

std::string with_position(std::string_view text, const std::string &message,
                          std::optional<std::size_t> offset) {
    return offset ? message + " " + position(text, *offset) : message;
}

} // namespace

nlohmann::ordered_json to_json(const PluginManifest &manifest) {
    nlohmann::ordered_json connectors = nlohmann::ordered_json::array();
    for (const auto &c : manifest.connectors) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["name"] = c.name;
        one["transport"] = mcp::store::to_json(c.transport);
        connectors.push_back(std::move(one));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = manifest.id;
    out["name"] = manifest.name;
    out["description"] = manifest.description;
    out["version"] = manifest.version;
    out["connectors"] = std::move(connectors);
    return out;
}

PluginManifest parse_manifest(std::string_view text) {
    const std::string prefix = "plugin.json is not valid: ";
    PluginManifest m;
    // ShapeError is itself a std::exception, so its handler must stand before the general one, or
    // its position would be lost.
    try {
        m = manifest_from_json(json_strict::parse(text));
    } catch (const json_strict::DuplicateKey &e) {
        // The message names the key as "duplicate field `{}`".
        const std::string what = e.what();
        // First and last backtick, so a key that itself contains one stays whole. The last place
        // of the key is then looked up, to point at a repeat and not at the first use.
        const auto open = what.find('`');
        const auto close = what.rfind('`');
        std::optional<std::size_t> at;
        if (open != std::string::npos && close > open)
            at = key_offset(text, what.substr(open + 1, close - open - 1), true);
        throw Error(prefix + with_position(text, what, at));
    } catch (const ShapeError &e) {
        auto at = e.key.empty() ? std::optional<std::size_t>(end_offset(text))
                                : key_offset(text, e.key, false);
        throw Error(prefix + with_position(text, e.what(), at));
    } catch (const std::exception &e) {
        // The parser's own message already ends with the line and column.
        throw Error(prefix + e.what());
    }

    // The id is sanitised before the name is looked at, because a blank name takes the sanitised
    // form and not the text as written.
    m.id = mcp::naming::sanitize_connector_id(m.id);
    if (m.id.empty())
        throw Error("plugin.json needs an `id` containing at least one letter or number.");
    // Also true for an empty name, as all_of holds for an empty range. The unsigned char parameter
    // matters: isspace is undefined for negative values, which bytes of UTF-8 text can be.
    if (std::all_of(m.name.begin(), m.name.end(),
                    [](unsigned char c) { return std::isspace(c) != 0; }))
        m.name = m.id;
    for (const auto &c : m.connectors) {
        const auto *stdio = c.transport.stdio();
        if (!stdio)
            continue;
        // Only connectors with a stdio transport have environment names to check. The first bad
        // one ends the reading, and its name is put before the message to show which connector is
        // meant.
        try {
            mcp::env_guard::validate_env_keys(stdio->env_keys);
        } catch (const std::exception &e) {
            throw Error("connector \"" + c.name + "\": " + e.what());
        }
    }
    return m;
}

} // namespace lumora::plugins::manifest
