#pragma once
// The card media folder ("card_media" in the application-data folder): pictures, clips and
// pronunciations of vocabulary cards, stored once under a name made from their content (the first
// 8 bytes of the SHA-256 digest as 16 hex digits, a dot and the extension) and shared by every
// card that names them.
//
// A file may go only when no card names it. Attaching a name to a card (check and write), the
// reclaim of a name (count and delete), content writes and the start-up sweep all take the one
// card-media lock, so a file is never deleted while a card takes it; the sweep also spares files
// younger than an hour, for stores and attaches of other processes, which the lock cannot order.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::card_media {

inline constexpr const char *kFolderName = "card_media";
inline constexpr std::uint64_t kMaxVideoBytes = 52'428'800;
inline constexpr const char *kInvalidName = "invalid media filename";

// The card-media lock. Held around a reference check and write, a count and delete, and the
// start-up sweep; write_content_addressed takes it itself, so it must not be held around that.
std::unique_lock<std::mutex> lock();

// The folder, created with its parents. "app data dir: {}" when the application-data folder
// cannot be determined; the file-system error when it cannot be created.
std::filesystem::path media_dir();

// A bare file name: not empty, no "/", "\" or NUL, neither "." nor "..".
bool is_valid_name(std::string_view name);
// Throws Error(kInvalidName) unless is_valid_name.
void require_valid_name(std::string_view name);

// Stores the bytes under their content name with `extension` and answers the name. The file is
// written under a temporary name and renamed, so a crash never leaves a part of it under the
// content name; a file already there with the same size is kept (and its time refreshed, so a
// sweep running beside the store spares it), any other is replaced.
std::string write_content_addressed(const std::filesystem::path &folder,
                                    std::span<const std::uint8_t> bytes,
                                    std::string_view extension);
std::string save_audio_bytes(std::span<const std::uint8_t> bytes); // ".wav"
std::string save_image_bytes(std::span<const std::uint8_t> bytes); // ".jpg"; bytes not inspected

// A copy of a clip: the extension, lower-cased, must be mp4, m4v, webm or mov ("unsupported video
// type; allowed: mp4, m4v, webm, mov"), the size at most kMaxVideoBytes ("video is {} MB; the
// limit is 50 MB", whole MiB); a source that cannot be read fails with the file-system error.
// The source stays where it is.
std::string save_video_from_path_in(const std::filesystem::path &folder, const std::string &source);
std::string save_video_from_path(const std::string &source);

// The absolute path of a stored name as text (invalid UTF-8 replaced). The name must pass
// require_valid_name, so a name read from a foreign or restored row never points outside the
// folder; the file need not exist.
std::string resolve(std::string_view name);
std::string resolve_in(const std::filesystem::path &folder, std::string_view name);

// Removes the named file (checked as by resolve). A missing file or a failed removal is ignored;
// fails only for a refused name or a folder that cannot be had.
void delete_file(std::string_view name);
void delete_file_in(const std::filesystem::path &folder, std::string_view name);

// Removes each file of the folder whose name is not referenced and that was written more than an
// hour before `since` (the moment the references were read): a younger file may have been stored
// by another process and be about to be attached there, where this process's lock cannot see.
// Sub-folders and unreadable entries stay. Answers how many were removed; 0 without a folder; the
// error of listing the folder is thrown. The caller holds the lock.
std::size_t sweep_orphans_in(const std::filesystem::path &folder,
                             const std::set<std::string> &referenced,
                             std::filesystem::file_time_type since);
// Resolves (creating) the folder, then: none when `referenced` is none (its read failed), else
// the number removed. Folder and listing errors are thrown.
std::optional<std::size_t>
sweep_orphans_or_skip(const std::optional<std::set<std::string>> &referenced,
                      std::filesystem::file_time_type since);

// The one sweep of a launch, under the lock: reads the referenced names with `read_referenced`;
// when that fails prints the skip line and removes nothing; otherwise sweeps, printing how many
// files went (when any) or why the sweep failed. Never throws.
void sweep_at_startup(const std::function<std::vector<std::string>()> &read_referenced);

} // namespace lumora::card_media
