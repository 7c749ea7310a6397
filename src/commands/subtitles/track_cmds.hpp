#pragma once
// The subtitle-track commands: a video's alternative cue lists, their order and names, the second
// track shown under the main cues, and the promotion of a track to the main cues.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_decode.hpp"
#include "commands/records.hpp"
#include "commands/state.hpp"
#include "subtitles/records.hpp"
#include "subtitles/tracks.hpp"

namespace lumora::commands::tracks {

using TrackCue = db::tracks::TrackCue;

// The file stem of a media path; "media" when it has none.
std::string media_stem(std::string_view path);
// At most the first 16 characters that are ASCII letters, digits or "-"; "translation" when none.
std::string sanitize_lang(std::string_view lang);
// "{stem}.{lang}.{ms}.json"
std::string stash_file_name(std::string_view stem, std::string_view lang, std::int64_t unix_ms);
// Every present `highlights` value, as compact JSON, must pass the highlight check; throws the
// first failure's message.
void validate_cue_highlights(const std::vector<TrackCue> &cues);

std::vector<db::models::SubtitleTrack> list_subtitle_tracks(AppState &state, std::int64_t video_id);
db::models::SubtitleTrack add_subtitle_track(AppState &state, std::int64_t video_id,
                                             const std::optional<std::string> &name,
                                             const std::string &source,
                                             const std::optional<std::string> &lang,
                                             const std::vector<TrackCue> &cues, bool as_second);
db::models::SubtitleTrack update_subtitle_track_cues(AppState &state, std::int64_t track_id,
                                                     const std::vector<TrackCue> &cues);
std::vector<db::models::SubtitleTrack> delete_subtitle_track(AppState &state,
                                                             std::int64_t track_id);
std::vector<db::models::SubtitleTrack> rename_subtitle_track(AppState &state, std::int64_t track_id,
                                                             const std::string &name);
std::vector<db::models::SubtitleTrack> move_subtitle_track(AppState &state, std::int64_t track_id,
                                                           bool up);
// Text or null.
nlohmann::json get_main_track_name(AppState &state, std::int64_t video_id);
std::vector<db::models::SubtitleTrack> set_second_subtitle_track(AppState &state,
                                                                 std::int64_t track_id);
std::vector<db::models::SubtitleTrack> clear_second_subtitle_track(AppState &state,
                                                                   std::int64_t video_id);
db::tracks::PromoteOutcome promote_track_to_main(AppState &state, std::int64_t track_id);

} // namespace lumora::commands::tracks
