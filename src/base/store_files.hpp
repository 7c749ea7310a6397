#pragma once
// Reading the files the program keeps in its own folders (stores, selections, settings files, cache
// indexes). Whatever lies at such a name is read back at start and by commands, so it must never
// stall them: a FIFO put there blocks an open until a writer comes, a device never ends. Each is
// opened through regular_file (never waiting, regular files only) and read only up to a cap.
//
// A file that is there but cannot be taken (a FIFO, a device, a folder, too large, a read error)
// is set aside: a warning names it and its problem, and its reader counts it as absent, so the
// store starts fresh; its next save renames a new file over the name. Files that another library
// opens by name (the SQLite databases) get the same look first.
//
//   if (auto text = store_files::read_or_set_aside(folder / "state.json")) parse(*text);
//
// Safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/atomic_file.hpp"
#include "base/outside_files.hpp"

namespace lumora::store_files {

// Store files are small; this bounds what one may take in memory.
inline constexpr std::uint64_t kMaxBytes = outside_files::kMaxTextBytes;

struct Read {
    std::optional<std::string> bytes; // the content, when it was read
    std::string problem;              // why a file that is there was not read; else empty
};

// Reads without a word: nothing there is neither bytes nor a problem. For a store that words its
// own warning.
Read read(const std::filesystem::path &path, std::uint64_t max_bytes = kMaxBytes);

// The content, or none: nothing there says nothing, a problem is logged as "{path} set aside:
// {problem}" (warning, target "lumora_lib::store_files").
std::optional<std::string> read_or_set_aside(const std::filesystem::path &path,
                                             std::uint64_t max_bytes = kMaxBytes);

// Logs the set-aside warning of `problem` for `path`.
void log_set_aside(const std::filesystem::path &path, const std::string &problem);

// For a file another library opens by name: true when a regular file or nothing lies at `path`
// (symbolic links followed); false, with the set-aside warning, when something else does.
bool usable_or_set_aside(const std::filesystem::path &path);

// The target of a symbolic link at `path` that leads nowhere (a library kept on a disk that is
// not mounted): none when no link lies there or its target is there. A file opened through such
// a link would be made at the target, as new and empty, so its openers refuse it instead.
std::optional<std::filesystem::path> missing_link_target(const std::filesystem::path &path);
// "{path} is a link to {target}, which is not there".
std::string missing_target_text(const std::filesystem::path &path,
                                const std::filesystem::path &target);

// Renames what lies at `path` (a folder, what it holds kept) beside it as "{path}.aside-{8 hex}"
// and logs the set-aside warning of `problem`; answers the new name, none when nothing was there
// any more. Throws lumora::Error "{path}: {reason}" when it cannot be moved.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path &path,
                                               const std::string &problem);

// Before a save renames its file over `path`: a folder there (which a rename never replaces, so
// every later save would fail) is set aside. Whatever else lies there is replaced by the rename
// itself, a link never followed. Throws as set_aside.
void clear_for_save(const std::filesystem::path &path);

// Saves a store file whole (atomic_file::write_file_in_turn with `o`), its name and that of its
// fixed temporary, if any, first cleared of a folder (clear_for_save). Throws
// atomic_file::Failure, or lumora::Error from clear_for_save.
void save(const std::filesystem::path &target, std::string_view bytes,
          const atomic_file::Options &o = {});
// A failed save's text: "{path}: {reason}", the path the failed step worked on (the temporary
// while it is made and written, the store file at the rename).
std::string failure_text(const atomic_file::Failure &f);

// A folder of the program's own at `path` (a plugin's data folder), made when missing with its
// parents: a folder there is kept, anything else (a link, which is never followed, a file, a
// FIFO) is set aside under "{path}.aside-{8 hex}" with the warning and a new folder made. Throws
// lumora::Error "{path}: {reason}" when it cannot be had.
void own_folder(const std::filesystem::path &path);

} // namespace lumora::store_files
