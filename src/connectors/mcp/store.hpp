#pragma once
// The connector store: what the learner and the plugins configured ("servers.json"), the
// learner's switches per connector ("state.json") and the last tool listing of each connector
// ("catalog/{id}.json"), all in the connectors folder. A plain value: its holder (the connector
// state) guards it with its own lock. Secrets never live here; they are keychain items named by
// `mcp::commands::secret_entry`.
//
// Reading is strict and silent: a missing, malformed or incomplete file reads as empty, and its
// next write replaces it with what memory holds; one that cannot be read at all (a FIFO, a device)
// is set aside with a warning (store_files). Writing replaces one file whole through a
// "json.tmp" sibling renamed over it, and throws lumora::Error "create dir: {}", "write: {}" or
// "rename: {}".
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/store_lock.hpp"

namespace lumora::mcp::store {

struct StdioTransport {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> env_keys; // "envKeys": names whose values are keychain secrets
    bool operator==(const StdioTransport &) const = default;
};

struct HttpTransport {
    std::string url;
    std::string header_name; // "headerName": the header that carries the "token" secret
    bool operator==(const HttpTransport &) const = default;
};

// How a server is reached; in JSON an object with exactly one key, "stdio" or "http".
struct Transport {
    std::variant<StdioTransport, HttpTransport> kind;

    bool is_stdio() const { return std::holds_alternative<StdioTransport>(kind); }
    const StdioTransport *stdio() const { return std::get_if<StdioTransport>(&kind); }
    const HttpTransport *http() const { return std::get_if<HttpTransport>(&kind); }
    // SHA-256 over what decides what runs or where requests go (length-prefixed texts), as 64
    // lower-case hex digits; names, owners and secrets are not part of it.
    std::string execution_fingerprint() const;
    bool operator==(const Transport &) const = default;
};

struct ConnectorConfig {
    std::string id;
    std::string name;
    Transport transport;
    std::optional<std::string> owner; // the installing plugin's id
    bool operator==(const ConnectorConfig &) const = default;
};

struct ServerState {
    bool enabled = false;
    std::vector<std::string> disabled_tools; // by the server's own tool name
    std::vector<std::string> always_allow;   // by the server's own tool name
    bool operator==(const ServerState &) const = default;
};

struct ToolSnapshot {
    std::string exposed_name;
    std::string tool_name;
    std::string description;
    nlohmann::json input_schema;
    std::optional<bool> read_only_hint;
    std::optional<bool> destructive_hint;
    bool operator==(const ToolSnapshot &) const = default;
};

struct Catalog {
    std::string server_id;
    std::string fetched_at; // RFC 3339, UTC
    std::vector<ToolSnapshot> tools;
    bool operator==(const Catalog &) const = default;
};

// The folder, "catalog", then "{id}.json".
std::filesystem::path catalog_path(const std::filesystem::path &folder, const std::string &id);

struct Store {
    std::vector<ConnectorConfig> configurations;
    std::map<std::string, ServerState> states;
    std::map<std::string, Catalog> catalogues;

    // Never fails: what cannot be read counts as empty. A catalogue is read only for a configured
    // id and held under that id, whatever its "serverId" says.
    static Store load(const std::filesystem::path &folder);
    void save_servers(const std::filesystem::path &folder) const;
    void save_state(const std::filesystem::path &folder) const;
    // Writes first; memory takes the catalogue (under its "serverId") only once the file is in
    // place.
    void save_catalog(const std::filesystem::path &folder, const Catalog &catalog);
    // Drops the connector from memory, deletes its catalogue file (failures ignored), then writes
    // "servers.json" and, when that succeeded, "state.json".
    void remove(const std::filesystem::path &folder, const std::string &id);
    // Every connector the plugin owns, as remove does, with both files written once (also when
    // nothing matched). Answers the removed ids in store order.
    std::vector<std::string> remove_by_owner(const std::filesystem::path &folder,
                                             const std::string &plugin_id);
    // The stored state, or the default one (not enabled, both lists empty); inserts nothing.
    ServerState state_for(const std::string &id) const;

  private:
    void forget(const std::filesystem::path &folder, const std::string &id);
};

// The JSON forms of the records, in their files' key order (optional fields written as null).
nlohmann::ordered_json to_json(const Transport &transport);
nlohmann::ordered_json to_json(const ConnectorConfig &config);
nlohmann::ordered_json to_json(const ServerState &state);
nlohmann::ordered_json to_json(const ToolSnapshot &tool);
nlohmann::ordered_json to_json(const Catalog &catalog);
// Strict readers: throw std::runtime_error on a missing required field or a wrong type.
Transport transport_from_json(const nlohmann::json &j);
ConnectorConfig config_from_json(const nlohmann::json &j);
ServerState state_from_json(const nlohmann::json &j);
ToolSnapshot tool_from_json(const nlohmann::json &j);
Catalog catalog_from_json(const nlohmann::json &j);

// The one process-wide lock over the connector files and the plugins' files: each connector step
// that writes them (McpState::with_files) and each plugin operation, from reading the files to
// writing them back and reloading the connector state, holds it, so none overwrites another's
// change. Held only over file work, never while a server, a download, the keychain or a child is
// waited for. Taken before the connector state's own locks.
std::mutex &files_mutex();

// What identifies the present "servers.json" and "state.json" of the folder (device, inode, size,
// modification time): every rename over one of them changes it.
std::string files_stamp(const std::filesystem::path &folder);

// files_mutex() for this process's threads and the lock across processes (store_lock) of the
// connectors folder, held together from reading the connector files to writing them back: a
// second program (another lumora-cli, the desktop program) changing them meanwhile would
// otherwise have one of the two changes overwritten.
class FilesLock {
  public:
    explicit FilesLock(const std::filesystem::path &folder);

  private:
    std::lock_guard<std::mutex> mine_;
    store_lock::Held others_;
};

} // namespace lumora::mcp::store
