/*
 * Keeps the connector configurations, their switches and their cached tool lists as JSON files in
 * one folder, and reads them back. Loading goes through read_json and strict readers that throw on
 * a missing or mistyped field; Store::load catches this file by file, so bad content costs only
 * what that file holds. Saving goes through to_json and write_json, which throws to the caller.
 * The Store methods take no lock themselves: a caller holds FilesLock around a step that must not
 * mix with another writer, and compares files_stamp values to learn whether the files have changed
 * since.
 */
#include "connectors/mcp/store.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/json_strict.hpp"
#include "base/store_files.hpp"

namespace lumora::mcp::store {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A function-local static is built on first use, thread-safely. The one mutex serves the whole
// process, whatever the folder.
std::mutex &files_mutex() {
    static std::mutex mu;
    return mu;
}

namespace {
// A path ending in a slash has no file name, so its parent is taken: "a/b/" and "a/b" both give
// "a/b" and so lead to the same lock beside the folder.
fs::path without_slash(const fs::path &folder) {
    const fs::path f = folder.lexically_normal();
    return f.has_filename() ? f : f.parent_path();
}
} // namespace

// One lock for the folder, a step may write "servers.json", "state.json" and a catalogue: beside
// it, so that the folder holds only the connector files.
FilesLock::FilesLock(const fs::path &folder)
    : mine_(files_mutex()), others_(store_lock::beside(without_slash(folder))) {}

namespace {

constexpr const char *kServersFile = "servers.json";
constexpr const char *kStateFile = "state.json";

// ---- strict reading ----------------------------------------------------------------------------

const json &field(const json &j, const char *key) {
    // Tested first so that a list or a number is reported as such and not as a missing field. The
    // reference returned points into `j` and lasts only as long as it does.
    if (!j.is_object())
        throw std::runtime_error("expected an object");
    auto it = j.find(key);
    if (it == j.end())
        throw std::runtime_error(std::string("missing field `") + key + "`");
    return *it;
}

std::string text(const json &j, const char *key) {
    const json &v = field(j, key);
    if (!v.is_string())
        throw std::runtime_error(std::string("`") + key + "` is not a string");
    return v.get<std::string>();
}

bool boolean(const json &j, const char *key) {
    const json &v = field(j, key);
    if (!v.is_boolean())
        throw std::runtime_error(std::string("`") + key + "` is not a boolean");
    return v.get<bool>();
}

// One element that is not a string rejects the whole list; nothing is skipped or converted.
std::vector<std::string> texts(const json &j, const char *key) {
    const json &v = field(j, key);
    if (!v.is_array())
        throw std::runtime_error(std::string("`") + key + "` is not a list");
    std::vector<std::string> out;
    for (const auto &e : v) {
        if (!e.is_string())
            throw std::runtime_error(std::string("`") + key + "` holds a non-string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Absent or null: none; anything else must have the type.
std::optional<std::string> optional_text(const json &j, const char *key) {
    // On a value that is not an object, find gives end(), so this would answer none. The callers
    // read a required field of the same value first, and that throws.
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::runtime_error(std::string("`") + key + "` is not a string");
    return it->get<std::string>();
}

std::optional<bool> optional_bool(const json &j, const char *key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_boolean())
        throw std::runtime_error(std::string("`") + key + "` is not a boolean");
    return it->get<bool>();
}

// The parsed file, or none when it is missing or not JSON; one that cannot be read is set aside.
std::optional<json> read_json(const fs::path &path) {
    auto body = store_files::read_or_set_aside(path);
    if (!body)
        return std::nullopt;
    try {
        return json_strict::parse(*body);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// ---- writing -----------------------------------------------------------------------------------

void write_json(const fs::path &target, const ordered_json &value) {
    // An existing folder is no error here, so the first save into a new folder and later ones take
    // the same path.
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        throw Error("create dir: " + ec.message());
    // The JSON writer's own message passes unchanged (text that is not UTF-8, say).
    const std::string body = value.dump(2);
    // "servers.json" becomes "servers.json.tmp" in the same folder, which keeps the final rename
    // within one file system. The text is complete by now, so a failed dump leaves the target
    // untouched.
    fs::path temp = target;
    temp.replace_extension(".json.tmp");
    try {
        store_files::save(target, body, {.temp = temp});
    } catch (const atomic_file::Failure &f) {
        throw Error((f.step() == atomic_file::Step::Rename ? "rename: " : "write: ") +
                    store_files::failure_text(f));
    }
}

// ---- fingerprint -------------------------------------------------------------------------------

class Hasher {
  public:
    // The object owns the context and frees it once, which is why copying is deleted.
    Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Hasher() { EVP_MD_CTX_free(ctx_); }
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;

    // The length as 8 little-endian bytes, then the bytes: no two splits of one text collide.
    void feed(std::string_view s) {
        // Without the length, "ab" then "c" would hash like "a" then "bc". A size of 258 is
        // written as the bytes 2, 1 and six zeros, the same on every machine.
        std::array<unsigned char, 8> len{};
        std::uint64_t n = s.size();
        for (auto &b : len) {
            b = static_cast<unsigned char>(n & 0xff);
            n >>= 8;
        }
        EVP_DigestUpdate(ctx_, len.data(), len.size());
        EVP_DigestUpdate(ctx_, s.data(), s.size());
    }
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        // Finalising ends the digest: call this once, after the last feed. SHA-256 sets `size` to
        // 32, so only that part of the larger buffer is encoded.
        EVP_DigestFinal_ex(ctx_, digest.data(), &size);
        return hex::encode(std::span(digest.data(), size));
    }

  private:
    EVP_MD_CTX *ctx_;
};

} // namespace

// Covers what is run or contacted, not the connector's id, name or owner; of the environment only
// the key names count. Changing the tags, the order or the counts changes every fingerprint.
std::string Transport::execution_fingerprint() const {
    Hasher h;
    if (const auto *s = stdio()) {
        h.feed("stdio");
        h.feed(s->command);
        // The count marks where the arguments end: arguments "a", "b" with no keys must differ
        // from argument "a" with key "b".
        h.feed(std::to_string(s->args.size()));
        for (const auto &a : s->args)
            h.feed(a);
        h.feed(std::to_string(s->env_keys.size()));
        for (const auto &k : s->env_keys)
            h.feed(k);
    } else {
        const auto &t = *http();
        h.feed("http");
        h.feed(t.url);
        h.feed(t.header_name);
    }
    return h.hex();
}

// ---- JSON forms --------------------------------------------------------------------------------

ordered_json to_json(const Transport &transport) {
    // The variant's name is the single outer key, the shape transport_from_json insists on.
    // Ordered objects keep the keys as inserted, so the file's layout is stable.
    ordered_json inner = ordered_json::object();
    ordered_json out = ordered_json::object();
    if (const auto *s = transport.stdio()) {
        inner["command"] = s->command;
        inner["args"] = s->args;
        inner["envKeys"] = s->env_keys;
        out["stdio"] = std::move(inner);
    } else {
        inner["url"] = transport.http()->url;
        inner["headerName"] = transport.http()->header_name;
        out["http"] = std::move(inner);
    }
    return out;
}

ordered_json to_json(const ConnectorConfig &config) {
    ordered_json out = ordered_json::object();
    out["id"] = config.id;
    out["name"] = config.name;
    out["transport"] = to_json(config.transport);
    // A connector without an owner is written with null; optional_text reads that back as none.
    out["owner"] = config.owner ? ordered_json(*config.owner) : ordered_json(nullptr);
    return out;
}

ordered_json to_json(const ServerState &state) {
    ordered_json out = ordered_json::object();
    out["enabled"] = state.enabled;
    out["disabledTools"] = state.disabled_tools;
    out["alwaysAllow"] = state.always_allow;
    return out;
}

ordered_json to_json(const ToolSnapshot &tool) {
    // Null records that the server gave no hint, which stays distinct from false after a reload.
    auto hint = [](const std::optional<bool> &h) {
        return h ? ordered_json(*h) : ordered_json(nullptr);
    };
    ordered_json out = ordered_json::object();
    out["exposedName"] = tool.exposed_name;
    out["toolName"] = tool.tool_name;
    out["description"] = tool.description;
    // The two JSON types differ in how they hold keys, so the schema is carried over as text.
    out["inputSchema"] = ordered_json::parse(tool.input_schema.dump());
    out["readOnlyHint"] = hint(tool.read_only_hint);
    out["destructiveHint"] = hint(tool.destructive_hint);
    return out;
}

ordered_json to_json(const Catalog &catalog) {
    ordered_json tools = ordered_json::array();
    for (const auto &t : catalog.tools)
        tools.push_back(to_json(t));
    ordered_json out = ordered_json::object();
    out["serverId"] = catalog.server_id;
    out["fetchedAt"] = catalog.fetched_at;
    out["tools"] = std::move(tools);
    return out;
}

Transport transport_from_json(const json &j) {
    // Exactly one key, the variant's name.
    if (!j.is_object() || j.size() != 1)
        throw std::runtime_error("a transport is an object with one key");
    if (auto it = j.find("stdio"); it != j.end())
        return {StdioTransport{text(*it, "command"), texts(*it, "args"), texts(*it, "envKeys")}};
    if (auto it = j.find("http"); it != j.end())
        return {HttpTransport{text(*it, "url"), text(*it, "headerName")}};
    throw std::runtime_error("unknown transport `" + j.begin().key() + "`");
}

// Braced initialisers run left to right, so the first bad field in this order is the one reported.
// Keys not named here are ignored and are gone after the next save.
ConnectorConfig config_from_json(const json &j) {
    return {text(j, "id"), text(j, "name"), transport_from_json(field(j, "transport")),
            optional_text(j, "owner")};
}

ServerState state_from_json(const json &j) {
    return {boolean(j, "enabled"), texts(j, "disabledTools"), texts(j, "alwaysAllow")};
}

// The values follow the order of the struct's fields. The schema is taken as any JSON value; only
// its presence is required.
ToolSnapshot tool_from_json(const json &j) {
    return {text(j, "exposedName"),           text(j, "toolName"),
            text(j, "description"),           field(j, "inputSchema"),
            optional_bool(j, "readOnlyHint"), optional_bool(j, "destructiveHint")};
}

// A single bad tool rejects the whole catalogue, so a partial tool list is never returned.
Catalog catalog_from_json(const json &j) {
    const json &tools = field(j, "tools");
    if (!tools.is_array())
        throw std::runtime_error("`tools` is not a list");
    Catalog out{text(j, "serverId"), text(j, "fetchedAt"), {}};
    for (const auto &t : tools)
        out.tools.push_back(tool_from_json(t));
    return out;
}

// Joins device, inode, size and modification time of the two files; with both absent it is "-;-;".
// Catalogue files are left out, so a change to them alone does not alter the stamp.
std::string files_stamp(const fs::path &folder) {
    std::string out;
    for (const char *name : {kServersFile, kStateFile}) {
        struct stat st {};
        if (::stat((folder / name).c_str(), &st) != 0) {
            // Any failure of stat counts as absent. The mark keeps the file's place, so one file
            // appearing cannot look like the other.
            out += "-;";
            continue;
        }
        out += fmt::format("{}:{}:{}:{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                           st.st_mtim.tv_nsec);
    }
    return out;
}

// ---- the store ---------------------------------------------------------------------------------

fs::path catalog_path(const fs::path &folder, const std::string &id) {
    return folder / "catalog" / (id + ".json");
}

Store Store::load(const fs::path &folder) {
    Store store;
    if (auto j = read_json(folder / kServersFile)) {
        try {
            if (!j->is_array())
                throw std::runtime_error("not a list");
            std::vector<ConnectorConfig> configs;
            for (const auto &c : *j)
                configs.push_back(config_from_json(c));
            // Moved in only once every entry has been read: one bad entry leaves the list empty,
            // not cut short.
            store.configurations = std::move(configs);
        } catch (const std::exception &) {
        }
    }
    if (auto j = read_json(folder / kStateFile)) {
        try {
            if (!j->is_object())
                throw std::runtime_error("not an object");
            std::map<std::string, ServerState> states;
            // States are kept even for ids that have no configuration, and a later save_state
            // writes them out again.
            for (const auto &[id, s] : j->items())
                states[id] = state_from_json(s);
            store.states = std::move(states);
        } catch (const std::exception &) {
        }
    }
    // Runs after the configurations are known, since only their catalogues are read. Each has its
    // own try, so one bad catalogue leaves the others in place.
    for (const auto &c : store.configurations) {
        auto j = read_json(catalog_path(folder, c.id));
        if (!j)
            continue;
        try {
            // The right side is evaluated first, so a throw adds no empty entry. The key is the
            // configuration's id, not the "serverId" in the file.
            store.catalogues[c.id] = catalog_from_json(*j);
        } catch (const std::exception &) {
        }
    }
    return store;
}

void Store::save_servers(const fs::path &folder) const {
    ordered_json list = ordered_json::array();
    for (const auto &c : configurations)
        list.push_back(to_json(c));
    write_json(folder / kServersFile, list);
}

void Store::save_state(const fs::path &folder) const {
    // The source map is sorted by id and the ordered object keeps that order.
    ordered_json map = ordered_json::object();
    for (const auto &[id, s] : states)
        map[id] = to_json(s);
    write_json(folder / kStateFile, map);
}

void Store::save_catalog(const fs::path &folder, const Catalog &catalog) {
    // The file comes first: if the write throws, the catalogue in memory stays the previous one.
    write_json(catalog_path(folder, catalog.server_id), to_json(catalog));
    catalogues[catalog.server_id] = catalog;
}

// Changes memory and deletes the catalogue file, but leaves "servers.json" and "state.json" to the
// caller. `id` must not refer to a string inside the store, as it is still used after the entries
// are erased.
void Store::forget(const fs::path &folder, const std::string &id) {
    std::erase_if(configurations, [&](const ConnectorConfig &c) { return c.id == id; });
    states.erase(id);
    catalogues.erase(id);
    std::error_code ec;
    // A failed delete is ignored: load does not read a catalogue whose id is not configured.
    fs::remove(catalog_path(folder, id), ec);
}

// Memory changes before the writes, so when a save throws the connector is already gone here while
// a file may still list it. An unknown id still rewrites both files.
void Store::remove(const fs::path &folder, const std::string &id) {
    forget(folder, id);
    save_servers(folder);
    save_state(folder);
}

std::vector<std::string> Store::remove_by_owner(const fs::path &folder,
                                                const std::string &plugin_id) {
    // The ids are copied before anything is erased, because forget changes the list this loop
    // walks.
    std::vector<std::string> ids;
    for (const auto &c : configurations)
        if (c.owner && *c.owner == plugin_id)
            ids.push_back(c.id);
    for (const auto &id : ids)
        forget(folder, id);
    // One save of each file covers all the removed connectors; both are written even when none
    // matched.
    save_servers(folder);
    save_state(folder);
    return ids;
}

ServerState Store::state_for(const std::string &id) const {
    // Answers a copy, and a default state for an unknown id without adding an entry, so asking
    // never changes what save_state writes.
    auto it = states.find(id);
    return it == states.end() ? ServerState{} : it->second;
}

} // namespace lumora::mcp::store
