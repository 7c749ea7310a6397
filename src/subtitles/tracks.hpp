#pragma once
// Alternative subtitle tracks of a video (table "subtitle_tracks"): named, ordered cue lists kept
// as one JSON text each, the second-track pointer, the main-track identity, and the promotion of
// a track to the main cues with the archive of the former main cues.
//
// Each operation takes one pooled connection; the ones with several statements (add, move,
// delete, promote) run in one transaction and leave nothing behind on failure.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/records.hpp"

namespace lumora::db {

namespace tracks {

// The source label of former main cues whose own label was not recorded.
inline constexpr const char *kMainSource = "main";

// The two uses of a cue object: inside a track, as the track commands store it and the promotion
// reads it, and in an import of a video's whole set of cues. They read one field each that the
// other ignores, and name their own record when the value is not an object.
enum class CueUse { Track, Import };

template <CueUse Use> struct Cue {
    double start = 0;
    double end = 0;
    std::string text;
    std::optional<std::string> note;
    std::optional<std::string> marker_color;
    std::optional<std::string> speaker_name;
    std::optional<std::int64_t> speaker_hue;
    std::optional<std::string> speaker_role;
    std::optional<nlohmann::json> highlights; // read for a track
    std::optional<std::string> text_secondary;
    // What a track keeps of the main cue it holds (read for a track, leniently: a value of
    // another kind reads as none): its row id, its edit flag and a speaker typed as text, so that
    // promoting the track gives the cue back as it was.
    std::optional<std::int64_t> id;
    std::optional<bool> is_edited;
    std::optional<std::string> speaker;
};
using TrackCue = Cue<CueUse::Track>;
using ImportCue = Cue<CueUse::Import>;
using PromoteCue = TrackCue;

// A cue from a JSON object: "start", "end" and "text" required, the rest optional (null is
// absent), unknown keys ignored, types strict, times as cue_times requires, highlights nested no
// deeper than json_strict allows. Throws lumora::Error ("missing field `text`", "invalid type:
// ..., expected struct TrackCue" or "... struct ImportCue", "invalid cue times ...", ...).
template <CueUse Use> Cue<Use> cue_from_json(const nlohmann::json &v);
// The compact JSON of a cue list, keys in declaration order, absent fields left out.
std::string cues_to_json_text(const std::vector<TrackCue> &cues);
// The cues without what a track keeps of a main cue (secondary text, id, edit flag, typed
// speaker): a track made from the interface's cues holds none of these.
std::vector<TrackCue> without_kept_keys(std::vector<TrackCue> cues);

struct PromoteOutcome {
    std::vector<models::Subtitle> subtitles;
    std::vector<models::SubtitleTrack> tracks;
    std::optional<std::int64_t> second_track_id;
};
void to_json(models::Json &j, const PromoteOutcome &v);
inline void to_json(nlohmann::json &j, const PromoteOutcome &v) {
    models::Json o;
    to_json(o, v);
    j = nlohmann::json(o);
}

// The file stem of a media path (invalid UTF-8 replaced); "media" when it has none.
std::string media_stem(std::string_view path);
// "{stem}.{lang}" or the stem, then " (original, {date})" for the source "main", else " ({date})".
std::string track_display_name(std::string_view stem, const std::optional<std::string> &lang,
                               std::string_view source, std::string_view date);
// The wanted name, or the first "{name} ({n})" (n = 2, 3, ...) no track of the video has.
std::string dedup_track_name(Connection &conn, std::int64_t video_id, std::string_view name);
// Today's local date as "%Y-%m-%d".
std::string today_local();

// One of the video's cues as a replacement of all of them finds it.
struct FormerCue {
    std::int64_t id = 0;
    // Lost unless kept: it holds the learner's work (subtitles::kHoldsLearnersWork) or a second
    // line.
    bool holds_work = false;
    std::string note;
    std::string marker_color;
    std::string highlights;
    std::optional<std::string> text_secondary;
    std::optional<std::string> entity_id;
    std::optional<std::string> speaker;
};
// Whether giving the former cue the values of incoming cue `i` would overwrite the learner's.
using Overwrites = std::function<bool(const FormerCue &former, std::size_t i)>;

// What a replacement of all of a video's cues keeps, worked out before anything is deleted.
struct KeptWork {
    // For each incoming cue, the former cue it repeats exactly (the same text, and the same start
    // and end to the millisecond), if any: that row stays, under its id and with everything on
    // it, in place of the new cue, so every card, take and dictation made from it still finds it.
    // Each former cue stands in for one incoming cue at most.
    std::vector<std::optional<std::int64_t>> rows;
    // The ids of those rows, which the replacement must not delete.
    std::vector<std::int64_t> spared;
    // The track the whole former main was kept as, when anything would be lost otherwise.
    std::optional<std::int64_t> track_id;
};
// On the caller's connection, inside the caller's transaction. When a former cue that holds work
// has no exact successor among `incoming`, or `overwrites` says a successor's values would replace
// the learner's, every former cue (the spared ones too) is kept as a new last track, as a
// promotion keeps the former main cues: promoting it gives back exactly the former main, and
// promoting the archive that makes gives back the replacement. So re-opening with the file the
// cues came from, after practising on them, adds no track, and no cycle of undo adds one.
KeptWork keep_learners_work_on(Connection &conn, std::int64_t video_id,
                               const std::vector<subtitles::PlainCue> &incoming,
                               const Overwrites &overwrites = {});
// Keeps every main cue of the video as a new last track (named by the recorded main-track
// identity, or the default name of the source "main"), on the caller's connection. Answers the
// track's id, none when the video has no cue.
std::optional<std::int64_t> archive_main_cues_on(Connection &conn, std::int64_t video_id);

} // namespace tracks

std::vector<models::SubtitleTrack> list_subtitle_tracks(const Database &db, std::int64_t video_id);
// An unknown id is "Query returned no rows".
models::SubtitleTrack get_subtitle_track(const Database &db, std::int64_t track_id);
// Appends a track at the end of the video's list. Without a name it gets the default name (the
// video's file stem, language and today's date); the name is made unique among the video's
// tracks. `as_second` points the video's second track at it.
models::SubtitleTrack add_subtitle_track(const Database &db, std::int64_t video_id,
                                         const std::optional<std::string> &name,
                                         std::string_view source,
                                         const std::optional<std::string> &lang,
                                         std::string_view cues_json, bool as_second);
// "subtitle track {} no longer exists" when no row changed.
void set_subtitle_track_cues(const Database &db, std::int64_t track_id, std::string_view cues_json);
// Writes the interface's cues into a track, in one transaction, keeping what the track keeps of
// each main cue: a cue sent with an id the track gave keeps it (and the edit flag, typed speaker
// and secondary text it was sent with, else the track's); one sent without is matched to the
// track's cue of the same text and times (to the millisecond) and takes what that cue kept, or is
// a new cue. Ids the track did not give are dropped. "subtitle track {} no longer exists" when
// the track is gone.
void update_subtitle_track_cues(const Database &db, std::int64_t track_id,
                                std::vector<tracks::TrackCue> cues);
// Stores the trimmed name; a blank one is "a track name cannot be blank".
void rename_subtitle_track(const Database &db, std::int64_t track_id, std::string_view name);
// Swaps the track with its neighbour; the first (or last) track stays where it is.
void move_subtitle_track(const Database &db, std::int64_t track_id, bool up);
// Deletes the track and moves the later ones up by one.
void delete_subtitle_track(const Database &db, std::int64_t track_id);
void set_second_subtitle_track(const Database &db, std::int64_t track_id);
void clear_second_subtitle_track(const Database &db, std::int64_t video_id);
std::optional<std::string> main_track_name(const Database &db, std::int64_t video_id);
std::optional<std::int64_t> second_track_id(const Database &db, std::int64_t video_id);

// Makes the track the video's main cues in one transaction: the former main cues (when any)
// become a new last track, the track leaves the list and the main-track identity becomes its
// name, language and source. The archived cues keep their row ids, edit flags, typed speakers
// and secondary texts (extra "id", "is_edited", "speaker" and "text_secondary" in the track's
// cues_json); a cue coming back from such a track takes its kept id again while that id is free,
// so the cards, takes and dictations made from it point at it again, and an edited cue stays
// protected from the next transcription.
tracks::PromoteOutcome promote_track_to_main(const Database &db, std::int64_t track_id);

// Replaces the video's cues with plain cues as replace_subtitles does, in one transaction, keeping
// the learner's work as tracks::keep_learners_work_on does: the cues that the file repeats stay in
// place; when work would be lost the whole former main is kept as a new last track, so that
// promoting it brings it back. Answers that track's id, none when nothing needed keeping.
std::optional<std::int64_t>
replace_subtitles_keeping_work(const Database &db, std::int64_t video_id,
                               const std::vector<subtitles::PlainCue> &cues);

} // namespace lumora::db
