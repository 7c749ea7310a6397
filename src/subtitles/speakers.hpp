#pragma once
// Speakers and their per-video entities. A speaker (table "speakers") is a person known across the
// library; an entity (table "media_entities") is that speaker's appearance in one video with its
// own copy of the display fields, and it is what a video's cues point to (both `entity_id` and the
// older `speaker` column carry the entity id).
//
// Each operation takes one pooled connection for its duration. Operations that move cues or rows
// between speakers or entities run in one transaction and leave nothing behind on failure;
// the others are short sequences of single statements.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "subtitles/records.hpp"

namespace lumora::db {

namespace speakers {

inline constexpr const char *kDefaultRole = "Speaker";
inline constexpr std::int64_t kDefaultHue = 200;
inline constexpr const char *kDefaultTags = "[]";

inline constexpr const char *kSameSpeakerText = "source and target are the same speaker";
// "entity {} not in video {}"
std::string not_in_video_text(std::string_view entity_id, std::int64_t video_id);

// The display fields shared by a speaker and its entities.
struct Fields {
    std::string name;
    std::string role = kDefaultRole;
    std::int64_t hue = kDefaultHue;
    std::string description;
    std::string tags = kDefaultTags;
};

// A label such as diarization gives: after trimming, "Speaker " and one or more ASCII digits.
bool is_auto_label(std::string_view label);

} // namespace speakers

// ---- speakers --------------------------------------------------------------------------------

// Every speaker not made automatically, most recently updated first.
std::vector<models::Speaker> list_speakers(const Database &db);
// Inserts a listed speaker with no videos; a duplicate id fails with the constraint error.
models::Speaker create_speaker(const Database &db, std::string_view id,
                               const speakers::Fields &fields,
                               const std::optional<std::string> &image, std::int64_t now);
// Overwrites the fields of every entity of the speaker, then the speaker's own fields, image and
// `updated_at`. An unknown id changes nothing.
void update_speaker(const Database &db, std::string_view id, const speakers::Fields &fields,
                    const std::optional<std::string> &image, std::int64_t now);
// Clears the `speaker` column of the cues naming one of its entities, then deletes the speaker
// (entities, metrics rows and the cues' `entity_id` follow through the foreign keys).
void delete_speaker(const Database &db, std::string_view id);
// Writes `pinned_at` (none unpins) and answers it; `updated_at` is left alone.
std::optional<std::int64_t> set_speaker_pinned(const Database &db, std::string_view id,
                                               std::optional<std::int64_t> pinned_at);
// One summary per existing video in which the speaker has an entity; most cues first, then title.
std::vector<models::SpeakerMediaSummary> get_speaker_media(const Database &db,
                                                           std::string_view speaker_id);
bool speaker_exists(const Database &db, std::string_view id);

// ---- entities --------------------------------------------------------------------------------

// The video's entities in insertion order, each with its speaker's stored image value.
std::vector<models::Entity> list_entities(const Database &db, std::int64_t video_id);
// Copies the speaker's fields into a new entity of the video unless the speaker already has one
// there; recounts the speaker's videos and renews its `updated_at`. Answers the speaker's entity
// in the video as stored (so a repeated attach names the existing entity). An unknown speaker is
// "Query returned no rows"; a missing video the foreign-key error.
models::Entity attach_speaker(const Database &db, std::string_view entity_id,
                              std::string_view speaker_id, std::int64_t video_id);
// Removes the entity from the video's cues and deletes it; its speaker is recounted and, when it
// was made automatically and has no entity left, deleted (those two steps never fail the call).
void detach_entity(const Database &db, std::string_view entity_id, std::int64_t video_id);
// Sets the entity's fields (name as given). An automatic speaker whose name differs from the
// trimmed new name becomes a listed speaker with that name, the role and the hue.
void update_entity(const Database &db, std::string_view entity_id, const speakers::Fields &fields);
bool entity_exists(const Database &db, std::string_view id);

// ---- attributing cues ------------------------------------------------------------------------

// Points the cue at the entity (none clears it) in both columns and marks it edited. An entity id
// that names no entity fails with the foreign-key error; an unknown cue changes nothing.
void set_subtitle_entity(const Database &db, std::int64_t cue_id,
                         const std::optional<std::string> &entity_id);
// (cue id, entity id) pairs in one transaction; the edited flag is left alone.
void set_cue_entities_bulk(const Database &db,
                           const std::vector<std::pair<std::int64_t, std::string>> &pairs);
// The same on the caller's connection, inside the caller's transaction.
void set_cue_entities_bulk(Connection &conn,
                           const std::vector<std::pair<std::int64_t, std::string>> &pairs);

// ---- merging and moving ----------------------------------------------------------------------

// Folds the source speaker into the target in one transaction: shared videos keep the target's
// entity (with the source's cues), the source's other entities pass to the target, the language
// metrics rows follow, the source is deleted and the target recounted. Equal ids do nothing.
void merge_speakers(const Database &db, std::string_view source_id, std::string_view target_id);
// Moves the video's cues of the source entity (by `entity_id`) to the target, deletes the source
// and removes its speaker when automatic and left without entities. Answers the cues moved.
std::int64_t merge_entities(const Database &db, std::int64_t video_id, std::string_view source_id,
                            std::string_view target_id);
// Moves the video's cues naming the source (in either column) to the target and marks them
// edited; both entities stay. Answers the cues changed.
std::int64_t reassign_entity_cues(const Database &db, std::int64_t video_id,
                                  std::string_view source_id, std::string_view target_id);

// ---- entities made from labels ---------------------------------------------------------------

// The one find-or-create of imports, promotions and diarization, on the caller's connection and
// inside its transaction: the video's first entity named exactly like the trimmed label, or a new
// speaker (random UUID id) with one entity in the video. An automatic label such as "Speaker 2"
// makes a hidden automatic speaker with the role "Speaker"; any other label a listed speaker with
// `role`. A blank label answers none without touching the database.
std::optional<std::string> find_or_create_entity(Connection &conn, std::int64_t video_id,
                                                 std::string_view label, std::int64_t hue,
                                                 std::string_view role = speakers::kDefaultRole);
// The same in a transaction of its own.
std::optional<std::string> find_or_create_entity(const Database &db, std::int64_t video_id,
                                                 std::string_view label, std::int64_t hue,
                                                 std::string_view role = speakers::kDefaultRole);
// Removes the video's automatic entities the learner has not described or tagged (and their
// speakers when left without entities), clearing them from the cues. Answers how many went.
std::int64_t purge_auto_entities(const Database &db, std::int64_t video_id);
// The same on the caller's connection, inside the caller's transaction; with `spare_edited`, an
// entity that one of the video's edited cues names stays (the learner set that speaker).
std::int64_t purge_auto_entities(Connection &conn, std::int64_t video_id,
                                 bool spare_edited = false);

// ---- image column ----------------------------------------------------------------------------

// The stored image value; none for an unknown speaker or an empty value.
std::optional<std::string> get_speaker_image_filename(const Database &db,
                                                      std::string_view speaker_id);
// Sets (none clears) the image value and `updated_at` = now. An unknown id changes nothing.
void set_speaker_image_filename(const Database &db, std::string_view speaker_id,
                                const std::optional<std::string> &file_name);
// Entities never carry an image of their own.
void clear_all_entity_images(const Database &db);
// (id, value) of every speaker whose image value is still inline ("data:" in any letter case).
std::vector<std::pair<std::string, std::string>>
list_speakers_with_data_url_image(const Database &db);

} // namespace lumora::db
