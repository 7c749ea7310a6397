/*
 * Keeps a video's additional subtitle tracks as rows of JSON cue text, ordered by position, beside
 * the main cues, which are rows of their own table. Promoting a track swaps the two: the main cues
 * are archived into a new track, then the track's cues become the main rows and the track is
 * deleted. Archived cues carry their row ids and learner data, so a later promotion can restore
 * them. Functions ending in _on work on a connection the caller has locked, and the public
 * operations lock the database themselves. Replacing or editing cues matches old and new ones by
 * id, or by rounded times and text.
 */
#include "subtitles/tracks.hpp"

#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/json_decode.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/cue_times.hpp"
#include "subtitles/speakers.hpp"

namespace lumora::db {

namespace {

// The order of these columns is the order read_track reads by index, so the two must change
// together. The last one compares with the video's second_track_id and tests for NULL first, so
// that a video without a second track gives 0 and not NULL. The text ends before WHERE, and
// callers append their own condition.
constexpr const char *kTrackColumns =
    "SELECT t.id, t.video_id, t.name, t.source, t.lang, t.cues_json, t.position, t.created_at, "
    "(v.second_track_id IS NOT NULL AND v.second_track_id = t.id) "
    "FROM subtitle_tracks t JOIN videos v ON v.id = t.video_id ";

// Expects a statement made from kTrackColumns that stands on a row; the indexes 0 to 8 follow that
// list.
models::SubtitleTrack read_track(const Statement &st) {
    models::SubtitleTrack t;
    t.id = st.get_int(0);
    t.video_id = st.get_int(1);
    t.name = st.get_text(2);
    t.source = st.get_text(3);
    t.lang = st.get_optional_text(4);
    t.cues_json = st.get_text(5);
    t.position = st.get_int(6);
    t.created_at = st.get_int(7);
    t.is_second = st.get_int(8) != 0;
    return t;
}

// Needs the lock to be held by the caller. A video without tracks, or one that does not exist,
// gives an empty list and no error.
std::vector<models::SubtitleTrack> list_tracks_on(Connection &conn, std::int64_t video_id) {
    auto st =
        conn.prepare(std::string(kTrackColumns) + "WHERE t.video_id = ?1 ORDER BY t.position");
    st.bind_all(video_id);
    std::vector<models::SubtitleTrack> out;
    while (st.step())
        out.push_back(read_track(st));
    return out;
}

std::string no_longer_exists(std::int64_t track_id) {
    return fmt::format("subtitle track {} no longer exists", track_id);
}

// An absent key gives none. A value that is there but does not decode is an error, rethrown as
// Error so that callers deal with a single type.
template <typename T> std::optional<T> optional_field(const nlohmann::json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end())
        return std::nullopt;
    try {
        return commands::Decode<std::optional<T>>::from(*it);
    } catch (const commands::DecodeError &e) {
        throw Error(e.what());
    }
}

// As optional_field, but an absent key is an error that names the field.
template <typename T> T required_field(const nlohmann::json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end())
        throw Error(fmt::format("missing field `{}`", key));
    try {
        return commands::Decode<T>::from(*it);
    } catch (const commands::DecodeError &e) {
        throw Error(e.what());
    }
}

// Positions start at 1: with no tracks MAX is NULL, COALESCE makes it 0 and the result is 1, while
// tracks at 1, 2 and 3 give 4. The caller must insert under the same lock, or two tracks could get
// the same position.
std::int64_t next_position(Connection &conn, std::int64_t video_id) {
    return conn.query_int(
        "SELECT COALESCE(MAX(position), 0) + 1 FROM subtitle_tracks WHERE video_id = ?1", video_id);
}

// The default name of a new track of the video: file stem, language, source and today's date.
std::string default_track_name(Connection &conn, std::int64_t video_id,
                               const std::optional<std::string> &lang, std::string_view source) {
    // Two levels of optional: the outer one is empty when there is no such video, the inner one
    // when its path is NULL. A NULL path becomes an empty string, for which media_stem gives
    // "media".
    auto path = conn.query_optional_text("SELECT path FROM videos WHERE id = ?1", video_id);
    if (!path)
        throw no_rows_error();
    return tracks::track_display_name(tracks::media_stem(path->value_or("")), lang, source,
                                      tracks::today_local());
}

// Deletes the track and closes the gap it leaves in its video's positions.
void delete_track_on(Connection &conn, std::int64_t track_id) {
    // Video and position are read first because the row that holds them is about to go. Deleting
    // position 2 of 1, 2, 3, 4 moves 3 and 4 down to 2 and 3. Both writes belong in one
    // transaction of the caller, otherwise a failure between them leaves a gap, and
    // move_subtitle_track finds no neighbour across a gap.
    auto st = conn.prepare("SELECT video_id, position FROM subtitle_tracks WHERE id = ?1");
    st.bind_all(track_id);
    if (!st.step())
        throw no_rows_error();
    const std::int64_t video_id = st.get_int(0), position = st.get_int(1);
    conn.execute("DELETE FROM subtitle_tracks WHERE id = ?1", track_id);
    conn.execute("UPDATE subtitle_tracks SET position = position - 1 "
                 "WHERE video_id = ?1 AND position > ?2",
                 video_id, position);
}

