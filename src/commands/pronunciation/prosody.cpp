/*
 * Registers the five prosody commands and carries out the two comparisons that run on this
 * machine. Both take the same path: the take's path is resolved inside the recordings folder, the
 * reference cue or card is looked up in the database, its media file is checked on disk, and the
 * pair is handed to the blocking pool to be compared. The outcome is reshaped into ShadowCompare,
 * whose to_json fixes the key names of the reply. The other three table entries point at functions
 * of the cloud half of this namespace.
 */
#include "commands/pronunciation/prosody.hpp"

#include <filesystem>

#include "base/json_text.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "commands/blocking_step.hpp"
#include "commands/error.hpp"
#include "commands/pronunciation/prosody_cloud.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"
#include "library/videos.hpp"
#include "pronunciation/recording_paths.hpp"
#include "subtitles/cue_store.hpp"

namespace lumora::commands {

// The names beside each function run in the order of its parameters, so a signature that changes
// has to change its list here too.
std::vector<CommandSpec> prosody_commands() {
    using namespace prosody;
    return {
        {"subtitle_shadow_compare", Async, FailureType::CommandError,
         handler(&subtitle_shadow_compare, {"state", "subtitleId", "audioPath"})},
        {"sentence_srs_shadow_compare", Async, FailureType::Text,
         handler(&sentence_srs_shadow_compare, {"state", "cardId", "audioPath"})},
        {"has_prosody_words", Sync, FailureType::CommandError,
         handler(&has_prosody_words, {"state", "videoId"})},
        {"analyze_subtitle_prosody", Async, FailureType::CommandError,
         handler(&analyze_subtitle_prosody, {"app", "state", "videoId", "videoPath", "subtitleIds",
                                             "accessToken", "whisperModel"})},
        {"subtitle_prosody_compare", Async, FailureType::CommandError,
         handler(&subtitle_prosody_compare,
                 {"app", "state", "subtitleId", "audioPath", "referenceText", "accessToken"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::prosody {
namespace fs = std::filesystem;

namespace {

using json_text::float_value;

// Starting from an explicit array makes an empty vector come out as [] and not as null.
nlohmann::ordered_json floats_json(const std::vector<float> &values) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (float v : values)
        list.push_back(float_value(v));
    return list;
}

nlohmann::ordered_json contour_json(const audio_analysis::PitchContour &c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["frame_ms"] = c.frame_ms;
    j["semitones"] = floats_json(c.semitones);
    j["min_semi"] = float_value(c.min_semi);
    j["max_semi"] = float_value(c.max_semi);
    return j;
}

// The canonical path of a take inside the recordings folder; refused before anything is read.
std::string checked_recording(const std::string &audio_path) {
    // A failure to find the recordings folder and a path outside it leave the same way, as a
    // CommandError that keeps the original text.
    try {
        auto root = recording_paths::recordings_root();
        return recording_paths::ensure_within(root, audio_path).string();
    } catch (const Error &e) {
        throw CommandError::message(e.message());
    }
}

// An unset path, an empty one and a missing file all answer false. The error_code overload keeps a
// path that cannot be examined from throwing.
bool file_present(const std::optional<std::string> &path) {
    std::error_code ec;
    return path && !path->empty() && fs::exists(*path, ec);
}

// The work borrows both arguments by reference. That holds because the call hands back the
// finished comparison before this function returns.
ShadowCompare run_comparison(const audio_analysis::ReferenceSource &reference,
                             const std::string &recording) {
    return ShadowCompare::from(on_blocking_pool(
        "compare task", [&] { return audio_analysis::compare_shadow(reference, recording); }));
}

} // namespace

// Taken by value so that the peak lists and contours can be moved out; the flat fields for the two
// contours and their similarity are gathered under `pitch`.
ShadowCompare ShadowCompare::from(audio_analysis::ShadowComparison c) {
    ShadowCompare out;
    out.ref_peaks = std::move(c.ref_peaks);
    out.user_peaks = std::move(c.user_peaks);
    out.pitch.reference = std::move(c.reference);
    out.pitch.user = std::move(c.user);
    out.pitch.similarity = c.similarity;
    out.timing = c.timing;
    out.ref_ms = c.ref_ms;
    out.user_ms = c.user_ms;
    return out;
}

// The ordered JSON type writes keys in the order they are assigned, so the order of these lines is
// the order of the reply.
void to_json(nlohmann::ordered_json &j, const ShadowCompare &c) {
    j = nlohmann::ordered_json::object();
    j["refPeaks"] = floats_json(c.ref_peaks);
    j["userPeaks"] = floats_json(c.user_peaks);
    nlohmann::ordered_json pitch = nlohmann::ordered_json::object();
    pitch["reference"] = contour_json(c.pitch.reference);
    pitch["user"] = contour_json(c.pitch.user);
    pitch["similarity"] = float_value(c.pitch.similarity);
    j["pitch"] = std::move(pitch);
    j["timing"] = float_value(c.timing);
    j["refMs"] = c.ref_ms;
    j["userMs"] = c.user_ms;
}

ShadowCompare subtitle_shadow_compare(AppState &state, std::int64_t subtitle_id,
                                      const std::string &audio_path) {
    // Resolved before the database is asked, so a path outside the folder fails the same way
    // whether or not the cue exists.
    const std::string recording = checked_recording(audio_path);
    auto cue = record_step([&] { return db::get_subtitle(state.db, subtitle_id); });
    auto video = db::get_video_path(state.db, cue.video_id);
    if (!file_present(video))
        throw CommandError::message("source video unavailable");
    // Seconds become whole milliseconds by dropping the fraction: a cue starting at 2.0007 s
    // starts at 2000 ms.
    audio_analysis::MediaSpan span{*video, static_cast<std::int64_t>(cue.start_time * 1000.0),
                                   static_cast<std::int64_t>(cue.end_time * 1000.0)};
    return run_comparison(span, recording);
}

ShadowCompare sentence_srs_shadow_compare(AppState &state, const std::string &card_id,
                                          const std::string &audio_path) {
    const std::string recording = checked_recording(audio_path);
    auto card = record_step([&] { return db::sentence_get_card(state.db, card_id); });
    audio_analysis::ReferenceSource reference;
    // A card may name a clip whose file has since gone; it then falls through to the video as if
    // it had no clip.
    if (file_present(card.clip_audio_path)) {
        reference = audio_analysis::ReferenceFile{*card.clip_audio_path};
    } else {
        std::optional<std::string> video;
        // Without a video id `video` stays unset, so the check below gives one answer for a card
        // with no video and for a video whose file is missing.
        if (card.video_id)
            video = db::get_video_path(state.db, *card.video_id);
        if (!file_present(video))
            throw CommandError::message("source media unavailable");
        // The end is measured from the clamped start: -500 to 100 becomes 0 to 200, and 5000 to
        // 5100 becomes 5000 to 5200.
        const std::int64_t start = std::max<std::int64_t>(card.start_ms, 0);
        reference = audio_analysis::MediaSpan{*video, start, std::max(card.end_ms, start + 200)};
    }
    return run_comparison(reference, recording);
}

} // namespace lumora::commands::prosody
