/*
 * Carries out the interface's subtitle commands as calls on the database in state.db, each run
 * inside record_step. Arguments are checked or reshaped first where needed: cue times, highlight
 * text, import cues and secondary texts. Commands that replace or clear texts across a video then
 * read its cues again and answer with the stored state. The table at the end ties command names to
 * these functions and to those of the track and subtitle-file code, and lists the argument names
 * each one takes.
 */
#include "commands/subtitles/subtitles.hpp"

#include "base/utf8.hpp"
#include "commands/subtitles/subtitle_files.hpp"
#include "commands/subtitles/track_cmds.hpp"
#include "commands/table.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/cue_times.hpp"
#include "subtitles/highlights.hpp"
#include "subtitles/srt.hpp"
#include "subtitles/word_rows.hpp"

namespace lumora::commands {

// The keys inside an entry are snake_case, "id" and "text_secondary", unlike the camelCase
// argument names in the command table. The braces fill SecondaryEntry by position, so the order
// here must follow the order of its fields.
subtitles::SecondaryEntry Decode<subtitles::SecondaryEntry>::from(const nlohmann::json &v) {
    if (!v.is_object())
        mismatch(v, "struct SecondaryEntry");
    return {record_field<std::int64_t>(v, "id"), record_field<std::string>(v, "text_secondary")};
}

} // namespace lumora::commands