// Gives none both for a video that does not exist and for one that has no second track.
std::optional<std::int64_t> second_track_on(Connection &conn, std::int64_t video_id) {
    auto st = conn.prepare("SELECT second_track_id FROM videos WHERE id = ?1");
    st.bind_all(video_id);
    if (!st.step())
        return std::nullopt;
    return st.get_optional_int(0);
}

// One former main cue as the archive keeps it; keys come out in alphabetical order. The cue's
// row id goes with it, so that promoting the archive can give the cue its id back and the cards,
// takes and dictations made from it find it again; so do its edit flag (a corrected cue must stay
// protected from the next transcription), a speaker typed as text that names no entity and its
// second line.
nlohmann::json archived_cue(const Statement &st) {
    // The column indexes used here are those of the SELECT in archive_main_cues_on. Fields at
    // their default value are left out, and promote_track_to_main fills the same defaults in
    // again.
    nlohmann::json o = nlohmann::json::object();
    o["id"] = st.get_int(10);
    if (st.get_int(11) != 0)
        o["is_edited"] = true;
    o["start"] = st.get_double(0);
    o["end"] = st.get_double(1);
    o["text"] = st.get_text(2);
    std::string note = st.get_text(3);
    if (!note.empty())
        o["note"] = std::move(note);
    std::string marker = st.get_text(4);
    if (marker != "none")
        o["marker_color"] = std::move(marker);
    // Unreadable highlights (malformed, or nested too deep to copy safely) are left out.
    nlohmann::json highlights;
    // A failed parse leaves the value null, so the array test below drops it and the rest of the
    // cue is still archived.
    try {
        highlights = json_strict::parse_bounded(st.get_text(5));
    } catch (const std::exception &) {
    }
    if (highlights.is_array() && !highlights.empty())
        o["highlights"] = std::move(highlights);
    // The test is on the entity's own id from the LEFT JOIN, so a cue whose entity row is gone
    // counts as having none and falls back to its typed speaker.
    if (!st.is_null(6)) { // the cue has an entity
        o["speaker_name"] = st.get_text(7);
        o["speaker_hue"] = st.get_optional_int(8).value_or(speakers::kDefaultHue);
        o["speaker_role"] = st.get_optional_text(9).value_or(speakers::kDefaultRole);
    } else if (auto typed = st.get_optional_text(12)) {
        o["speaker"] = std::move(*typed);
    }
    if (auto secondary = st.get_optional_text(13))
        o["text_secondary"] = std::move(*secondary);
    return o;
}

