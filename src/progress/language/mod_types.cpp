/*
 * Turns the language records into JSON objects, one to_json overload per record type, which
 * nlohmann finds by argument-dependent lookup when a record is converted. Every overload resets
 * its target to an empty object and then assigns keys one by one; ordered_json keeps insertion
 * order, so the order of the statements is the order of the output. Optional fields pass through
 * opt, and key groups that two records share are written by put_tracked and put_figures.
 */
#include "progress/language/mod_types.hpp"

#include "db/record_json.hpp"

namespace lumora::language::mod_types {

namespace {

using Json = nlohmann::ordered_json;

// Writes null for an absent value, so the key is still there for the reader.
template <typename T> Json opt(const std::optional<T> &v) { return v ? Json(*v) : Json(nullptr); }
// For an optional<double> overload resolution prefers this non-template to the template above, so
// optional doubles go through db::models::real just as the plain ones do.
Json opt(const std::optional<double> &v) { return v ? db::models::real(*v) : Json(nullptr); }

// Both speaker records call this, which keeps their eight common keys alike. It adds to j without
// resetting it, so the caller has to make the object first.
void put_tracked(Json &j, const TrackedSpeaker &v) {
    j["id"] = v.id;
    j["speakerId"] = v.speaker_id;
    j["displayLabel"] = opt(v.display_label);
    j["isSelf"] = v.is_self;
    j["colorHint"] = opt(v.color_hint);
    j["isActive"] = v.is_active;
    j["createdAt"] = v.created_at;
    j["updatedAt"] = v.updated_at;
}

// Shared by the daily and the period row. The five optional parameters have the same type, so two
// swapped arguments would still compile and end up under each other's key; keep the order of the
// calls in step with this list.
void put_figures(Json &j, double ttr, const std::optional<double> &mattr,
                 const std::optional<double> &mtld, const std::optional<double> &vocd_d,
                 const std::optional<double> &word, const std::optional<double> &sentence) {
    j["ttr"] = db::models::real(ttr);
    j["mattr"] = opt(mattr);
    j["mtld"] = opt(mtld);
    j["vocdD"] = opt(vocd_d);
    j["avgWordLength"] = opt(word);
    j["avgSentenceLength"] = opt(sentence);
}

} // namespace

void to_json(Json &j, const TrackedSpeaker &v) {
    j = Json::object();
    put_tracked(j, v);
}

void to_json(Json &j, const TrackedSpeakerWithSpeaker &v) {
    j = Json::object();
    // The nested record is flattened: its keys stand at the same level as speakerName, not under a
    // "tracked" key.
    put_tracked(j, v.tracked);
    j["speakerName"] = v.speaker_name;
    j["speakerImage"] = opt(v.speaker_image);
    j["mediaCount"] = v.media_count;
}

void to_json(Json &j, const LanguageSource &v) {
    j = Json::object();
    j["id"] = v.id;
    j["speakerId"] = v.speaker_id;
    j["videoId"] = v.video_id;
    j["speechDate"] = v.speech_date;
    j["context"] = opt(v.context);
    j["mood"] = opt(v.mood);
    j["notes"] = opt(v.notes);
    j["snapshotTokenCount"] = opt(v.snapshot_token_count);
    j["snapshotSubtitleCount"] = opt(v.snapshot_subtitle_count);
    j["isProcessed"] = v.is_processed;
    j["isDirty"] = v.is_dirty;
    j["lastError"] = opt(v.last_error);
    j["addedAt"] = v.added_at;
    j["processedAt"] = opt(v.processed_at);
}

void to_json(Json &j, const SpeakerPreview &v) {
    j = Json::object();
    j["speakerId"] = v.speaker_id;
    j["displayLabel"] = v.display_label;
    j["autoSpeechDate"] = v.auto_speech_date;
    j["firstUtteranceOffsetSecs"] = db::models::real(v.first_utterance_offset_secs);
    j["estimatedTokenCount"] = v.estimated_token_count;
    j["subtitleCount"] = v.subtitle_count;
    j["isAlreadyAdded"] = v.is_already_added;
}

void to_json(Json &j, const AddAllResult &v) {
    j = Json::object();
    j["added"] = v.added;
    j["speakerId"] = v.speaker_id;
}

void to_json(Json &j, const BatchSummary &v) {
    j = Json::object();
    j["processedCount"] = v.processed_count;
    j["errorCount"] = v.error_count;
    j["affectedPeriods"] = v.affected_periods;
    j["durationMs"] = v.duration_ms;
}

void to_json(Json &j, const DailyMetricsRow &v) {
    j = Json::object();
    j["id"] = v.id;
    j["sourceId"] = v.source_id;
    j["speakerId"] = v.speaker_id;
    j["speechDate"] = v.speech_date;
    j["tokens"] = v.tokens;
    j["types"] = v.types;
    put_figures(j, v.ttr, v.mattr, v.mtld, v.vocd_d, v.avg_word_length, v.avg_sentence_length);
    j["isReliable"] = v.is_reliable;
    j["computedAt"] = v.computed_at;
}

void to_json(Json &j, const AggregatedMetricsRow &v) {
    j = Json::object();
    j["id"] = v.id;
    j["speakerId"] = v.speaker_id;
    j["periodType"] = v.period_type;
    j["periodKey"] = v.period_key;
    j["periodStart"] = v.period_start;
    j["periodEnd"] = v.period_end;
    j["sourceCount"] = v.source_count;
    j["totalTokens"] = v.total_tokens;
    j["totalTypes"] = v.total_types;
    put_figures(j, v.ttr, v.mattr, v.mtld, v.vocd_d, v.avg_word_length, v.avg_sentence_length);
    j["computedAt"] = v.computed_at;
}

void to_json(Json &j, const TrendPoint &v) {
    j = Json::object();
    j["date"] = v.date;
    j["value"] = opt(v.value);
    // A missing average is written as null on its own, whether or not the point has a value.
    j["movingAvg"] = opt(v.moving_avg);
}

} // namespace lumora::language::mod_types
