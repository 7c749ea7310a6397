#pragma once
// The records in which database rows reach the interface. Each record has exactly one JSON form:
// a compact object with its keys in declaration order, null for absent values, non-finite reals as
// null and 32-bit reals in the shortest text that reads back as the same 32-bit value. Records are
// answers only; nothing reads them back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::db::models {

using Json = nlohmann::ordered_json;

// ---- library and transcripts -------------------------------------------------------------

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
    std::optional<std::string> activated_path;
    bool is_enhanced = false;
    std::optional<double> duration_secs;
    std::optional<std::string> whisper_model;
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
    std::int64_t sort_order = 0;
    std::int64_t created_at = 0;
    std::int64_t video_count = 0;
};

struct RelinkCandidate {
    std::int64_t video_id = 0;
    std::string title;
    std::string old_path;
};

struct DeletionImpact {
    std::int64_t subtitle_count = 0;
    std::int64_t vocab_card_count = 0;
    std::int64_t vocab_cards_with_audio = 0;
    std::int64_t review_log_count = 0;
    std::int64_t note_embedding_count = 0;
    std::int64_t total_disk_bytes = 0;
    bool has_media_file = false;
    bool is_already_media_deleted = false;
};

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

// ---- study and progress ------------------------------------------------------------------

struct DayStat {
    std::string day;
    std::int64_t count = 0;
};

struct DayValue {
    std::string day;
    double value = 0;
};

struct HistBin {
    double x = 0;
    std::int64_t count = 0;
};

struct RatingCounts {
    std::int64_t again = 0;
    std::int64_t hard = 0;
    std::int64_t good = 0;
    std::int64_t easy = 0;
};

// "pos" and "kind" are left out of the object when absent (the only keys that ever are).
struct VocabEntry {
    std::string text;
    std::int64_t count = 0;
    std::int64_t first_start_time = 0;
    float avg_confidence = 0;
    std::vector<std::int64_t> occurrences;
    std::optional<std::string> pos;
    bool is_phrase = false;
    std::optional<std::string> kind;
};

// The order of a video's word list: by count, largest first; equal counts keep their order.
void sort_by_count(std::vector<VocabEntry> &entries);

struct StatRecentCard {
    std::string card_id;
    std::string target_word;
    std::string media_title;
    std::string learning_state;
    std::int64_t interval_days = 0;
    std::optional<double> difficulty;
    std::optional<double> stability;
    std::optional<std::int64_t> due_at_ms;
    std::int64_t created_at = 0;
};

struct SentenceStatCard {
    std::string card_id;
    std::string text;
    std::string card_kind;
    std::string media_title;
    std::string learning_state;
    std::int64_t interval_days = 0;
    std::optional<double> difficulty;
    std::optional<double> stability;
    std::optional<std::int64_t> due_at_ms;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> video_id;
    std::int64_t start_ms = 0;
};

struct VocaStatData {
    std::int64_t total = 0;
    std::int64_t new_count = 0;
    std::int64_t learning_count = 0;
    std::int64_t relearning_count = 0;
    std::int64_t young_count = 0;
    std::int64_t mature_count = 0;
    std::int64_t due_now = 0;
    std::int64_t today_reviewed = 0;
    std::vector<DayStat> daily_reviews;
    std::vector<DayStat> daily_added;
    std::vector<DayStat> heatmap;
    std::vector<HistBin> interval_histogram;
    std::vector<HistBin> difficulty_histogram;
    std::vector<HistBin> stability_histogram;
    std::vector<StatRecentCard> recent_cards;
};

struct SentenceStatData {
    std::int64_t total = 0;
    std::int64_t new_count = 0;
    std::int64_t learning_count = 0;
    std::int64_t relearning_count = 0;
    std::int64_t young_count = 0;
    std::int64_t mature_count = 0;
    std::int64_t due_now = 0;
    std::int64_t today_reviewed = 0;
    std::int64_t suspended_count = 0;
    std::vector<DayStat> daily_reviews;
    std::vector<DayStat> daily_added;
    std::vector<DayStat> heatmap;
    std::vector<HistBin> interval_histogram;
    std::vector<HistBin> difficulty_histogram;
    std::vector<HistBin> stability_histogram;
    RatingCounts rating_counts;
    std::vector<SentenceStatCard> recent_cards;
};

