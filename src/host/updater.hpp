#pragma once
// The desktop program updating itself: it asks the maker's endpoint for the newest release, and
// replaces its own folder with the release's package when the learner installed it there by
// unpacking a bundle (not through the system's package manager). Nothing is trusted that the
// update key of this build did not sign: the package's minisign signature, whose trusted comment
// names the release's version and package file, so an older signed package cannot be passed off
// as the new one.
//
// The manifest at {endpoint}/updater/latest.json:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-12-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../lumora-0.2.0-linux-x86_64.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
// The package is a .tar.gz of the program folder's content (files at the archive's root, among
// them the bundle marker kBundleMarker); its signature's trusted comment holds the words
// "version:{version}" and "file:{the url's file name}".
//
//   auto update = updater::check(updater::default_config());   // none: up to date
//   auto done = updater::download_and_install(config, progress); // throws with the reason
//
// Thread safety: blocking (network, disk); any thread but the GTK one. Two installs must not run
// at once for one folder (the host runs them one at a time).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumora::updater {

inline constexpr std::string_view kManifestPath = "/updater/latest.json";
// Present in every folder the updater may replace, and in every package.
inline constexpr std::string_view kBundleMarker = ".lumora-bundle";
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;
inline constexpr std::size_t kMaxPackageEntries = 50'000;
inline constexpr std::string_view kProgressEvent = "updater:progress";

inline constexpr std::string_view kPackageManagerText =
    "Lumora was installed by the system's package manager, which updates it: install the new "
    "version there.";

struct Config {
    std::string endpoint;        // the manifest is at endpoint + kManifestPath
    std::string public_key;      // base64 of the minisign public-key file
    std::string current_version; // the running program's
    std::filesystem::path install_dir;
    std::string platform; // the manifest's key for this system, "linux-x86_64"
};

// The maker's endpoint, this build's update key and version, the running program's folder.
Config default_config();

struct Update {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string date;
    bool installable = false;
    std::string message; // why it is not installable; empty when it is
};
nlohmann::ordered_json to_json(const std::optional<Update> &update);

// The release the endpoint offers when it is newer than the running version; none otherwise.
// Throws lumora::Error ("Update check failed: ...") when the manifest cannot be had or read.
std::optional<Update> check(const Config &config);

// downloaded bytes, total (0 when unknown)
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

struct Installed {
    std::string version;
    std::filesystem::path folder;
};
nlohmann::ordered_json to_json(const Installed &installed);

// Downloads, verifies, unpacks and swaps in the newer release; the program runs the new version
// once restarted. Throws lumora::Error with the reason (no newer release, not installable, a
// signature or a package that does not check out ...); the installed folder is then unchanged.
Installed download_and_install(const Config &config, const Progress &progress = {});

// Why the program in `folder` may not be replaced by the updater, none when it may.
std::optional<std::string> not_installable_reason(const std::filesystem::path &folder);

// Semantic versions compared by precedence (build metadata ignored): <0, 0 or >0; none when either
// is not MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD].
std::optional<int> compare_versions(std::string_view a, std::string_view b);

} // namespace lumora::updater