namespace lumora::commands::subtitles {

// read_subtitle_file passes this to the picked-file reader as the step that turns raw bytes into
// text. The bytes are only a view, so their owner must outlive the call.
std::string decode_subtitle_bytes(std::string_view bytes) { return srt::decode_bytes(bytes); }

std::vector<db::models::Subtitle> get_subtitles(AppState &state, std::int64_t video_id) {
    return record_step([&] { return db::get_subtitles(state.db, video_id); });
}

// Feeds each row to the reply from the callback, so no vector of cues is built on the way, as
// get_subtitles does.
Value get_subtitles_reply(AppState &state, std::int64_t video_id) {
    return record_step([&] {
        // The count lets the reply make its room once.
        ListReply reply(static_cast<std::size_t>(db::count_subtitles(state.db, video_id)));
        db::for_each_subtitle(state.db, video_id,
                              [&](const db::models::SubtitleRow &cue) { reply.add(cue); });
        // done() is called on the moved reply, which gives it up: all rows must have been added by
        // now.
        return std::move(reply).done();
    });
}

db::models::Subtitle create_subtitle(AppState &state, std::int64_t video_id, double start_time,
                                     double end_time, const std::string &text,
                                     const std::string &entity_id) {
    // An empty id leaves the optional unset, so the insert receives "no entity" and not an entity
    // whose id is "".
    std::optional<std::string> entity;
    if (!entity_id.empty())
        entity = entity_id;
    return record_step([&] {
        // The check gives back nothing that is used here, so it can stop the command only by
        // throwing. It must therefore stand before the insert.
        cue_times::check(start_time, end_time);
        return db::insert_subtitle(state.db, video_id, start_time, end_time, text, entity);
    });
}

// Writes the cue and then reads it back in a second step, so the answer is the row as stored and
// not an echo of the arguments. If the read fails, the caller gets an error although the update
// has already run.
db::models::Subtitle update_subtitle(AppState &state, std::int64_t subtitle_id,
                                     const std::string &text, double start_time, double end_time,
                                     const std::optional<std::string> &speaker) {
    record_step([&] {
        cue_times::check(start_time, end_time);
        db::update_subtitle_content(state.db, subtitle_id, text, speaker, start_time, end_time);
    });
    return record_step([&] { return db::get_subtitle(state.db, subtitle_id); });
}

void delete_subtitle(AppState &state, std::int64_t subtitle_id) {
    record_step([&] { db::delete_subtitle_by_id(state.db, subtitle_id); });
}

// Hands the whole list to the database layer in one call instead of looping over delete_subtitle;
// an empty list is passed on too.
void delete_subtitles_batch(AppState &state, const std::vector<std::int64_t> &subtitle_ids) {
    record_step([&] { db::delete_subtitles_by_ids(state.db, subtitle_ids); });
}

// Takes a video's id, where delete_subtitle takes a cue's. Both are plain 64-bit integers, so the
// compiler will not notice if they are mixed up.
void delete_subtitles(AppState &state, std::int64_t video_id) {
    record_step([&] { db::delete_subtitles(state.db, video_id); });
}

std::vector<std::int64_t> split_subtitle(AppState &state, std::int64_t subtitle_id,
                                         double split_time,
                                         const std::optional<std::string> &left_text,
                                         const std::optional<std::string> &right_text) {
    auto [first, second] = record_step([&] {
        // The check takes a start and an end, so the single split time is given as both: 12.5
        // becomes check(12.5, 12.5). Splitting relies on equal times being accepted. The cue's own
        // bounds are not known at this point, as only its id is at hand.
        cue_times::check(split_time, split_time);
        return db::split_subtitle(state.db, subtitle_id, split_time, left_text, right_text);
    });
    // The pair becomes a two-element list, and the caller tells the two ids apart by position
    // alone.
    return {first, second};
}

std::int64_t merge_subtitles(AppState &state, const std::vector<std::int64_t> &subtitle_ids) {
    return record_step([&] { return db::merge_subtitles(state.db, subtitle_ids); });
}

db::models::Subtitle duplicate_subtitle(AppState &state, std::int64_t subtitle_id,
                                        std::int64_t gap_ms) {
    return record_step([&] { return db::duplicate_subtitle(state.db, subtitle_id, gap_ms); });
}

// An empty note is passed on as an empty string; it is not turned into "no value" as
// create_subtitle does with an empty entity id.
void update_subtitle_note(AppState &state, std::int64_t subtitle_id, const std::string &note) {
    record_step([&] { db::update_note(state.db, subtitle_id, note); });
}

void update_subtitle_marker(AppState &state, std::int64_t subtitle_id, const std::string &color) {
    record_step([&] { db::update_marker(state.db, subtitle_id, color); });
}

void update_subtitle_highlights(AppState &state, std::int64_t subtitle_id,
                                const std::string &highlights) {
    record_step([&] {
        // Runs before the write, so text that fails validation throws and leaves the stored
        // highlights as they were.
        highlights::validate_highlights_json(highlights);
        db::update_highlights(state.db, subtitle_id, highlights);
    });
}

std::int64_t count_vocab_cards_for_subtitles(AppState &state,
                                             const std::vector<std::int64_t> &subtitle_ids) {
    return record_step([&] { return db::count_vocab_cards_for_subtitles(state.db, subtitle_ids); });
}

namespace {

// Shared first half of both import functions: it copies all cues into rows, then hands them over
// in a single database call. An empty cue list is not cut short, so the call still runs, with no
// rows.
void store_import(AppState &state, std::int64_t video_id, const std::vector<ImportCue> &cues,
                  const std::optional<std::string> &source_title) {
    std::vector<db::subtitles::LabelledImport> rows;
    rows.reserve(cues.size());
    for (const auto &c : cues) {
        db::subtitles::LabelledImport row{}; // {}: GCC 12 warns falsely of unset optionals
        row.cue.text = c.text;
        row.cue.start = c.start;
        row.cue.end = c.end;
        row.cue.note = c.note;
        row.cue.marker_color = c.marker_color;
        row.cue.text_secondary = c.text_secondary;
        // A speaker name that is missing or only white space gives the row no label, and its hue
        // and role are dropped with it: the name "  " with hue 120 leaves row.speaker unset.
        // Trimming serves only this test. The label takes the name as it came, so " Ana " keeps
        // its spaces.
        if (c.speaker_name && !utf8::trim(*c.speaker_name).empty()) {
            db::subtitles::SpeakerLabel label;
            label.name = *c.speaker_name;
            // Without a hue or a role the label keeps the default its own type gives that field.
            if (c.speaker_hue)
                label.hue = *c.speaker_hue;
            if (c.speaker_role)
                label.role = *c.speaker_role;
            // The label is not used again after this, so moving it spares a copy of its strings.
            row.speaker = std::move(label);
        }
        rows.push_back(std::move(row));
    }
    // rows is moved into the import and must not be used afterwards.
    record_step([&] { db::import_subtitles(state.db, video_id, std::move(rows), source_title); });
}

} // namespace

// store_import returns nothing, so the read that follows is how the caller learns what was stored.
// This variant gives typed records, and import_subtitles_reply gives the finished JSON reply.
std::vector<db::models::Subtitle> import_subtitles(AppState &state, std::int64_t video_id,
                                                   const std::vector<ImportCue> &cues,
                                                   const std::optional<std::string> &source_title) {
    store_import(state, video_id, cues, source_title);
    return get_subtitles(state, video_id);
}

// The order matters: the reply is built from the database, so reading before the import would
// answer with the old cues.
Value import_subtitles_reply(AppState &state, std::int64_t video_id,
                             const std::vector<ImportCue> &cues,
                             const std::optional<std::string> &source_title) {
    store_import(state, video_id, cues, source_title);
    return get_subtitles_reply(state, video_id);
}

// Turns the entries into the id and text pairs the database call takes, in the same order and with
// any repeated ids kept: an entry with id 7 and text "Hola" becomes (7, "Hola"). An empty list
// still makes the call, so replace_all reaches the database in that case too. The answer holds the
// video's cues, not just those named in the entries.
std::vector<db::models::Subtitle>
set_secondary_subtitles(AppState &state, std::int64_t video_id,
                        const std::vector<SecondaryEntry> &entries, bool replace_all) {
    std::vector<std::pair<std::int64_t, std::string>> pairs;
    pairs.reserve(entries.size());
    for (const auto &e : entries)
        pairs.emplace_back(e.id, e.text_secondary);
    record_step([&] { db::set_secondary_subtitles(state.db, video_id, pairs, replace_all); });
    return get_subtitles(state, video_id);
}

std::vector<db::models::Subtitle> clear_secondary_subtitles(AppState &state,
                                                            std::int64_t video_id) {
    record_step([&] { db::clear_secondary_subtitles(state.db, video_id); });
    return get_subtitles(state, video_id);
}

std::vector<db::models::Word> list_words(AppState &state, std::int64_t video_id) {
    return record_step([&] { return db::get_words(state.db, video_id); });
}

// Word times are whole milliseconds, while cue times are doubles checked by cue_times::check.
// Values of one kind must not be passed where the other is expected.
void update_word_timing(AppState &state, std::int64_t word_id, std::int64_t start_ms,
                        std::int64_t end_ms) {
    record_step([&] { db::update_word_timing(state.db, word_id, start_ms, end_ms); });
}

void delete_word(AppState &state, std::int64_t word_id) {
    record_step([&] { db::delete_word(state.db, word_id); });
}

} // namespace lumora::commands::subtitles

