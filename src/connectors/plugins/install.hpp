#pragma once
// Plugin archives from an address: fetched (the code host's repository shorthand becomes its
// archive of HEAD), previewed in a private staging folder that never survives, then installed,
// updated or uninstalled, keeping the plugin folder, "registry.json", the connector files and the
// skills' switches in step. The callers hold mcp::store::FilesLock around the changing
// operations, so no change to those files overwrites another.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/private_temp_dir.hpp"
#include "connectors/plugins/manifest.hpp"
#include "connectors/plugins/registry.hpp"

namespace lumora::plugins::install {

// Where an update unpacks its new folder: inside the plugins folder, so the finished folder is
// renamed into place; a name no plugin id can take (ids never start with "."). Every folder in
// it is a PrivateTempDir, so the start-up sweep can take those a killed update left.
inline constexpr const char *kStagingFolder = ".staging";

struct PreviewSkill {
    std::string name; // the skill folder's name, sanitised
    std::string description;
    bool operator==(const PreviewSkill &) const = default;
};

struct PluginPreview {
    manifest::PluginManifest manifest;
    std::vector<PreviewSkill> skills; // by name, byte order
    std::string sha256;               // of the archive's bytes, lower-case hex
};
// {"manifest", "skills": [{"name", "description"}], "sha256"}
void to_json(nlohmann::ordered_json &j, const PluginPreview &preview);

struct PluginDirs {
    std::filesystem::path plugins_dir;
    std::filesystem::path connectors_dir;
};

struct PluginUpdate {
    registry::InstalledPlugin plugin;
    std::vector<std::string> reauthorize; // connector names, byte order
};
// {"plugin", "reauthorize"}
void to_json(nlohmann::ordered_json &j, const PluginUpdate &update);

// The body is held in memory whole, so a download is bounded in time and size.
// Every address fetched, the first and each redirect, passes the web guard (llm::url_guard):
// public addresses only, the connection pinned to the ones approved.
struct FetchLimits {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds total{120'000};
    std::uint64_t max_bytes = 64ull * 1024 * 1024;
    // Loopback hosts (127.0.0.0/8, [::1], "localhost") fetched unguarded, plain http included:
    // set only by tests that serve archives from a loopback server. Every other address, private
    // or metadata ones included, is still refused.
    bool allow_loopback = false;
};

// The public code host's name, a setting of the build.
std::string_view code_host();

// The address to download: trimmed, trailing "/" removed; "https://{code host}/{owner}/{repo}"
// (".git" dropped) becomes that repository's archive of HEAD. Every other text stays as trimmed.
std::string resolve_address(std::string_view address);

// An http or https URL whose host is a loopback address (127.0.0.0/8, [::1], "localhost").
bool is_loopback_url(std::string_view url);

// The archive's bytes. Throws lumora::Error "could not reach {}: {}" (the guard's refusal
// included), "{} returned {}" or "could not read the archive: {}" (also "larger than 64 MiB").
std::string fetch_archive(std::string_view address, const FetchLimits &limits = {});

// A new staging folder of the preview: private (mode 0700, made by mkdtemp, so no other local
// user can create or link it first) in the temporary folder, removed with its content when
// dropped.
PrivateTempDir staging_dir();

// The skills of an unpacked plugin at `root` (its "skills" folder), sorted by name.
std::vector<PreviewSkill> read_unpacked(const std::filesystem::path &root);

// Unpacks into a staging folder, checks the manifest, lists the skills and hashes the bytes;
// nothing is left behind. Throws lumora::Error with the unpacking's, the manifest's or "This
// archive has no plugin.json at its root, so it is not a plugin." / "read manifest: {}".
PluginPreview preview_archive(std::string_view bytes);

// "{plugin id}-{connector name}" through the connector-id rule.
std::string connector_id(const std::string &plugin_id, const std::string &connector_name);

// Appends the manifest's connectors to the store, owned by the plugin and switched off. Throws
// "This plugin's connector \"{}\" would collide with one already installed." (nothing saved) or
// the store's write messages.
void write_connectors(const std::filesystem::path &connectors_dir, const std::string &plugin_id,
                      const std::vector<manifest::ManifestConnector> &connectors);

// Removes every "{id}:" switch from the skills' "state.json"; a missing or unreadable file is
// left alone. Throws "write skill state: {}" or "rename skill state: {}".
void prune_skill_state(const std::filesystem::path &skills_dir, const std::string &plugin_id);

// Throws the preview's messages, "This archive changed between the preview and the install, so
// nothing was installed. ...", "A plugin named \"{}\" is already installed.", the unpacking's,
// the connectors' or the registry's.
registry::InstalledPlugin install_from_archive(const PluginDirs &dirs, std::string_view bytes,
                                               const std::string &expected_sha256,
                                               const std::string &source_url);

// The new archive is unpacked and checked beside the plugin first; only then are the old
// connectors and folder replaced. Throws the preview's messages, "That archive is plugin \"{}\",
// not \"{}\".", "\"{}\" is not installed.", the collision message or a file step's.
PluginUpdate update_from_archive(const PluginDirs &dirs, std::string_view bytes,
                                 const std::string &plugin_id);

// A connector an uninstall removed, with the names of the keychain entries that held its secrets
// ("token" and, for a program connector, each environment variable's).
struct RemovedConnector {
    std::string id;
    std::vector<std::string> secret_keys;
};

// Removes the plugin's connectors, its folder and its servers' data folder (only for a plain
// folder name), its registry entries and its skill switches. Answers the removed connectors; their
// keychain entries are the caller's to clear, outside the files lock.
std::vector<RemovedConnector> uninstall(const PluginDirs &dirs,
                                        const std::filesystem::path &skills_dir,
                                        const std::string &plugin_id);

// The current time in UTC, RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string now_rfc3339();

} // namespace lumora::plugins::install
