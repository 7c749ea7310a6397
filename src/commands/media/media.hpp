#pragma once
// The media library's commands.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/state.hpp"

namespace lumora::commands::media {

// The text of the error for an item whose playable file is gone: the prefix and the video id.
inline constexpr const char *kMediaMissingPrefix = "MEDIA_MISSING:";
// Paths that are never opened as media; a folder is refused with library::kRelinkFolder.
inline constexpr const char *kNotARegularFile =
    "The selected path is not a regular file, so it cannot be played.";
inline constexpr const char *kProgramFile =
    "The selected file belongs to the application's own data, not a media file.";
// A new file the prober reads no audio or video stream in (text, random bytes, an empty file).
inline constexpr const char *kNotMedia =
    "The selected file is not an audio or video file that can be played.";

// The error for a subtitle file from which no cue could be read, with the number of its blocks
// that could not be read when there are any.
std::string no_cues_text(std::string_view srt_path, std::size_t skipped);

// The library title of a media path: its file name without the last extension; "Untitled" when
// the path names no file.
std::string title_from_path(std::string_view path);

// Opens a media file into the library: [video id, cues, activated path or null, is enhanced,
// blocks of the subtitle file that could not be read (0 without one)].
// Folders, FIFOs, devices and the program's own files are refused before any row is made; a path
// that is not there gets a row and "MEDIA_MISSING:{id}" (unless its converted or enhanced copy is
// there). A copy in the cache that is gone is forgotten, and the answer names none: the file
// itself plays, and the copy is made again when asked for. A new file is made an item only once the
// prober finds sound or picture in it and its subtitle file (when given) has been read, so a
// refused opening leaves no item behind. A subtitle file replaces the cues only when at least one
// cue reads from it; cues it replaces that hold the learner's work are kept as a track first.
nlohmann::json open_video(AppState &state, const std::string &video_path,
                          const std::optional<std::string> &srt_path);

// Copies the shipped sample into the application-data folder and adds it to the library.
nlohmann::ordered_json import_sample(AppState &state);

} // namespace lumora::commands::media

namespace lumora::commands {
struct CommandSpec;
// The media library's commands (items, folders and labels, conversion, sections, links, the sample,
// waveforms and scrub previews), in the program's order.
std::vector<CommandSpec> media_commands();
} // namespace lumora::commands
