/*
 * Passes subtitle-track commands to the database layer and picks what the caller gets back.
 * Database work runs inside a record_step closure, so a command made of several calls goes through
 * as one step. Commands that reorder, rename, delete or choose a track answer with the video's
 * track list read again after the change, so the caller need not patch its own copy. Cues coming
 * in have their highlights checked before anything is written. The text helpers at the top touch
 * no state.
 */
#include "commands/subtitles/track_cmds.hpp"

#include <cctype>

#include <fmt/format.h>

#include "commands/subtitles/subtitles.hpp"
#include "subtitles/highlights.hpp"

namespace lumora::commands::tracks {

std::string media_stem(std::string_view path) { return db::tracks::media_stem(path); }

// Filters byte by byte: "pt_BR" becomes "ptBR", while a name written wholly in Chinese loses every
// byte and falls back to "translation".
std::string sanitize_lang(std::string_view lang) {
    std::string out;
    for (char c : lang) {
        // The limit counts kept characters, so dropped bytes do not use it up.
        if (out.size() == 16)
            break;
        // std::isalnum is undefined for negative values, which a plain char may hold, hence the
        // cast. The 0x80 bound keeps a locale from letting higher bytes through.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x80 && std::isalnum(u)) || c == '-')
            out += c;
    }
    return out.empty() ? std::string("translation") : out;
}

// The parts go in as given, so any filtering of lang must happen before the call. "talk", "en" and
// 1700000000000 give "talk.en.1700000000000.json".
std::string stash_file_name(std::string_view stem, std::string_view lang, std::int64_t unix_ms) {
    return fmt::format("{}.{}.{}.json", stem, lang, unix_ms);
}

void validate_cue_highlights(const std::vector<TrackCue> &cues) {
    for (const auto &c : cues)
        if (c.highlights)
            highlights::validate_highlights_json(c.highlights->dump());
}

namespace {

// Checks first, so a rejected highlight throws before any text is built.
std::string checked_cues_text(const std::vector<TrackCue> &cues) {
    validate_cue_highlights(cues);
    return db::tracks::cues_to_json_text(cues);
}

} // namespace

std::vector<db::models::SubtitleTrack> list_subtitle_tracks(AppState &state,
                                                            std::int64_t video_id) {
    return record_step([&] { return db::list_subtitle_tracks(state.db, video_id); });
}

db::models::SubtitleTrack add_subtitle_track(AppState &state, std::int64_t video_id,
                                             const std::optional<std::string> &name,
                                             const std::string &source,
                                             const std::optional<std::string> &lang,
                                             const std::vector<TrackCue> &cues, bool as_second) {
    return record_step([&] {
        // The cues are stripped before the check, so what is checked is exactly what gets stored.
        const std::string text = checked_cues_text(db::tracks::without_kept_keys(cues));
        return db::add_subtitle_track(state.db, video_id, name, source, lang, text, as_second);
    });
}

db::models::SubtitleTrack update_subtitle_track_cues(AppState &state, std::int64_t track_id,
                                                     const std::vector<TrackCue> &cues) {
    return record_step([&] {
        // Must come before the update, so that a bad highlight leaves the stored cues as they
        // were.
        validate_cue_highlights(cues);
        db::update_subtitle_track_cues(state.db, track_id, cues);
        // Read back, so the answer shows the track as stored rather than as sent.
        return db::get_subtitle_track(state.db, track_id);
    });
}

std::vector<db::models::SubtitleTrack> delete_subtitle_track(AppState &state,
                                                             std::int64_t track_id) {
    return record_step([&] {
        // Read before the delete: the caller gives just the track id, and the row that names its
        // video is gone afterwards.
        const auto track = db::get_subtitle_track(state.db, track_id);
        db::delete_subtitle_track(state.db, track_id);
        return db::list_subtitle_tracks(state.db, track.video_id);
    });
}

std::vector<db::models::SubtitleTrack> rename_subtitle_track(AppState &state, std::int64_t track_id,
                                                             const std::string &name) {
    return record_step([&] {
        // The lookup supplies the video id needed for the list in the answer.
        const auto track = db::get_subtitle_track(state.db, track_id);
        db::rename_subtitle_track(state.db, track_id, name);
        return db::list_subtitle_tracks(state.db, track.video_id);
    });
}

std::vector<db::models::SubtitleTrack> move_subtitle_track(AppState &state, std::int64_t track_id,
                                                           bool up) {
    return record_step([&] {
        const auto track = db::get_subtitle_track(state.db, track_id);
        db::move_subtitle_track(state.db, track_id, up);
        return db::list_subtitle_tracks(state.db, track.video_id);
    });
}

nlohmann::json get_main_track_name(AppState &state, std::int64_t video_id) {
    auto name = record_step([&] { return db::main_track_name(state.db, video_id); });
    // Both branches are wrapped in json because the conditional needs one common type; a missing
    // name becomes null.
    return name ? nlohmann::json(*name) : nlohmann::json(nullptr);
}

std::vector<db::models::SubtitleTrack> set_second_subtitle_track(AppState &state,
                                                                 std::int64_t track_id) {
    return record_step([&] {
        const auto track = db::get_subtitle_track(state.db, track_id);
        db::set_second_subtitle_track(state.db, track_id);
        return db::list_subtitle_tracks(state.db, track.video_id);
    });
}

std::vector<db::models::SubtitleTrack> clear_second_subtitle_track(AppState &state,
                                                                   std::int64_t video_id) {
    // The video id comes from the caller here, so no track lookup is needed.
    return record_step([&] {
        db::clear_second_subtitle_track(state.db, video_id);
        return db::list_subtitle_tracks(state.db, video_id);
    });
}

db::tracks::PromoteOutcome promote_track_to_main(AppState &state, std::int64_t track_id) {
    return record_step([&] { return db::promote_track_to_main(state.db, track_id); });
}

} // namespace lumora::commands::tracks
