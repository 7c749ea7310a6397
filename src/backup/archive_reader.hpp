#pragma once
// Reading backup archives for a restore: a first pass that checks them, a second that unpacks
// them into a staging folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/manifest.hpp"

namespace lumora::backup {

// True when `name`, as a relative path, stays below its starting point.
bool is_safe_entry_name(std::string_view name);

// One entry of an archive as its central directory describes it.
struct EntryInfo {
    std::string name;
    bool folder = false;               // a name ending in '/' or a folder's type
    std::optional<std::uint64_t> size; // the uncompressed size it declares
};

struct Scan {
    std::optional<std::string> manifest;
    std::optional<std::string> unsafe_name;
    std::vector<EntryInfo> entries; // every entry but the manifest, in archive order
};

// The first pass over the archive open at `fd`: the manifest's text, the entries, and the first
// entry that may not be written, before anything on disk changes. Stops with an error past
// kMaxArchiveEntries files.
Scan scan_archive(int fd);

// The second pass: the entries `wanted` picks (never the manifest), written and synced below
// `staging`; answers how many files were written. No entry may hold more than it declares, nor
// all together more than `max_bytes`, whatever the directory said in the first pass.
std::uint64_t extract_into_staging(int fd, const fs::path &staging,
                                   const std::function<bool(const std::string &)> &wanted,
                                   std::uint64_t max_bytes);

} // namespace lumora::backup
