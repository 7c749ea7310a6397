/*
 * Plain value structs that carry query results out of the database code, each with defaults for
 * its fields. Optional fields keep a NULL column apart from zero or empty text. Several structs
 * are filled by position from a SELECT, so the order of their fields is part of the contract:
 * swapping two integer fields would still compile and silently mix up the values.
 */
#pragma once
// The library's items as they reach the interface: videos with their labels, labels, folders,
// relink candidates and what deleting a video takes with it. JSON forms: db/record_json.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/record_json.hpp"

namespace lumora::db::models {

struct MediaLabel {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> color;
};

struct VideoInfo {
    std::int64_t id = 0;
    std::string path;
    std::string title;
    std::string created_at; // empty when the column is null
    std::int64_t subtitle_count = 0;
    // When set, relinking tests this file instead of `path` to decide whether the media is
    // missing.
    std::optional<std::string> activated_path;
    bool is_enhanced = false;
    std::optional<double> duration_secs;
    std::optional<std::string> whisper_model;
    // Set once the media has been deleted while the row was kept; such a video is never offered
    // for relinking.
    std::optional<std::int64_t> deleted_at;
    std::optional<std::int64_t> folder_id;
    std::optional<std::int64_t> last_opened_at;
    std::optional<std::string> norvane_import_title;
    std::optional<std::int64_t> norvane_import_at;
    std::optional<std::int64_t> norvane_import_cue_count;
    std::vector<MediaLabel> labels;
    bool media_missing = false;
};

struct LabelInfo {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> color;
    std::int64_t created_at = 0;
    std::int64_t video_count = 0;
};

struct FolderInfo {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> color;
    // Folders are listed by this value, with ties settled by id.
    std::int64_t sort_order = 0;
    std::int64_t created_at = 0;
    std::int64_t video_count = 0;
};

struct RelinkCandidate {
    std::int64_t video_id = 0;
    std::string title;
    std::string old_path;
};

// Filled by get_deletion_impact; a count whose query fails stays at 0.
struct DeletionImpact {
    std::int64_t subtitle_count = 0;
    std::int64_t vocab_card_count = 0;
    // A subset of vocab_card_count: the cards that have an audio path.
    std::int64_t vocab_cards_with_audio = 0;
    std::int64_t review_log_count = 0;
    std::int64_t note_embedding_count = 0;
    // Sum over the regular files found among the activated file, the waveform and the cards'
    // audio.
    std::int64_t total_disk_bytes = 0;
    bool has_media_file = false;
    bool is_already_media_deleted = false;
};

// The two types named again under LUMORA_DB_MODEL_TEXT are the ones for which records.cpp defines
// json_room and write_json.
LUMORA_DB_MODEL_JSON(MediaLabel)
LUMORA_DB_MODEL_JSON(VideoInfo)
LUMORA_DB_MODEL_JSON(LabelInfo)
LUMORA_DB_MODEL_JSON(FolderInfo)
LUMORA_DB_MODEL_JSON(RelinkCandidate)
LUMORA_DB_MODEL_JSON(DeletionImpact)

LUMORA_DB_MODEL_TEXT(MediaLabel)
LUMORA_DB_MODEL_TEXT(VideoInfo)

} // namespace lumora::db::models
