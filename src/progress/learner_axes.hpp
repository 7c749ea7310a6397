#pragma once
// The learner model's axes: listening, pronunciation, prosody and production, each a current
// score, a short-term trend, the attempts behind it, at most five weak items and a long-term
// trajectory, computed from stored attempts and weak points. Pure; nothing is stored. The mean is
// shared with the comparison replies.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "progress/records.hpp"
#include "progress/weak_points.hpp"

namespace lumora::learner_axes {

// Words too common to name as weak listening items, compared exactly with the lower-cased word.
// (The vocabulary's own list of function words is a different one.)
inline constexpr std::array<std::string_view, 72> kFunctionWords = {
    "a",     "an",    "the",    "this", "that",  "these", "those", "i",    "you",  "he",    "she",
    "it",    "we",    "they",   "me",   "him",   "her",   "us",    "them", "my",   "your",  "his",
    "its",   "our",   "their",  "mine", "yours", "am",    "is",    "are",  "was",  "were",  "be",
    "been",  "being", "do",     "does", "did",   "have",  "has",   "had",  "will", "would", "can",
    "could", "shall", "should", "may",  "might", "must",  "of",    "to",   "in",   "on",    "at",
    "by",    "for",   "with",   "from", "as",    "and",   "or",    "but",  "if",   "so",    "than",
    "then",  "not",   "no",     "nor",  "there", "here"};

// The prosody dimensions, in their order.
inline constexpr std::array<std::string_view, 4> kProsodyDims = {"melody", "emphasis", "stress",
                                                                 "rhythm"};

// One attempt reduced to what the trajectory needs.
struct ScoredAttempt {
    std::int64_t id = 0;
    std::int64_t cue_id = 0;
    float score = 0;
};

struct WeakItem {
    std::string label;
    std::uint32_t count = 0;
    std::optional<float> score;
    bool operator==(const WeakItem &) const = default;
};

struct AxisTrajectory {
    std::optional<float> initial_score;
    std::optional<float> growth;
    std::optional<float> retry_gain;
    std::uint32_t retry_items = 0;
    bool operator==(const AxisTrajectory &) const = default;
};

struct AxisSummary {
    std::optional<float> score;
    std::optional<float> trend;
    std::uint32_t attempts = 0;
    std::vector<WeakItem> weak_items;
    std::optional<AxisTrajectory> trajectory;
};

struct LearnerAxes {
    std::optional<AxisSummary> listening;
    std::optional<AxisSummary> pronunciation;
    std::optional<AxisSummary> prosody;
    std::optional<AxisSummary> production;
};

// Snake_case keys in declaration order; absent values are null, every key always written.
void to_json(nlohmann::ordered_json &j, const WeakItem &v);
void to_json(nlohmann::ordered_json &j, const AxisTrajectory &v);
void to_json(nlohmann::ordered_json &j, const AxisSummary &v);
void to_json(nlohmann::ordered_json &j, const LearnerAxes &v);

// The arithmetic mean, none for an empty list.
std::optional<float> mean(const std::vector<float> &values);
// The median of a non-empty list: the middle value, or the two middle ones' mean.
float median(std::vector<float> values);

// The four axes over the newest attempts (newest first), the global weak patterns (largest total
// first) and the oldest attempts (oldest first).
LearnerAxes build(const std::vector<db::models::DictationAttemptRow> &recent_dictation,
                  const std::vector<db::models::PronunciationAttemptRow> &recent_pronunciation,
                  const std::vector<db::agent::AgentWeakPattern> &weak_patterns,
                  const std::vector<db::models::DictationAttemptRow> &oldest_dictation,
                  const std::vector<db::models::PronunciationAttemptRow> &oldest_pronunciation);

// Each axis without its trajectory; none when it has nothing to show.
std::optional<AxisSummary> listening_axis(const std::vector<db::models::DictationAttemptRow> &rows);
std::optional<AxisSummary>
pronunciation_axis(const std::vector<db::models::PronunciationAttemptRow> &rows);
std::optional<AxisSummary>
prosody_axis(const std::vector<db::models::PronunciationAttemptRow> &rows);
std::optional<AxisSummary>
production_axis(const std::vector<db::agent::AgentWeakPattern> &patterns);

// The starting level, growth since then and the typical retry gain; none when there is neither a
// retried cue nor five earliest attempts.
std::optional<AxisTrajectory> axis_trajectory(const std::vector<ScoredAttempt> &recent,
                                              const std::vector<ScoredAttempt> &oldest,
                                              std::optional<float> current);
// (median newest-minus-oldest gain over cues tried more than once, none below three such cues;
// the number of such cues).
std::pair<std::optional<float>, std::uint32_t>
per_item_retry(const std::vector<ScoredAttempt> &recent);

// A pronunciation row's score: its pronunciation score, else its accuracy, else none.
std::optional<ScoredAttempt> pron_scored(const db::models::PronunciationAttemptRow &row);
// A pronunciation row's prosody score: the mean of its dimensions, none without any.
std::optional<ScoredAttempt> prosody_scored(const db::models::PronunciationAttemptRow &row);
// The prosody dimensions of a row, from its fidelity measures when they hold any, else from the
// comparison report in its stored result.
std::vector<std::pair<std::string, double>>
row_prosody_dims(const db::models::PronunciationAttemptRow &row);
// (phoneme, accuracy) pairs of a stored result: a comparison's "phoneme_breakdown", else an
// assessment's first "NBest" entry. Anything unreadable gives nothing.
std::vector<std::pair<std::string, float>> parse_pronunciation_phonemes(std::string_view raw_json);

} // namespace lumora::learner_axes