struct DashboardData {
    std::int64_t streak_days = 0;
    std::int64_t best_streak = 0;
    std::int64_t today_count = 0;
    std::int64_t total_events = 0;
    std::int64_t watch_today_ms = 0;
    std::int64_t watch_total_ms = 0;
    std::int64_t pron_count = 0;
    std::int64_t dictation_count = 0;
    std::int64_t vocab_review_count = 0;
    std::int64_t shadow_review_count = 0;
    std::optional<double> avg_pron_score;
    std::optional<double> avg_composite;
    std::vector<DayStat> activity_heatmap;
    std::vector<DayStat> daily_activity;
    std::vector<DayValue> pron_trend;
    std::vector<DayValue> composite_trend;
    std::vector<std::string> frozen_days;
};

struct PronunciationAttemptRow {
    std::int64_t id = 0;
    std::int64_t subtitle_id = 0;
    std::int64_t video_id = 0;
    std::int64_t created_at = 0;
    std::string language;
    std::string reference_text;
    std::optional<std::string> audio_path;
    std::optional<float> accuracy_score;
    std::optional<float> fluency_score;
    std::optional<float> completeness_score;
    std::optional<float> pron_score;
    std::string raw_json;
    std::optional<std::string> fidelity_json;
    std::optional<float> composite_score;
};

struct DictationAttemptRow {
    std::int64_t id = 0;
    std::int64_t subtitle_id = 0;
    std::int64_t video_id = 0;
    std::int64_t created_at = 0;
    std::string reference_text;
    std::string typed_text;
    float accuracy_score = 0;
    std::string word_diff_json;
};

// ---- JSON forms --------------------------------------------------------------------------
// `Json j = record;` gives the ordered form; `nlohmann::json j = record;` gives the same values
// (with that type's own key order), so either can carry a record.

// A 32-bit real as the JSON number with the shortest text that reads back as the same float;
// null when not finite.
Json real32(float v);
// A 64-bit real; null when not finite.
Json real(double v);

#define LUMORA_DB_MODEL_JSON(T)                                                                    \
    void to_json(Json &j, const T &v);                                                             \
    inline void to_json(nlohmann::json &j, const T &v) {                                           \
        Json o;                                                                                    \
        to_json(o, v);                                                                             \
        j = nlohmann::json(o);                                                                     \
    }

LUMORA_DB_MODEL_JSON(MediaLabel)
LUMORA_DB_MODEL_JSON(VideoInfo)
LUMORA_DB_MODEL_JSON(LabelInfo)
LUMORA_DB_MODEL_JSON(FolderInfo)
LUMORA_DB_MODEL_JSON(RelinkCandidate)
LUMORA_DB_MODEL_JSON(DeletionImpact)
LUMORA_DB_MODEL_JSON(Subtitle)
LUMORA_DB_MODEL_JSON(Word)
LUMORA_DB_MODEL_JSON(SubtitleTrack)
LUMORA_DB_MODEL_JSON(Speaker)
LUMORA_DB_MODEL_JSON(Entity)
LUMORA_DB_MODEL_JSON(SpeakerMediaSummary)
LUMORA_DB_MODEL_JSON(DayStat)
LUMORA_DB_MODEL_JSON(DayValue)
LUMORA_DB_MODEL_JSON(HistBin)
LUMORA_DB_MODEL_JSON(RatingCounts)
LUMORA_DB_MODEL_JSON(VocabEntry)
LUMORA_DB_MODEL_JSON(StatRecentCard)
LUMORA_DB_MODEL_JSON(SentenceStatCard)
LUMORA_DB_MODEL_JSON(VocaStatData)
LUMORA_DB_MODEL_JSON(SentenceStatData)
LUMORA_DB_MODEL_JSON(DashboardData)
LUMORA_DB_MODEL_JSON(PronunciationAttemptRow)
LUMORA_DB_MODEL_JSON(DictationAttemptRow)

#undef LUMORA_DB_MODEL_JSON

// The same form written straight as text, for records that come in lists of thousands (a video's
// cues, the library's items): the command registry writes a list of such records without building
// its value. write_json writes into at least json_room() bytes and answers the end of the text.
#define LUMORA_DB_MODEL_TEXT(T)                                                                    \
    std::size_t json_room(const T &v);                                                             \
    char *write_json(char *out, const T &v);

LUMORA_DB_MODEL_TEXT(MediaLabel)
LUMORA_DB_MODEL_TEXT(VideoInfo)
LUMORA_DB_MODEL_TEXT(Subtitle)
LUMORA_DB_MODEL_TEXT(SubtitleRow)

#undef LUMORA_DB_MODEL_TEXT

// The compact text of a record or a list of records: what the interface receives.
template <typename T> std::string to_text(const T &v) {
    Json j = v;
    return j.dump();
}

} // namespace lumora::db::models
