#pragma once
// Converter work on the learner's media: a playable MP4 copy of a WebM file, clip export, frame
// rate and integrated loudness.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/state.hpp"
#include "shell/picked_files.hpp"

namespace lumora::commands::conversion {

inline constexpr const char *kConverterNotFound =
    "ffmpeg not found — install with: sudo apt install ffmpeg";
inline constexpr std::int64_t kMaxClipMs = 90'000;

// The path to play: `webm_path` itself unless it ends in ".webm" (any case); otherwise the
// compatibility copy in the video's cache folder, made when missing or older than the WebM file,
// and recorded as the video's playable replacement.
std::string convert_webm_to_mp4(AppState &state, std::int64_t video_id,
                                const std::string &webm_path);

// Cuts [start, end) (at most 90 s) into an MP4 (video) or MP3 (audio) file at `out_path`, which
// must be a location the learner chose in a save dialog.
void export_media_clip(AppState &state, picked_files::PickedFiles &picked,
                       const std::string &video_path, std::int64_t start_ms, std::int64_t end_ms,
                       const std::string &out_path, bool as_video);

// Frame rate of the first video stream, or null.
nlohmann::json get_video_fps(const std::string &video_path);

// Integrated loudness in LUFS, remembered per input path until the application quits.
double analyze_loudness(AppState &state, const std::string &input_path);

// The summary's integrated loudness: the last line that reads "I: <number> LUFS".
std::optional<double> parse_integrated_loudness(std::string_view text);

// The folder `name` of the video's media-cache folder, created when missing. Throws CommandError
// "Cannot resolve app cache dir: {}" or "{create_label}: {}" with the system's text.
std::filesystem::path video_cache_subdir(std::int64_t video_id, const char *name,
                                         const char *create_label);

// The clamped span of a clip: start at least 0, end after start and at most 90 s later.
std::pair<std::int64_t, std::int64_t> clip_span(std::int64_t start_ms, std::int64_t end_ms);

} // namespace lumora::commands::conversion
