#pragma once
// Cues and what hangs on them as they reach the interface: stored cues (and a cue row being read),
// word timings, tracks, speakers, the entities they appear as in a video and the videos a speaker
// appears in. JSON forms: db/record_json.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/record_json.hpp"

namespace lumora::db::models {

struct Subtitle {
    std::int64_t id = 0;
    std::int64_t video_id = 0;
    double start_time = 0; // seconds
    double end_time = 0;
    std::string text;
    std::optional<std::string> speaker;
    bool is_edited = false;
    std::string note;
    std::string marker_color;
    std::optional<std::string> entity_id;
    std::optional<std::string> text_secondary;
    std::string highlights; // JSON text, sent as a string
};

// A cue as a row is read, for writing it out without copying it: the texts point into the row
// and last until the next one is read.
struct SubtitleRow {
    std::int64_t id = 0;
    std::int64_t video_id = 0;
    double start_time = 0;
    double end_time = 0;
    std::string_view text;
    std::optional<std::string_view> speaker;
    bool is_edited = false;
    std::string_view note;
    std::string_view marker_color;
    std::optional<std::string_view> entity_id;
    std::optional<std::string_view> text_secondary;
    std::string_view highlights;
};

struct Word {
    std::int64_t id = 0;
    std::int64_t video_id = 0;
    std::int64_t start_time = 0; // milliseconds
    std::int64_t end_time = 0;
    std::string text;
    std::optional<std::string> speaker;
    float confidence = 0;
    std::optional<std::string> prosody_json;
};

struct SubtitleTrack {
    std::int64_t id = 0;
    std::int64_t video_id = 0;
    std::string name;
    std::string source;
    std::optional<std::string> lang;
    std::string cues_json;
    std::int64_t position = 0;
    std::int64_t created_at = 0;
    bool is_second = false;
};

struct Speaker {
    std::string id;
    std::string name;
    std::string role;
    std::int64_t hue = 0;
    std::optional<std::string> image;
    std::string description;
    std::string tags; // JSON array text
    std::int64_t media_count = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> pinned_at;
};

struct Entity {
    std::string id;
    std::string speaker_id;
    std::int64_t video_id = 0;
    std::string name;
    std::string role;
    std::int64_t hue = 0;
    std::optional<std::string> image;
    std::string description;
    std::string tags;
};

struct SpeakerMediaSummary {
    std::int64_t video_id = 0;
    std::string video_title;
    std::string video_path;
    std::optional<std::string> video_activated_path;
    std::string entity_id;
    std::int64_t subtitle_count = 0;
    double total_duration_secs = 0;
    std::optional<std::string> first_subtitle;
};

LUMORA_DB_MODEL_JSON(Subtitle)
LUMORA_DB_MODEL_JSON(Word)
LUMORA_DB_MODEL_JSON(SubtitleTrack)
LUMORA_DB_MODEL_JSON(Speaker)
LUMORA_DB_MODEL_JSON(Entity)
LUMORA_DB_MODEL_JSON(SpeakerMediaSummary)

LUMORA_DB_MODEL_TEXT(Subtitle)
LUMORA_DB_MODEL_TEXT(SubtitleRow)

} // namespace lumora::db::models
