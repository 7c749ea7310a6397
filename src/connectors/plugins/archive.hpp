#pragma once
// Unpacking a plugin archive (a ZIP archive held in memory, from an address the learner typed, so
// untrusted) into one destination folder. Refused before anything is written: more than 2,000
// entries, declared sizes above 32 MiB in all, a name that is absolute or climbs out of the
// destination, no file at all. A single top folder common to every file is dropped, so
// "plugin.json" lands at the root. Only plain files are written: no links, no permission bits.
// The bytes that decompression yields are held to each entry's declared size (and so to 32 MiB
// in all), since a crafted archive can understate its sizes.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace lumora::plugins::archive {

inline constexpr std::size_t kMaxEntries = 2000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 32ull * 1024 * 1024;

// Throws lumora::Error with the failing step's message ("not a valid zip: {}", "archive has {}
// entries, more than the {} allowed", "read entry: {}", "archive contains an unsafe path and was
// not installed: {}", "archive unpacks to more than {} bytes, which is too large", "archive
// contains no files", "create dir: {}", "archive contains an unsafe path", "inconsistent
// archive", "mkdir: {}", "read: {}", "write {}: {}"); on any failure the destination folder is
// removed with all it holds.
void extract_to(std::string_view bytes, const std::filesystem::path &dest);

// The work of extract_to, without the clean-up.
void extract_inner(std::string_view bytes, const std::filesystem::path &dest);

} // namespace lumora::plugins::archive