namespace lumora::commands {

// Each entry pairs a command name with its function and the names of that function's arguments.
// The names follow the order of the C++ parameters, so a parameter that is added, removed or moved
// needs the same change here: in split_subtitle the third name, "splitTime", belongs to
// split_time. "get_subtitles" and "import_subtitles" are tied to the _reply variants, which write
// the cues straight to JSON, while the secondary-text commands return typed vectors.
std::vector<CommandSpec> subtitles_commands() {
    return {
        {"get_subtitles", Async, FailureType::CommandError,
         handler(&subtitles::get_subtitles_reply, {"state", "videoId"})},
        {"create_subtitle", Async, FailureType::CommandError,
         handler(&subtitles::create_subtitle,
                 {"state", "videoId", "startTime", "endTime", "text", "entityId"})},
        {"update_subtitle", Async, FailureType::CommandError,
         handler(&subtitles::update_subtitle,
                 {"state", "subtitleId", "text", "startTime", "endTime", "speaker"})},
        {"delete_subtitle", Async, FailureType::CommandError,
         handler(&subtitles::delete_subtitle, {"state", "subtitleId"})},
        {"delete_subtitles_batch", Async, FailureType::CommandError,
         handler(&subtitles::delete_subtitles_batch, {"state", "subtitleIds"})},
        {"delete_subtitles", Async, FailureType::CommandError,
         handler(&subtitles::delete_subtitles, {"state", "videoId"})},
        {"split_subtitle", Async, FailureType::CommandError,
         handler(&subtitles::split_subtitle,
                 {"state", "subtitleId", "splitTime", "leftText", "rightText"})},
        {"merge_subtitles", Async, FailureType::CommandError,
         handler(&subtitles::merge_subtitles, {"state", "subtitleIds"})},
        {"duplicate_subtitle", Async, FailureType::CommandError,
         handler(&subtitles::duplicate_subtitle, {"state", "subtitleId", "gapMs"})},
        {"update_subtitle_note", Async, FailureType::CommandError,
         handler(&subtitles::update_subtitle_note, {"state", "subtitleId", "note"})},
        {"update_subtitle_marker", Async, FailureType::CommandError,
         handler(&subtitles::update_subtitle_marker, {"state", "subtitleId", "color"})},
        {"update_subtitle_highlights", Async, FailureType::CommandError,
         handler(&subtitles::update_subtitle_highlights, {"state", "subtitleId", "highlights"})},
        {"count_vocab_cards_for_subtitles", Async, FailureType::CommandError,
         handler(&subtitles::count_vocab_cards_for_subtitles, {"state", "subtitleIds"})},
        {"import_subtitles", Async, FailureType::CommandError,
         handler(&subtitles::import_subtitles_reply, {"state", "videoId", "cues", "sourceTitle"})},
        {"set_secondary_subtitles", Async, FailureType::CommandError,
         handler(&subtitles::set_secondary_subtitles,
                 {"state", "videoId", "entries", "replaceAll"})},
        {"clear_secondary_subtitles", Async, FailureType::CommandError,
         handler(&subtitles::clear_secondary_subtitles, {"state", "videoId"})},
        {"list_subtitle_tracks", Async, FailureType::CommandError,
         handler(&tracks::list_subtitle_tracks, {"state", "videoId"})},
        {"add_subtitle_track", Async, FailureType::CommandError,
         handler(&tracks::add_subtitle_track,
                 {"state", "videoId", "name", "source", "lang", "cues", "asSecond"})},
        {"update_subtitle_track_cues", Async, FailureType::CommandError,
         handler(&tracks::update_subtitle_track_cues, {"state", "trackId", "cues"})},
        {"delete_subtitle_track", Async, FailureType::CommandError,
         handler(&tracks::delete_subtitle_track, {"state", "trackId"})},
        {"rename_subtitle_track", Async, FailureType::CommandError,
         handler(&tracks::rename_subtitle_track, {"state", "trackId", "name"})},
        {"move_subtitle_track", Async, FailureType::CommandError,
         handler(&tracks::move_subtitle_track, {"state", "trackId", "up"})},
        {"get_main_track_name", Async, FailureType::CommandError,
         handler(&tracks::get_main_track_name, {"state", "videoId"})},
        {"set_second_subtitle_track", Async, FailureType::CommandError,
         handler(&tracks::set_second_subtitle_track, {"state", "trackId"})},
        {"clear_second_subtitle_track", Async, FailureType::CommandError,
         handler(&tracks::clear_second_subtitle_track, {"state", "videoId"})},
        {"promote_track_to_main", Async, FailureType::CommandError,
         handler(&tracks::promote_track_to_main, {"state", "trackId"})},
        {"list_words", Async, FailureType::CommandError,
         handler(&subtitles::list_words, {"state", "videoId"})},
        {"update_word_timing", Async, FailureType::CommandError,
         handler(&subtitles::update_word_timing, {"state", "wordId", "startMs", "endMs"})},
        {"delete_word", Async, FailureType::CommandError,
         handler(&subtitles::delete_word, {"state", "wordId"})},
        {"pick_text_file", Async, FailureType::CommandError,
         handler(&subtitle_files::pick_text_file, {"app", "picked", "filters"})},
        {"read_subtitle_file", Async, FailureType::CommandError,
         handler(&subtitle_files::read_subtitle_file, {"picked", "path"})},
        {"stash_failed_translation", Async, FailureType::CommandError,
         handler(&subtitle_files::stash_failed_translation,
                 {"state", "videoId", "lang", "content"})},
    };
}

} // namespace lumora::commands
