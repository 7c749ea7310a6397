/*
 * Turns deck counts and a newest-first list of MTLD values into two optional signals and writes
 * them as JSON. build leaves a signal empty when it has no data behind it, and the to_json
 * overloads nest, the outer one calling the inner two and writing null for an empty signal.
 */
#include "progress/learner_signals.hpp"

#include <algorithm>

namespace lumora::learner_signals {

namespace {
// Averages count values starting at from. The range must lie inside values and count must not be
// 0; build checks both before it calls.
double mean(const std::vector<double> &values, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += values[i];
    return sum / static_cast<double>(count);
}
} // namespace

LearnerSignals build(const std::optional<db::models::VocaStatData> &stats,
                     const std::vector<double> &mtld) {
    LearnerSignals out;
    if (stats && stats->total != 0)
        out.vocab =
            VocabSignal{stats->total, stats->mature_count, stats->due_now, stats->today_reviewed};
    if (!mtld.empty()) {
        DiversitySignal d;
        d.mtld = static_cast<float>(mean(mtld, 0, std::min(mtld.size(), kMtldMeanCount)));
        // The trend needs two full halves: with 25 values it is the mean of values 0-9 minus the
        // mean of 10-19, so a positive trend means rising diversity. With 19 values it stays
        // empty.
        if (mtld.size() >= 2 * kTrendHalf)
            d.trend = static_cast<float>(mean(mtld, 0, kTrendHalf)) -
                      static_cast<float>(mean(mtld, kTrendHalf, kTrendHalf));
        // Counts the whole list, including values beyond those averaged.
        d.days = mtld.size();
        out.diversity = d;
    }
    return out;
}

void to_json(nlohmann::ordered_json &j, const VocabSignal &v) {
    j = nlohmann::ordered_json::object();
    j["total"] = v.total;
    j["mature"] = v.mature;
    j["due_now"] = v.due_now;
    j["reviewed_today"] = v.reviewed_today;
}

void to_json(nlohmann::ordered_json &j, const DiversitySignal &v) {
    j = nlohmann::ordered_json::object();
    j["mtld"] = db::models::real32(v.mtld);
    j["trend"] = v.trend ? db::models::real32(*v.trend) : nlohmann::ordered_json(nullptr);
    j["days"] = v.days;
}

void to_json(nlohmann::ordered_json &j, const LearnerSignals &v) {
    j = nlohmann::ordered_json::object();
    j["vocab"] = v.vocab ? nlohmann::ordered_json(*v.vocab) : nlohmann::ordered_json(nullptr);
    j["diversity"] =
        v.diversity ? nlohmann::ordered_json(*v.diversity) : nlohmann::ordered_json(nullptr);
}

} // namespace lumora::learner_signals
