#pragma once
// The shipped sample: a short video with its subtitles, copied into the application-data folder
// and added to the library so that a new learner can try the player at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "subtitles/records.hpp"

namespace lumora::sample {

inline constexpr const char *kSampleTitle = "Sample · Lumora";
inline constexpr const char *kSampleMedia = "sample.mp4";
inline constexpr const char *kSampleSubtitles = "sample.srt";

struct SampleImport {
    std::int64_t video_id = 0;
    std::vector<db::models::Subtitle> subtitles;
    std::string path;
    std::string title;
    std::optional<std::string> activated_path;
    bool is_enhanced = false;
};
void to_json(nlohmann::ordered_json &j, const SampleImport &v);

// Copies the media into `dest_dir` unless a copy is there, adds it to the library (clearing a
// media-only deletion) and resets its cues to the SRT's. Throws lumora::Error.
SampleImport import_sample_into_db(const db::Database &db, const std::filesystem::path &source,
                                   const std::filesystem::path &dest_dir,
                                   const std::filesystem::path &srt_path, const std::string &title);

// The folder holding the shipped sample: "resources/sample" beside the executables when it holds
// the media, otherwise the build's own copy.
std::filesystem::path sample_folder();

} // namespace lumora::sample
