/*
 * Holds the figures of the sentence statistics as plain values: one SentenceStatData carries the
 * totals, the series, the histograms, the rating counts and a list of cards. Counters start at 0
 * and lists empty, so a default-built value describes a deck with no cards.
 */
#pragma once
// The sentence cards' statistics as they reach the interface (the vocabulary deck's, which the
// learner model reads, are in progress/records.hpp). JSON forms: db/record_json.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/record_json.hpp"
#include "progress/records.hpp"

namespace lumora::db::models {

struct RatingCounts {
    std::int64_t again = 0;
    std::int64_t hard = 0;
    std::int64_t good = 0;
    std::int64_t easy = 0;
};

// The optional fields tell a value that is absent from a real 0; do not replace them with zero
// defaults.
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

// A new field reaches the interface only once the matching to_json in records.cpp writes it;
// nothing here adds it by itself.
LUMORA_DB_MODEL_JSON(RatingCounts)
LUMORA_DB_MODEL_JSON(SentenceStatCard)
LUMORA_DB_MODEL_JSON(SentenceStatData)

} // namespace lumora::db::models
