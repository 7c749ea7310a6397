/*
 * Plain value types that carry query results to the JSON layer, with no behaviour of their own.
 * Numbers start at 0 and lists empty, so a record that is only partly filled still has defined
 * values. An optional field keeps "no value" apart from a real 0. Each struct here needs a to_json
 * in records.cpp and a line in the macro list at the end.
 */
#pragma once
// What the learner has done as it reaches the interface: points of a day or a histogram, the
// vocabulary deck's statistics, the dashboard and the practice attempts. JSON forms:
// db/record_json.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/record_json.hpp"

namespace lumora::db::models {

// events_per_day_since fills this by position, day first and count second, so the order of the
// fields matters.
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

// The vocabulary deck's statistics are written by cards/ but stand here, below it, because the
// learner model reads them (learner_signals); the sentence cards' statistics are in cards/.
struct StatRecentCard {
    std::string card_id;
    std::string target_word;
    std::string media_title;
    std::string learning_state;
    std::int64_t interval_days = 0;
    // Empty when the card has no such figure, which a plain 0 could not tell from a real one.
    std::optional<double> difficulty;
    std::optional<double> stability;
    std::optional<std::int64_t> due_at_ms;
    std::int64_t created_at = 0;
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
    // Three separate series of the same point type; nothing in the type tells them apart, so take
    // care not to swap them when filling.
    std::vector<DayStat> daily_reviews;
    std::vector<DayStat> daily_added;
    std::vector<DayStat> heatmap;
    std::vector<HistBin> interval_histogram;
    std::vector<HistBin> difficulty_histogram;
    std::vector<HistBin> stability_histogram;
    std::vector<StatRecentCard> recent_cards;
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
    // An average over no scores has no value, so an empty optional is possible here where the
    // counts above would simply be 0.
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
    // Each score is optional on its own, so a row may hold some and lack others; test each before
    // use.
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
    // Unlike the pronunciation scores this one is not optional: a row cannot say that its score is
    // absent.
    float accuracy_score = 0;
    std::string word_diff_json;
};

// One line for each struct above, at namespace scope and after the definitions.
LUMORA_DB_MODEL_JSON(DayStat)
LUMORA_DB_MODEL_JSON(DayValue)
LUMORA_DB_MODEL_JSON(HistBin)
LUMORA_DB_MODEL_JSON(StatRecentCard)
LUMORA_DB_MODEL_JSON(VocaStatData)
LUMORA_DB_MODEL_JSON(DashboardData)
LUMORA_DB_MODEL_JSON(PronunciationAttemptRow)
LUMORA_DB_MODEL_JSON(DictationAttemptRow)

} // namespace lumora::db::models
