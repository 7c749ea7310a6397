#pragma once
// Reading backup archives for a restore: a first pass that checks them, a second that unpacks
// them into a staging folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/manifest.hpp"

namespace lumora::backup {

// True when `name`, as a relative path, stays below its starting point.
bool is_safe_entry_name(std::string_view name);

struct Scan {
    std::optional<std::string> manifest;
    std::optional<std::string> unsafe_name;
};

// The first pass over the archive open at `fd`: the manifest's text and the first entry that may
// not be written, before anything on disk changes.
Scan scan_archive(int fd);

// The second pass: every entry but the manifest, written and synced below `staging`; answers how
// many files were written.
std::uint64_t extract_into_staging(int fd, const fs::path &staging);

} // namespace lumora::backup
