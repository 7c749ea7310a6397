#pragma once
// Two compact signals of the learner model: the state of the vocabulary deck and the lexical
// diversity (MTLD) of the learner's own speech. Nothing is stored.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "progress/records.hpp"

namespace lumora::learner_signals {

inline constexpr std::size_t kMtldMeanCount = 20;
inline constexpr std::size_t kTrendHalf = 10;
// How many reliable MTLD values the command reads.
inline constexpr std::int64_t kMtldFetchLimit = 50;

struct VocabSignal {
    std::int64_t total = 0;
    std::int64_t mature = 0;
    std::int64_t due_now = 0;
    std::int64_t reviewed_today = 0;
};

struct DiversitySignal {
    float mtld = 0;
    std::optional<float> trend;
    std::uint64_t days = 0;
};

struct LearnerSignals {
    std::optional<VocabSignal> vocab;
    std::optional<DiversitySignal> diversity;
};

// `mtld` newest first. An empty deck gives no vocabulary signal, no values no diversity signal.
LearnerSignals build(const std::optional<db::models::VocaStatData> &stats,
                     const std::vector<double> &mtld);

void to_json(nlohmann::ordered_json &j, const VocabSignal &v);
void to_json(nlohmann::ordered_json &j, const DiversitySignal &v);
void to_json(nlohmann::ordered_json &j, const LearnerSignals &v);

} // namespace lumora::learner_signals
