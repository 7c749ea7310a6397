#pragma once
// Removing what a killed process of this program left behind: its private temporary folders
// (PrivateTempDir) and the temporaries of its atomic writes. Only the program's own names are
// taken, only items last changed more than kMinAge ago, and never a folder a running process
// still holds; links are never followed or removed. The start-up sweep calls these on each place
// the program writes such things.
//
// Safe from any thread; failures to remove are skipped.
#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace lumora::leftovers {

inline constexpr std::chrono::hours kMinAge{1};

// The folders in `parent` named "{prefix}XXXXXX" (a prefix of `prefixes`, then the six characters
// mkdtemp picks; an empty prefix, in a folder only the program writes in, takes any name that
// ends so) that belong to this user, with nothing in them changed since `now` - kMinAge,
// and that no PrivateTempDir holds. Answers what went.
std::vector<std::filesystem::path> sweep_private_dirs(const std::filesystem::path &parent,
                                                      std::span<const char *const> prefixes,
                                                      std::filesystem::file_time_type now);

// The regular files named `name` in the folders directly inside `root` ("skills/*/SKILL.md.tmp"),
// last changed before `now` - kMinAge. Answers what went.
std::vector<std::filesystem::path> sweep_named_files(const std::filesystem::path &root,
                                                     std::string_view name,
                                                     std::filesystem::file_time_type now);

} // namespace lumora::leftovers