// The edit flag, typed speaker and second line an archived cue kept (see archived_cue); anything
// else in their place reads as none.
std::optional<bool> kept_edit_flag(const nlohmann::json &cue) {
    auto it = cue.find("is_edited");
    if (it == cue.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

// A value of another type reads as none instead of failing, unlike optional_field: a track with a
// foreign "text_secondary" or "speaker" can still be read.
std::optional<std::string> kept_text(const nlohmann::json &cue, const char *key) {
    auto it = cue.find(key);
    if (it == cue.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The row id an archived cue kept: a positive integer, none for anything else (tracks archived
// before ids were kept, or an "id" of some other meaning).
std::optional<std::int64_t> kept_cue_id(const nlohmann::json &cue) {
    auto it = cue.find("id");
    if (it == cue.end())
        return std::nullopt;
    // The JSON library stores parsed non-negative integers as unsigned, so these must be tested
    // against the signed 64-bit maximum before the cast; a larger one would turn negative. The
    // signed branch serves values built in code. Zero, negative numbers and fractions such as 5.0
    // give none.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(v);
    } else if (it->is_number_integer() && it->get<std::int64_t>() > 0) {
        return it->get<std::int64_t>();
    }
    return std::nullopt;
}

} // namespace

// Copies the main cues into a new track and returns its id, or none when the video has no main
// cues. The main rows are left in place: removing them is the caller's work, in the same
// transaction and after this call.
std::optional<std::int64_t> tracks::archive_main_cues_on(Connection &conn, std::int64_t video_id) {
    nlohmann::json archive = nlohmann::json::array();
    {
        // The inner block ends the statement before anything is written. Ordering by start time
        // and then id gives cues with equal starts a fixed order in the archive.
        auto st = conn.prepare(
            "SELECT s.start_time, s.end_time, s.text, s.note, s.marker_color, s.highlights, "
            "me.id, me.name, me.hue, me.role, s.id, s.is_edited, s.speaker, s.text_secondary "
            "FROM subtitles s LEFT JOIN media_entities me ON me.id = s.entity_id "
            "WHERE s.video_id = ?1 ORDER BY s.start_time, s.id");
        st.bind_all(video_id);
        while (st.step())
            archive.push_back(archived_cue(st));
    }
    // Leaving here means that no empty track is created, and callers can take an empty result to
    // mean that nothing was there to keep.
    if (archive.empty())
        return std::nullopt;
    std::optional<std::string> main_name, main_lang, main_source;
    {
        auto st = conn.prepare("SELECT main_track_name, main_track_lang, main_track_source "
                               "FROM videos WHERE id = ?1");
        st.bind_all(video_id);
        if (!st.step())
            throw no_rows_error();
        main_name = st.get_optional_text(0);
        main_lang = st.get_optional_text(1);
        main_source = st.get_optional_text(2);
    }
    std::string archive_text;
    // Writing JSON out throws on text that is not valid UTF-8. The error leaves before the INSERT,
    // so no half-made archive is stored.
    try {
        archive_text = archive.dump();
    } catch (const std::exception &e) {
        throw Error(fmt::format("archive serialize: {}", e.what()));
    }
    const std::string archive_source = main_source.value_or(tracks::kMainSource);
    std::string archive_name;
    if (main_name) {
        archive_name = *main_name; // the recorded name is kept as it is
    } else {
        // Only a name made up here is numbered against the existing tracks.
        archive_name = tracks::dedup_track_name(
            conn, video_id, default_track_name(conn, video_id, main_lang, archive_source));
    }
    conn.execute("INSERT INTO subtitle_tracks (video_id, name, source, lang, cues_json, "
                 "position, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                 video_id, archive_name, archive_source, main_lang, archive_text,
                 next_position(conn, video_id), chrono_now_ms());
    return conn.last_insert_rowid();
}

// ---- helpers -----------------------------------------------------------------------------

template <tracks::CueUse Use> tracks::Cue<Use> tracks::cue_from_json(const nlohmann::json &v) {
    // One body reads both kinds of cue. Fields common to both are strict: a wrong type is an
    // error. They differ in highlights, which only a track cue has, and in the kept keys, which
    // are read leniently for a track.
    constexpr bool kTrack = Use == CueUse::Track;
    if (!v.is_object())
        throw Error("invalid type: " + commands::describe_json(v) + ", expected " +
                    (kTrack ? "struct TrackCue" : "struct ImportCue"));
    Cue<Use> c;
    c.start = required_field<double>(v, "start");
    c.end = required_field<double>(v, "end");
    c.text = required_field<std::string>(v, "text");
    c.note = optional_field<std::string>(v, "note");
    c.marker_color = optional_field<std::string>(v, "marker_color");
    c.speaker_name = optional_field<std::string>(v, "speaker_name");
    c.speaker_hue = optional_field<std::int64_t>(v, "speaker_hue");
    c.speaker_role = optional_field<std::string>(v, "speaker_role");
    if constexpr (kTrack) {
        auto h = v.find("highlights");
        // A null is the same as an absent key, so highlights stay unset and are not written out as
        // null later.
        if (h != v.end() && !h->is_null()) {
            // Copying and writing out the value recurse: hold it to the readers' cap first.
            try {
                json_strict::check_depth(*h);
            } catch (const json_strict::TooDeep &e) {
                throw Error(fmt::format("`highlights`: {}", e.what()));
            }
            c.highlights = *h;
        }
        // These four go through the lenient readers, so an unusable value costs only that value
        // and not the whole cue.
        c.text_secondary = kept_text(v, "text_secondary");
        c.id = kept_cue_id(v);
        c.is_edited = kept_edit_flag(v);
        c.speaker = kept_text(v, "speaker");
    } else {
        c.text_secondary = optional_field<std::string>(v, "text_secondary");
    }
    // Both kinds pass through the same time check before a cue is handed out, so callers need no
    // check of their own.
    cue_times::check(c.start, c.end);
    return c;
}
// The template's body stands in this source file, so other files can link only against the kinds
// instantiated here. A new CueUse needs a line of its own.
template tracks::TrackCue tracks::cue_from_json<tracks::CueUse::Track>(const nlohmann::json &);
template tracks::ImportCue tracks::cue_from_json<tracks::CueUse::Import>(const nlohmann::json &);

// Fields that are not set are omitted and never written as null, so the text reads back through
// cue_from_json to the same set of fields. No cues give "[]".
std::string tracks::cues_to_json_text(const std::vector<TrackCue> &cues) {
    models::Json list = models::Json::array();
    for (const auto &c : cues) {
        models::Json o;
        o["start"] = c.start;
        o["end"] = c.end;
        o["text"] = c.text;
        if (c.note)
            o["note"] = *c.note;
        if (c.marker_color)
            o["marker_color"] = *c.marker_color;
        if (c.speaker_name)
            o["speaker_name"] = *c.speaker_name;
        if (c.speaker_hue)
            o["speaker_hue"] = *c.speaker_hue;
        if (c.speaker_role)
            o["speaker_role"] = *c.speaker_role;
        if (c.highlights)
            o["highlights"] = models::Json(*c.highlights);
        if (c.text_secondary)
            o["text_secondary"] = *c.text_secondary;
        if (c.id)
            o["id"] = *c.id;
        if (c.is_edited)
            o["is_edited"] = *c.is_edited;
        if (c.speaker)
            o["speaker"] = *c.speaker;
        list.push_back(std::move(o));
    }
    return list.dump();
}

// Takes the list by value and clears the four fields that only the database side fills in or
// restores: second line, row id, edit flag and typed speaker. The fields a caller edits stay.
std::vector<tracks::TrackCue> tracks::without_kept_keys(std::vector<TrackCue> cues) {
    for (auto &c : cues) {
        c.text_secondary.reset();
        c.id.reset();
        c.is_edited.reset();
        c.speaker.reset();
    }
    return cues;
}

// The JSON library finds this function by argument lookup, so the signature must stay as it is. A
// missing second track is written as null, so the key is present in either case.
void tracks::to_json(models::Json &j, const PromoteOutcome &v) {
    j = models::Json::object();
    j["subtitles"] = v.subtitles;
    j["tracks"] = v.tracks;
    j["second_track_id"] =
        v.second_track_id ? models::Json(*v.second_track_id) : models::Json(nullptr);
}

// Only the last extension is removed: "/a/film.en.mp4" gives "film.en". File names may hold bytes
// that are not UTF-8, hence the lossy conversion before the stem becomes part of a track name.
std::string tracks::media_stem(std::string_view path) {
    std::string stem = std::filesystem::path(std::string(path)).stem().string();
    if (stem.empty())
        return "media";
    return utf8::lossy(stem);
}

// With stem "film", language "en" and a date D this gives "film.en (D)", or "film.en (original,
// D)" when the source is kMainSource. Without a language the stem stands alone.
std::string tracks::track_display_name(std::string_view stem,
                                       const std::optional<std::string> &lang,
                                       std::string_view source, std::string_view date) {
    const std::string base = lang ? fmt::format("{}.{}", stem, *lang) : std::string(stem);
    if (source == kMainSource)
        return fmt::format("{} (original, {})", base, date);
    return fmt::format("{} ({})", base, date);
}

// Tries the name itself, then "name (2)", "name (3)" and so on until no track of the video has it.
// The result is free only as long as the caller holds the lock, so the insert must follow under
// the same one.
std::string tracks::dedup_track_name(Connection &conn, std::int64_t video_id,
                                     std::string_view name) {
    auto count =
        conn.prepare("SELECT COUNT(*) FROM subtitle_tracks WHERE video_id = ?1 AND name = ?2");
    std::string candidate(name);
    for (std::uint32_t n = 1;; ++n) {
        if (n > 1)
            candidate = fmt::format("{} ({})", name, n);
        // The statement is reused for each candidate, and SQLite accepts new bindings only after a
        // reset.
        count.reset();
        count.bind_all(video_id, candidate);
        count.step();
        if (count.get_int(0) == 0)
            return candidate;
    }
}

std::string tracks::today_local() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills a struct of this call, where localtime would share a static one
    // between threads.
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

// ---- operations --------------------------------------------------------------------------

std::vector<models::SubtitleTrack> list_subtitle_tracks(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    return list_tracks_on(*conn, video_id);
}

// Throws when no track has this id, where the list function would just give nothing.
models::SubtitleTrack get_subtitle_track(const Database &db, std::int64_t track_id) {
    auto conn = db.locked_conn();
    auto st = conn->prepare(std::string(kTrackColumns) + "WHERE t.id = ?1");
    st.bind_all(track_id);
    if (!st.step())
        throw no_rows_error();
    return read_track(st);
}

// Returns the track as stored, so the caller sees the final name, which may have gained a number,
// and the position.
models::SubtitleTrack add_subtitle_track(const Database &db, std::int64_t video_id,
                                         const std::optional<std::string> &name,
                                         std::string_view source,
                                         const std::optional<std::string> &lang,
                                         std::string_view cues_json, bool as_second) {
    const std::int64_t created_at = chrono_now_ms();
    std::int64_t id = 0;
    {
        // The block releases the connection before get_subtitle_track locks it again, so this
        // thread never asks for the lock while it holds it.
        auto conn = db.locked_conn();
        Transaction tx(*conn);
        // Position, free name and insert share one lock and one transaction, so no other track can
        // take the position or name in between.
        const std::int64_t position = next_position(*conn, video_id);
        // A given name is numbered just as a default one is: a second "Notes" is stored as "Notes
        // (2)".
        const std::string base = name ? *name : default_track_name(*conn, video_id, lang, source);
        const std::string final_name = tracks::dedup_track_name(*conn, video_id, base);
        conn->execute("INSERT INTO subtitle_tracks (video_id, name, source, lang, cues_json, "
                      "position, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      video_id, final_name, source, lang, cues_json, position, created_at);
        id = conn->last_insert_rowid();
        // Inside the transaction, so a track asked for as second is never stored without being
        // chosen.
        if (as_second)
            conn->execute("UPDATE videos SET second_track_id = ?1 WHERE id = ?2", id, video_id);
        tx.commit();
    }
    return get_subtitle_track(db, id);
}

// Stores the text as it comes, without parsing it; a text that does not read shows up only when
// the track is promoted. An update that touches no row means that the track is gone.
void set_subtitle_track_cues(const Database &db, std::int64_t track_id,
                             std::string_view cues_json) {
    if (db.locked_conn()->execute("UPDATE subtitle_tracks SET cues_json = ?1 WHERE id = ?2",
                                  cues_json, track_id) == 0)
        throw Error(no_longer_exists(track_id));
}

void rename_subtitle_track(const Database &db, std::int64_t track_id, std::string_view name) {
    // The blank test is made on the trimmed name, and the trimmed name is what gets stored.
    const std::string_view trimmed = utf8::trim(name);
    if (trimmed.empty())
        throw Error("a track name cannot be blank");
    if (db.locked_conn()->execute("UPDATE subtitle_tracks SET name = ?1 WHERE id = ?2", trimmed,
                                  track_id) == 0)
        throw Error(no_longer_exists(track_id));
}

// Swaps positions with the neighbour above or below, which relies on positions having no gaps.
// Moving up the track at 3 puts it at 2 and the one at 2 at 3.
void move_subtitle_track(const Database &db, std::int64_t track_id, bool up) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    std::int64_t video_id = 0, position = 0;
    {
        auto st = conn->prepare("SELECT video_id, position FROM subtitle_tracks WHERE id = ?1");
        st.bind_all(track_id);
        if (!st.step())
            throw no_rows_error();
        video_id = st.get_int(0);
        position = st.get_int(1);
    }
    const std::int64_t target = up ? position - 1 : position + 1;
    auto st = conn->prepare("SELECT id FROM subtitle_tracks WHERE video_id = ?1 AND position = ?2 "
                            "LIMIT 1");
    st.bind_all(video_id, target);
    // The top track looks for position 0 and the bottom one for a position beyond the last;
    // neither exists, so the move does nothing and is no error.
    if (!st.step()) {
        tx.commit(); // already first or last
        return;
    }
    const std::int64_t neighbour = st.get_int(0);
    // Between the two updates both rows hold the target position, so a unique constraint on video
    // and position would refuse the first one.
    conn->execute("UPDATE subtitle_tracks SET position = ?1 WHERE id = ?2", target, track_id);
    conn->execute("UPDATE subtitle_tracks SET position = ?1 WHERE id = ?2", position, neighbour);
    tx.commit();
}

void delete_subtitle_track(const Database &db, std::int64_t track_id) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    // The transaction joins the deletion with the shift of the later positions, so readers never
    // see a gap.
    delete_track_on(*conn, track_id);
    tx.commit();
}

void set_second_subtitle_track(const Database &db, std::int64_t track_id) {
    auto conn = db.locked_conn();
    // The video is taken from the track itself, so a track cannot become the second one of another
    // video.
    const std::int64_t video_id =
        conn->query_int("SELECT video_id FROM subtitle_tracks WHERE id = ?1", track_id);
    conn->execute("UPDATE videos SET second_track_id = ?1 WHERE id = ?2", track_id, video_id);
}

void clear_second_subtitle_track(const Database &db, std::int64_t video_id) {
    db.locked_conn()->execute("UPDATE videos SET second_track_id = NULL WHERE id = ?1", video_id);
}

std::optional<std::string> main_track_name(const Database &db, std::int64_t video_id) {
    auto v = db.locked_conn()->query_optional_text(
        "SELECT main_track_name FROM videos WHERE id = ?1", video_id);
    // Turns the two levels into one: no such video and a video without a recorded name both give
    // none.
    if (!v)
        return std::nullopt;
    return *v;
}

std::optional<std::int64_t> second_track_id(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    return second_track_on(*conn, video_id);
}

// Runs in a fixed order: parse, archive the main cues, delete them, insert the track's cues,
// delete the track, record its name on the video. The track is committed as main together with all
// of this or not at all, as one transaction covers every write.
tracks::PromoteOutcome promote_track_to_main(const Database &db, std::int64_t track_id) {
    std::int64_t video_id = 0;
    {
        auto conn = db.locked_conn();
        Transaction tx(*conn);
        std::string cues_json, name, source;
        std::optional<std::string> lang;
        {
            auto st = conn->prepare("SELECT video_id, cues_json, name, lang, source FROM "
                                    "subtitle_tracks WHERE id = ?1");
            st.bind_all(track_id);
            if (!st.step())
                throw no_rows_error();
            video_id = st.get_int(0);
            cues_json = st.get_text(1);
            name = st.get_text(2);
            lang = st.get_optional_text(3);
            source = st.get_text(4);
        }
        // Every cue is parsed before the first write. One bad cue refuses the whole track, since
        // promoting the rest would lose it when the track is deleted.
        std::vector<tracks::PromoteCue> cues;
        try {
            auto parsed = json_strict::parse_bounded(cues_json);
            if (!parsed.is_array())
                throw Error("invalid type: " + commands::describe_json(parsed) +
                            ", expected a sequence");
            for (const auto &c : parsed)
                cues.push_back(tracks::cue_from_json<tracks::CueUse::Track>(c));
        } catch (const std::exception &e) {
            throw Error(fmt::format("track {}: bad cues_json: {}", track_id, e.what()));
        }
        // Without this an empty track would replace the main cues with nothing.
        if (cues.empty())
            throw Error(fmt::format("track {} has no cues; nothing to promote", track_id));

        // Asked before delete_track_on removes the row, because the answer decides below whether
        // the archive becomes the second track.
        const bool was_second =
            conn->query_int("SELECT second_track_id IS NOT NULL AND second_track_id = ?1 "
                            "FROM videos WHERE id = ?2",
                            track_id, video_id) != 0;
        // Taken while the promoted track still holds its own position.
        const std::optional<std::int64_t> archive_id =
            tracks::archive_main_cues_on(*conn, video_id);

        // Must come after the archive, which reads these rows, and before the inserts: it also
        // frees the ids of this video's own cues, so a promoted cue can take back an id that a
        // main cue held until now.
        conn->execute("DELETE FROM subtitles WHERE video_id = ?1", video_id);
        // A cue goes back under the id it kept while that id is free, so that cards made from it
        // point at it again; ids are never handed out twice (AUTOINCREMENT), so a free one can
        // only have been this cue's. A taken or missing id gives a new one (NULL). The edit flag,
        // a typed speaker and the second line come back with it.
        auto insert = conn->prepare(
            "INSERT INTO subtitles (id, video_id, start_time, end_time, text, note, marker_color, "
            "entity_id, speaker, highlights, is_edited, text_secondary) VALUES ((SELECT ?9 WHERE "
            "NOT EXISTS (SELECT 1 FROM subtitles WHERE id = ?9)), ?1, ?2, ?3, ?4, ?5, ?6, ?7, "
            "COALESCE(?7, ?10), ?8, ?11, ?12)");
        // The id test sees the rows inserted so far. If two cues of the track carry id 7, the
        // first gets it and the second gets a new one.
        for (const auto &c : cues) {
            // When there is an entity, its id is stored in the speaker column as well; the typed
            // speaker is used only without one. That is the reverse of archived_cue, which writes
            // either the entity's fields or the typed text.
            std::optional<std::string> entity;
            if (c.speaker_name)
                entity = find_or_create_entity(*conn, video_id, *c.speaker_name,
                                               c.speaker_hue.value_or(speakers::kDefaultHue),
                                               c.speaker_role.value_or(speakers::kDefaultRole));
            insert.reset();
            // The fallbacks "", "none" and "[]" stand for what archived_cue left out, so a cue
            // that is archived and promoted again gets the same values.
            insert.bind_all(video_id, c.start, c.end, c.text, c.note.value_or(""),
                            c.marker_color.value_or("none"), entity,
                            c.highlights ? c.highlights->dump() : std::string("[]"), c.id,
                            c.speaker, std::int64_t{c.is_edited.value_or(false) ? 1 : 0},
                            c.text_secondary);
            insert.run();
        }
        // The cue rows went with their tokens; the analysis starts again on the new ones.
        invalidate_lemma_tokens(*conn, video_id);

        // With tracks at 1, 2 and 3, promoting the one at 2 puts the archive at 4; this deletion
        // then moves the track at 3 to 2 and the archive to 3.
        delete_track_on(*conn, track_id);
        // If the promoted track was the second one, the former main cues take that place, so the
        // two texts change roles. With no archive there is nothing to point at.
        if (archive_id && was_second)
            conn->execute("UPDATE videos SET second_track_id = ?1 WHERE id = ?2", *archive_id,
                          video_id);
        // Recorded so that the next archive of these cues gets the track's name, language and
        // source back.
        conn->execute("UPDATE videos SET main_track_name = ?1, main_track_lang = ?2, "
                      "main_track_source = ?3 WHERE id = ?4",
                      name, lang, source, video_id);
        tx.commit();
    }
    // Read after the commit and with the lock released, since each of these calls takes it anew.
    tracks::PromoteOutcome out;
    out.subtitles = get_subtitles(db, video_id);
    out.tracks = list_subtitle_tracks(db, video_id);
    out.second_track_id = second_track_id(db, video_id);
    return out;
}

namespace {

// A cue's times to the millisecond, as subtitle files write them, with its text: what makes one
// cue the exact successor of another. None for times no file can write.
using CueKey = std::tuple<std::int64_t, std::int64_t, std::string>;
std::optional<CueKey> cue_key(double start, double end, const std::string &text) {
    // The bound keeps the conversion in range: 1e12 seconds are 1e15 milliseconds, well within 64
    // bits, whereas llround of an infinite or huge value has no defined result. Rounding makes 1.2
    // and 1.2004 the same key, 1200.
    if (!std::isfinite(start) || !std::isfinite(end) || std::fabs(start) > 1e12 ||
        std::fabs(end) > 1e12)
        return std::nullopt;
    return CueKey{std::llround(start * 1000), std::llround(end * 1000), text};
}

} // namespace

// Pairs incoming cues with existing rows of the same key. For each incoming cue, rows holds the id
// of its row or none, spared lists the ids found, and track_id names the archive when learner's
// work would be lost. No main row is changed here, so the caller must do the replacing in the same
// transaction.
tracks::KeptWork tracks::keep_learners_work_on(Connection &conn, std::int64_t video_id,
                                               const std::vector<subtitles::PlainCue> &incoming,
                                               const Overwrites &overwrites) {
    KeptWork out;
    out.rows.assign(incoming.size(), std::nullopt);
    std::vector<FormerCue> former;
    std::map<CueKey, std::deque<std::size_t>> by_key; // oldest row first
    {
        auto st =
            conn.prepare(std::string("SELECT id, start_time, end_time, text, (") +
                         subtitles::kHoldsLearnersWork + " OR " + subtitles::kHoldsSecondLine +
                         "), note, marker_color, highlights, text_secondary, entity_id, "
                         "speaker FROM subtitles WHERE video_id = ?1 ORDER BY id");
        st.bind_all(video_id);
        while (st.step()) {
            FormerCue c;
            c.id = st.get_int(0);
            c.holds_work = st.get_int(4) != 0;
            c.note = st.get_text(5);
            c.marker_color = st.get_text(6);
            c.highlights = st.get_text(7);
            c.text_secondary = st.get_optional_text(8);
            c.entity_id = st.get_optional_text(9);
            c.speaker = st.get_optional_text(10);
            // The index is taken before the push_back below, so it is the place this row is about
            // to get. A row without a key is still kept in the list: it cannot be matched, and so
            // counts as lost if it holds work.
            if (auto k = cue_key(st.get_double(1), st.get_double(2), st.get_text(3)))
                by_key[std::move(*k)].push_back(former.size());
            former.push_back(std::move(c));
        }
    }
    std::vector<char> stays(former.size(), 0);
    bool lost = false;
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        const auto k = cue_key(incoming[i].start, incoming[i].end, incoming[i].text);
        if (!k)
            continue;
        auto it = by_key.find(*k);
        if (it == by_key.end() || it->second.empty())
            continue;
        // Each row is used once, oldest first. With one row and two identical incoming cues, the
        // first cue takes the row and the second stays unmatched and is inserted as new.
        const std::size_t f = it->second.front();
        it->second.pop_front();
        stays[f] = 1;
        out.rows[i] = former[f].id;
        out.spared.push_back(former[f].id);
        // A matched row keeps its id but may still have its content replaced; the callback tells
        // whether this cue would do so. It is asked only about rows that hold work.
        if (overwrites && former[f].holds_work && overwrites(former[f], i))
            lost = true;
    }
    // Rows that no incoming cue matched are going to be removed, so one of them with work is
    // enough to need the archive.
    for (std::size_t f = 0; f < former.size() && !lost; ++f)
        lost = !stays[f] && former[f].holds_work;
    // The archive takes all main cues, not just the endangered ones, so it can be promoted as a
    // complete track.
    if (lost)
        out.track_id = archive_main_cues_on(conn, video_id);
    return out;
}

// Saves edited cues without losing the keys the track already held. Callers may send cues without
// id, edit flag, speaker or second line, and two passes find the stored cue each one came from and
// fill these in.
void update_subtitle_track_cues(const Database &db, std::int64_t track_id,
                                std::vector<tracks::TrackCue> cues) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    // The outer optional is empty when the track is gone, which is an error; a NULL text reads as
    // an empty list below.
    const auto stored =
        conn->query_optional_text("SELECT cues_json FROM subtitle_tracks WHERE id = ?1", track_id);
    if (!stored)
        throw Error(no_longer_exists(track_id));
    // The track's own cues that kept a main cue's id; a track whose text does not read keeps none.
    std::vector<tracks::TrackCue> given;
    try {
        const auto parsed = json_strict::parse_bounded(stored->value_or("[]"));
        if (parsed.is_array())
            for (const auto &v : parsed) {
                // The inner try drops a single unreadable cue and goes on, while the outer one
                // covers a text that does not parse at all.
                try {
                    auto c = tracks::cue_from_json<tracks::CueUse::Track>(v);
                    if (c.id)
                        given.push_back(std::move(c));
                } catch (const std::exception &) {
                }
            }
    } catch (const std::exception &) {
    }
    std::map<std::int64_t, std::size_t> by_id;
    std::map<CueKey, std::deque<std::size_t>> by_key;
    for (std::size_t g = 0; g < given.size(); ++g) {
        // When stored cues share an id, emplace keeps the first one under it; the others can still
        // be found by time and text.
        by_id.emplace(*given[g].id, g);
        if (auto k = cue_key(given[g].start, given[g].end, given[g].text))
            by_key[std::move(*k)].push_back(g);
    }
    // Shared by both passes, so a stored cue passes its keys on to one incoming cue at most.
    std::vector<char> claimed(given.size(), 0);
    std::vector<char> matched(cues.size(), 0);
    // First the cues sent with an id the track gave: what was not sent with it is the track's.
    for (std::size_t i = 0; i < cues.size(); ++i) {
        auto &c = cues[i];
        auto it = c.id ? by_id.find(*c.id) : by_id.end();
        // If a cue is split in two and both halves carry id 7, the first half keeps it. The second
        // finds it claimed and goes to the next pass, where its id is cleared.
        if (it == by_id.end() || claimed[it->second])
            continue;
        claimed[it->second] = matched[i] = 1;
        const auto &g = given[it->second];
        // What was sent wins, and the stored value fills only what is absent.
        if (!c.is_edited)
            c.is_edited = g.is_edited;
        if (!c.speaker)
            c.speaker = g.speaker;
        if (!c.text_secondary)
            c.text_secondary = g.text_secondary;
    }
    // Then the others: the same text and times find the track's cue; anything else is new.
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (matched[i])
            continue;
        auto &c = cues[i];
        // An id this track did not give must not be stored, because a promotion would insert the
        // cue under it and tie it to work made from another cue. The other three are cleared with
        // it and come back only from a matching stored cue.
        c.id.reset();
        c.is_edited.reset();
        c.speaker.reset();
        c.text_secondary.reset();
        const auto k = cue_key(c.start, c.end, c.text);
        auto it = k ? by_key.find(*k) : by_key.end();
        if (it == by_key.end())
            continue;
        auto &queue = it->second;
        // The queues were filled before the first pass, so cues claimed there by id may still
        // stand at the front.
        while (!queue.empty() && claimed[queue.front()])
            queue.pop_front();
        if (queue.empty())
            continue;
        const auto &g = given[queue.front()];
        claimed[queue.front()] = 1;
        queue.pop_front();
        c.id = g.id;
        c.is_edited = g.is_edited;
        c.speaker = g.speaker;
        c.text_secondary = g.text_secondary;
    }
    // The whole list is written again, so a stored cue that was not sent is gone from the track.
    conn->execute("UPDATE subtitle_tracks SET cues_json = ?1 WHERE id = ?2",
                  tracks::cues_to_json_text(cues), track_id);
    tx.commit();
}

std::optional<std::int64_t>
replace_subtitles_keeping_work(const Database &db, std::int64_t video_id,
                               const std::vector<subtitles::PlainCue> &cues) {
    // One transaction covers the archive and the replacement, so the old cues are never removed
    // without the copy that keeps their work.
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    const auto kept = tracks::keep_learners_work_on(*conn, video_id, cues);
    // Only cues without an existing row are inserted; the spared ids go along so that the matched
    // rows keep their ids and what hangs on them. If 3 of 10 cues match, 7 are new.
    std::vector<subtitles::PlainCue> fresh;
    fresh.reserve(cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i)
        if (!kept.rows[i])
            fresh.push_back(cues[i]);
    replace_subtitles_on(*conn, video_id, fresh, kept.spared);
    tx.commit();
    // The id of the archive track, or none when no work was at risk.
    return kept.track_id;
}

} // namespace lumora::db
