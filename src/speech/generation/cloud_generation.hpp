#pragma once
// Subtitle generation through the maker's analysis service: plain transcription in pieces of at
// most 1500 s, and diarized transcription whose speaker labels become the video's automatic
// speaker entities.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/prosody_client.hpp"
#include "cloud/usage_reporter.hpp"
#include "db/database.hpp"
#include "speech/generation/cloud_jobs.hpp"
#include "subtitles/generated.hpp"
#include "subtitles/records.hpp"

namespace lumora {
class App;
}

namespace lumora::commands::generation {

inline constexpr double kCloudPieceSecs = 1500.0;
inline constexpr double kMaxDiarizeSecs = 7200.0;
inline constexpr std::uintmax_t kMaxUploadBytes = 104'857'600;

// The analysis service's base URL; Error "Cloud prosody unavailable" when there is none.
std::string base_url_or_fail();

using Options = std::vector<std::pair<std::string, std::string>>;
Options cloud_display_options(const std::string &model, const std::string &endpoint,
                              std::optional<std::size_t> pieces);
Options diarize_display_options(const std::string &model, std::optional<std::uint32_t> speakers);

// The "nothing recognised" guard of every generation path, given the cues that pass every filter
// of their own: at least one must hold text other than white space (a service answers blank
// segments for music or silence). Otherwise throws
// Error("{label} returned no subtitles — the existing track was left unchanged").
void guard_non_empty_segments(const std::vector<subtitle_gen::GeneratedSubtitle> &segments,
                              const std::string &label);
void guard_diarize_duration(double secs);

std::vector<std::string> speaker_labels_in_order(const std::vector<prosody_api::DiarizedSeg> &segs);
std::vector<std::pair<std::int64_t, std::string>>
route_cue_entities(const std::vector<db::models::Subtitle> &cues,
                   const std::vector<prosody_api::DiarizedSeg> &segments,
                   const std::map<std::string, std::string> &entities);

// What the runs reach outside themselves, replaceable so tests neither wait nor meter for real.
struct CloudDeps {
    WaitClock clock;
    std::function<void(usage_reporter::UsageEvent, std::optional<std::string>)> meter =
        [](usage_reporter::UsageEvent e, std::optional<std::string> token) {
            usage_reporter::record(std::move(e), std::move(token));
        };
    std::function<std::vector<std::pair<double, std::filesystem::path>>(
        const std::string &ffmpeg, const std::filesystem::path &wav, double max_secs)>
        split;
};

std::vector<db::models::Subtitle>
run_cloud_transcription(App &app, const db::Database &db, std::int64_t video_id,
                        const std::string &video_path, const std::string &access_token,
                        const std::optional<std::string> &whisper_model, const CloudDeps &deps);
std::vector<db::models::Subtitle>
run_cloud_diarization(App &app, const db::Database &db, std::int64_t video_id,
                      const std::string &video_path, const std::string &access_token,
                      const std::optional<std::string> &whisper_model,
                      std::optional<std::uint32_t> num_speakers, const CloudDeps &deps);

} // namespace lumora::commands::generation
