#pragma once
// The player's waveform, pitch contour and spectrogram, answered from the per-item cache folder
// (media-cache/{video id} in the application cache folder) and built there on first use. The four
// data commands answer raw bytes (a binary Value), not JSON. Each cache file is named with the
// source key of the media file it was made from (media/source_key.hpp), so the path a request
// names decides which file answers: after a relink, or a file replaced in place, the new file's
// caches are built. The pitch contour and the spectrogram come from one decode: whichever view
// asks first builds both (only the stale ones), so opening both views decodes the media once.
//
// Builds of an item's caches are serialised within the process: a second request for the same
// item waits for the first build and then answers from its file, so the converter runs once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "media/peak_file.hpp"

namespace lumora::commands::waveform {

// The overview is the coarsest level that still has this many peaks.
inline constexpr std::uint64_t kOverviewMinPeaks = 50000;

// The item's cache folder, created with its parents.
std::filesystem::path item_cache_dir(std::int64_t video_id);
// "waveform-{key}.pek" of the item, for the media file at `media_path`.
std::filesystem::path peak_cache_path(std::int64_t video_id, const std::string &media_path);
// "pitch-{key}.bin" and "spec-{key}.bin" of the item, for the media file at `media_path`.
std::pair<std::filesystem::path, std::filesystem::path>
analysis_cache_paths(std::int64_t video_id, const std::string &media_path);

void ensure_peak_cache(const std::filesystem::path &peak_path, const std::string &media_path);
// Builds whichever of the pitch and spectrogram caches is not current, both from one decode;
// their paths, as analysis_cache_paths gives them.
std::pair<std::filesystem::path, std::filesystem::path>
ensure_analysis_caches(std::int64_t video_id, const std::string &media_path);

std::uint32_t pick_overview_level(const peak_file::PeakFileMeta &meta);
std::vector<std::uint8_t> encode_waveform_response(std::uint64_t duration_ms,
                                                   std::uint32_t samples_per_peak,
                                                   std::uint32_t base_samples_per_peak,
                                                   const std::vector<float> &peaks);

Value get_waveform(AppState &state, std::int64_t video_id, const std::string &video_path);
Value get_waveform_zoom(std::int64_t video_id, const std::string &video_path,
                        std::uint32_t target_samples_per_peak);
nlohmann::json get_waveform_view_mode(AppState &state, std::int64_t video_id);
void set_waveform_view_mode(AppState &state, std::int64_t video_id, const std::string &mode);
Value get_pitch_contour(std::int64_t video_id, const std::string &video_path);
Value get_spectrogram(std::int64_t video_id, const std::string &video_path);

} // namespace lumora::commands::waveform
