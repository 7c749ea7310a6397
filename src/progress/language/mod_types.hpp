/*
 * Plain value types that carry rows and results from the language queries to the JSON output, with
 * defaults for the fields that are not strings or optionals. The repo functions fill the daily and
 * period rows from SQLite, and the to_json overloads at the end convert the records. Those
 * overloads take ordered_json, so a record does not convert to the default nlohmann::json through
 * them.
 */
#pragma once
// The records of the lexical-diversity commands, written with camelCase keys in the order the
// interface reads them; an absent value is null, never left out.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumora::language::mod_types {

struct TrackedSpeaker {
    std::int64_t id = 0;
    std::string speaker_id;
    std::optional<std::string> display_label;
    bool is_self = false;
    std::optional<std::string> color_hint;
    bool is_active = true;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// A tracked speaker together with details of the speaker; nested here, but flat in the JSON.
struct TrackedSpeakerWithSpeaker {
    TrackedSpeaker tracked;
    std::string speaker_name;
    std::optional<std::string> speaker_image;
    std::int64_t media_count = 0;
};

struct LanguageSource {
    std::int64_t id = 0;
    std::string speaker_id;
    std::int64_t video_id = 0;
    std::string speech_date;
    std::optional<std::string> context;
    std::optional<std::int64_t> mood;
    std::optional<std::string> notes;
    // The token and cue counts stored by repo::update_source_after_processing when the source was
    // last processed, so they can lag behind the present cues.
    std::optional<std::int64_t> snapshot_token_count;
    std::optional<std::int64_t> snapshot_subtitle_count;
    bool is_processed = false;
    // Independent of is_processed: a source that was processed once and then queued again has both
    // flags set.
    bool is_dirty = true;
    // Set by repo::mark_source_error and cleared by the next successful processing; queueing the
    // source again leaves it in place.
    std::optional<std::string> last_error;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> processed_at;
};

struct SpeakerPreview {
    std::string speaker_id;
    std::string display_label;
    std::string auto_speech_date;
    double first_utterance_offset_secs = 0;
    std::int64_t estimated_token_count = 0;
    std::int64_t subtitle_count = 0;
    bool is_already_added = false;
};

struct AddAllResult {
    std::int64_t added = 0;
    std::string speaker_id;
};

struct BatchSummary {
    std::uint64_t processed_count = 0;
    std::uint64_t error_count = 0;
    std::uint64_t affected_periods = 0;
    std::uint64_t duration_ms = 0;
};

// Belongs to one source, not to one day: the table is upserted by source_id, so two sources of a
// speaker dated the same day give two rows.
struct DailyMetricsRow {
    std::int64_t id = 0;
    std::int64_t source_id = 0;
    std::string speaker_id;
    std::string speech_date;
    std::int64_t tokens = 0;
    std::int64_t types = 0;
    double ttr = 0;
    std::optional<double> mattr, mtld, vocd_d, avg_word_length, avg_sentence_length;
    bool is_reliable = false;
    std::int64_t computed_at = 0;
};

// One row per speaker, period type and period key. Unlike the daily row it has no reliability
// flag.
struct AggregatedMetricsRow {
    std::int64_t id = 0;
    std::string speaker_id;
    std::string period_type;
    std::string period_key;
    std::string period_start;
    std::string period_end;
    std::int64_t source_count = 0;
    std::int64_t total_tokens = 0;
    std::int64_t total_types = 0;
    double ttr = 0;
    std::optional<double> mattr, mtld, vocd_d, avg_word_length, avg_sentence_length;
    std::int64_t computed_at = 0;
};

struct TrendPoint {
    std::string date;
    std::optional<double> value;
    std::optional<double> moving_avg;
};

// These have to stay in the namespace of the records, since nlohmann finds them by
// argument-dependent lookup.
void to_json(nlohmann::ordered_json &j, const TrackedSpeaker &v);
void to_json(nlohmann::ordered_json &j, const TrackedSpeakerWithSpeaker &v);
void to_json(nlohmann::ordered_json &j, const LanguageSource &v);
void to_json(nlohmann::ordered_json &j, const SpeakerPreview &v);
void to_json(nlohmann::ordered_json &j, const AddAllResult &v);
void to_json(nlohmann::ordered_json &j, const BatchSummary &v);
void to_json(nlohmann::ordered_json &j, const DailyMetricsRow &v);
void to_json(nlohmann::ordered_json &j, const AggregatedMetricsRow &v);
void to_json(nlohmann::ordered_json &j, const TrendPoint &v);

} // namespace lumora::language::mod_types
