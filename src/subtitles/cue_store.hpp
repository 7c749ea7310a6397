#pragma once
// The cue store: a video's timed subtitle cues (table "subtitles") and the operations every other
// part uses on them, with the three ways of replacing all of a video's cues at once.
//
// Each operation takes one pooled connection for its duration. Operations that write several
// rows run in one transaction and leave nothing behind on failure.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "subtitles/generated.hpp"
#include "subtitles/records.hpp"

namespace lumora::db {

namespace subtitles {

// One cue as a subtitle file or the sample gives it.
struct PlainCue {
    double start = 0;
    double end = 0;
    std::string text;
};

// One imported cue with its annotations; the highlights are already validated.
struct ImportSubtitle {
    std::string text;
    double start = 0;
    double end = 0;
    std::optional<std::string> note;
    std::optional<std::string> marker_color;
    std::optional<std::string> text_secondary;
    std::optional<std::string> entity_id;
    std::optional<std::string> highlights;
};

// A cut stays this far inside the cue it splits.
inline constexpr double kSplitMarginSecs = 0.05;
inline constexpr const char *kMergeNeedsTwo = "merge requires at least 2 subtitles";

// A speaker named by an imported cue, and what a new speaker of that name gets.
struct SpeakerLabel {
    std::string name;
    std::int64_t hue = 200;
    std::string role = "Speaker";
};

struct LabelledImport {
    ImportSubtitle cue; // its entity id is filled from the label
    std::optional<SpeakerLabel> speaker;
};

// New cues shorter than this (on their own, or once fitted around the learner's cues) are not
// stored.
inline constexpr double kMinGeneratedCueSecs = 0.3;

// The one definition of a cue that holds the learner's work, which nothing that replaces a
// video's cues may drop: a cue they edited by hand (a speaker set by hand marks the cue edited
// too), annotated (a note, a marker or at least one highlight stroke; highlights that do not read
// as JSON count, as nothing says they are empty), or one a vocabulary or sentence card, a take
// (pronunciation or instant shadowing) or a dictation was made from. An SQL condition on a row of
// "subtitles" named by the table's own name (no alias); each record table is searched by its
// index on the cue id, so the check costs the same beside any number of other items' records.
inline constexpr const char *kHoldsLearnersWork =
    "(subtitles.is_edited <> 0 OR subtitles.note <> '' OR subtitles.marker_color <> 'none' OR "
    "CASE WHEN json_valid(subtitles.highlights) THEN json_array_length(subtitles.highlights) > 0 "
    "ELSE subtitles.highlights <> '' END "
    "OR EXISTS (SELECT 1 FROM vocab_cards r WHERE r.subtitle_id = subtitles.id) "
    "OR EXISTS (SELECT 1 FROM sentence_cards r WHERE r.subtitle_id = subtitles.id) "
    "OR EXISTS (SELECT 1 FROM pronunciation_attempts r WHERE r.subtitle_id = subtitles.id) "
    "OR EXISTS (SELECT 1 FROM instant_shadow_attempts r WHERE r.subtitle_id = subtitles.id) "
    "OR EXISTS (SELECT 1 FROM dictation_attempts r WHERE r.subtitle_id = subtitles.id))";

// A cue with a second line, which a replacement must not drop without keeping it for undo; it does
// not hold the cue in place under a new transcription as the learner's work does. The same kind of
// condition as kHoldsLearnersWork.
inline constexpr const char *kHoldsSecondLine =
    "(subtitles.text_secondary IS NOT NULL AND subtitles.text_secondary <> '')";

// The records made from a cue, each table with its column naming the cue: a merge moves them to
// the cue that stays.
inline constexpr const char *kCueRecordTables[] = {"vocab_cards", "sentence_cards",
                                                   "pronunciation_attempts",
                                                   "instant_shadow_attempts", "dictation_attempts"};

// The generated cues that pass their own filters: times a cue may have, and at least 0.3 s.
std::vector<subtitle_gen::GeneratedSubtitle>
usable_generated(const std::vector<subtitle_gen::GeneratedSubtitle> &cues);

} // namespace subtitles

// Reading.
// An unknown id is "Query returned no rows".
models::Subtitle get_subtitle(const Database &db, std::int64_t id);
// Ordered by start time; empty for a video without cues.
std::vector<models::Subtitle> get_subtitles(const Database &db, std::int64_t video_id);
// The same cues handed over one at a time as the rows are read, without copying them: a reply of
// thousands of cues is written from them without a list of records.
void for_each_subtitle(const Database &db, std::int64_t video_id,
                       const std::function<void(const models::SubtitleRow &)> &visit);
// Only the id, times and text of each cue, in the same order: what a reader of the texts alone
// (the memory's chunker) needs, at half the cost of the whole rows.
struct CueText {
    std::int64_t id = 0;
    double start_time = 0;
    double end_time = 0;
    std::string_view text;
};
void for_each_cue_text(const Database &db, std::int64_t video_id,
                       const std::function<void(const CueText &)> &visit);
// The number of the video's cues (counted over the index, without reading them).
std::int64_t count_subtitles(const Database &db, std::int64_t video_id);
// Up to `radius` cue texts before and after the cue, with its own, trimmed and joined by single
// spaces; the empty text when the cue is not a cue of that video.
std::string subtitle_context_window(const Database &db, std::int64_t video_id,
                                    std::int64_t subtitle_id, std::size_t radius);
// The empty text when the note is null; an unknown video is "Query returned no rows".
std::string get_study_note(const Database &db, std::int64_t video_id);
void save_study_note(const Database &db, std::int64_t video_id, std::string_view note);

// Creating and editing by the learner: the cue is marked edited and the video's lemma tokens are
// dropped so that word extraction rebuilds them. Each runs in one transaction.
models::Subtitle insert_subtitle(const Database &db, std::int64_t video_id, double start,
                                 double end, std::string_view text,
                                 const std::optional<std::string> &entity_id);
// A speaker that names an entity of another video is refused (nothing changes); one that names
// an entity of the cue's video becomes its entity, null clears it, any other text keeps it.
void update_subtitle_content(const Database &db, std::int64_t id, std::string_view text,
                             const std::optional<std::string> &speaker, double start, double end);

// Reshaping by the learner, each in one transaction; the touched cues are marked edited and the
// video's lemma tokens dropped. An unknown id is "Query returned no rows".

// Cuts the cue at `split_time` (kept 0.05 s inside the cue) and answers (its id, the new cue's
// id). With both texts given they are the halves (trimmed); otherwise the cue's own text is cut
// at the white space nearest the proportional character position. A cue too short for a cut
// strictly inside it is refused.
std::pair<std::int64_t, std::int64_t> split_subtitle(const Database &db, std::int64_t id,
                                                     double split_time,
                                                     const std::optional<std::string> &left_text,
                                                     const std::optional<std::string> &right_text);
// Merges the cues into the earliest-starting one and answers its id: it ends where the
// last-starting cue ends and holds the non-blank texts (and secondary texts) joined by spaces,
// the non-blank notes joined by line breaks, the first marker colour set and every highlight
// stroke (up to the cap). The cards, takes and dictations made from the other cues move to it (a
// vocabulary card for a word the kept cue already has a card for stays where it was). A repeated
// id counts once; cues of more than one video are refused.
std::int64_t merge_subtitles(const Database &db, const std::vector<std::int64_t> &ids);
// A copy of the cue's text and speaker, `gap_ms` after its end and as long as it; refused with
// cue_times' error when a negative gap would start it before 0.
models::Subtitle duplicate_subtitle(const Database &db, std::int64_t id, std::int64_t gap_ms);

// The number of vocabulary cards made from any of the cues; 0 for an empty list.
std::int64_t count_vocab_cards_for_subtitles(const Database &db,
                                             const std::vector<std::int64_t> &ids);

// Annotations: the edited flag and lemma tokens are left alone.
void update_note(const Database &db, std::int64_t id, std::string_view note);
void update_marker(const Database &db, std::int64_t id, std::string_view color);
void update_highlights(const Database &db, std::int64_t id, std::string_view highlights);
void set_secondary_subtitles(const Database &db, std::int64_t video_id,
                             const std::vector<std::pair<std::int64_t, std::string>> &entries,
                             bool replace_all);
void clear_secondary_subtitles(const Database &db, std::int64_t video_id);

// Deleting.
void delete_subtitle_by_id(const Database &db, std::int64_t id);
void delete_subtitles(const Database &db, std::int64_t video_id);
// An empty list does not touch the database; otherwise all or nothing.
void delete_subtitles_by_ids(const Database &db, const std::vector<std::int64_t> &ids);

// Helpers on the caller's connection.
void invalidate_lemma_tokens(Connection &conn, std::int64_t video_id);
// Clears the main-track name, language and source of the video.
void set_main_track_identity(Connection &conn, std::int64_t video_id);

// Replacing all cues (each one transaction: on failure the video keeps its previous cues).

// Stores generated cues around the learner's work (subtitles::kHoldsLearnersWork), which stays
// untouched, under its ids (when a cue it drops has a second line, the whole former main is kept
// as a new last track first, as tracks::keep_learners_work_on keeps it): an overlapping new cue
// keeps the longer of its parts before and after each kept cue (the part before on a tie), and
// is dropped when less than 0.3 s remains. `check`, when given, sees the generated cues that pass
// their own filters (times a cue may have, at least 0.3 s), before they are fitted around the
// learner's cues and before anything is written; what it throws ends the call with nothing
// changed. Cues that only the learner's cues displace were still heard: the check sees them.
using GeneratedCuesCheck =
    std::function<void(const std::vector<subtitle_gen::GeneratedSubtitle> &usable)>;
void smart_replace_subtitles(const Database &db, std::int64_t video_id,
                             const std::vector<subtitle_gen::GeneratedSubtitle> &cues,
                             const GeneratedCuesCheck &check = {});
// A generated transcript's save in one transaction, so that a failure anywhere leaves the video as
// it was: the cues stored as smart_replace_subtitles stores them, the word timings cleared and the
// model name recorded. A diarized transcript names its speakers: the video's undescribed automatic
// speakers are purged (purge_auto_entities), each label finds or makes its entity
// (find_or_create_entity), and the cues are pointed at the entities `route` picks from the stored
// cues and the labels' entity ids (in label order).
using CueRouting = std::function<std::vector<std::pair<std::int64_t, std::string>>(
    const std::vector<models::Subtitle> &stored,
    const std::vector<std::optional<std::string>> &entities)>;
void save_generated_subtitles(const Database &db, std::int64_t video_id,
                              const std::vector<subtitle_gen::GeneratedSubtitle> &cues,
                              std::string_view model,
                              const std::vector<subtitles::SpeakerLabel> &speakers = {},
                              const CueRouting &route = {}, const GeneratedCuesCheck &check = {});
// Discards every cue of the video and stores the plain cues.
void replace_subtitles(const Database &db, std::int64_t video_id,
                       const std::vector<subtitles::PlainCue> &cues);
// The same on the caller's connection, inside the caller's transaction; the cues whose ids
// `spared` lists stay. New cues drop the video's word analysis (lemma tokens), so that it is made
// again for all of its cues.
void replace_subtitles_on(Connection &conn, std::int64_t video_id,
                          const std::vector<subtitles::PlainCue> &cues,
                          const std::vector<std::int64_t> &spared = {});
// Discards every cue of the video and stores imported cues with their annotations.
void replace_subtitles_full(const Database &db, std::int64_t video_id,
                            const std::vector<subtitles::ImportSubtitle> &cues);
// An import in one transaction: each label finds the video's entity of that (trimmed) name or
// makes a new speaker with an entity (an automatic label such as "Speaker 2" makes a hidden
// automatic speaker with the role "Speaker"); then the video's cues are replaced as
// replace_subtitles_full does, but keeping the learner's work as tracks::keep_learners_work_on
// does (a cue that the file repeats stays, under its id, and takes the file's note, marker,
// secondary text, speaker and highlights where the file gives them; when that replaces values of
// the learner's, the whole former main is kept as a track), and a source title (when given) is
// recorded with the cue count.
void import_subtitles(const Database &db, std::int64_t video_id,
                      std::vector<subtitles::LabelledImport> cues,
                      const std::optional<std::string> &source_title);
// The same on the caller's connection, inside the caller's transaction. Where `kept` names a row
// for a cue, that row stays in place of it and takes what the cue gives beyond the defaults; the
// other cues of the video are deleted. New cues drop the video's word analysis.
void replace_subtitles_full_on(Connection &conn, std::int64_t video_id,
                               const std::vector<subtitles::ImportSubtitle> &cues,
                               const std::vector<std::optional<std::int64_t>> &kept = {});

} // namespace lumora::db
