/*
 * Turns stored dictation and pronunciation attempts and weak-pattern totals into four optional
 * axes: listening, pronunciation, prosody and production. The first three reduce their rows to
 * scores, from which come a recent average, a trend and a trajectory against the earliest
 * attempts; production has weak items alone. Attempts are not sorted here: recent lists must
 * arrive newest first and oldest lists oldest first, or trend, growth and retry gain lose their
 * meaning. An axis without usable data stays empty and is written as null. Stored JSON is read
 * leniently, so text that does not parse counts as having no values.
 */
#include "progress/learner_axes.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "progress/dictation/word_errors.hpp"

namespace lumora::learner_axes {

namespace {

using db::models::DictationAttemptRow;
using db::models::PronunciationAttemptRow;
using Json = nlohmann::json;

constexpr std::size_t kScoreWindow = 20;
// Must stay half of kScoreWindow, because the trend compares two adjacent halves of that window.
// The divisors in score_and_trend are written as 10.0f and have to change along with it.
constexpr std::size_t kTrendHalf = 10;
constexpr std::size_t kMaxWeakItems = 5;
constexpr std::size_t kEarliestWindow = 10;
// With fewer early attempts than this, no initial score is given, and hence no growth.
constexpr std::size_t kMinEarliest = 5;
// Compared with a strict less-than, so a mean of exactly 80 is not weak.
constexpr float kWeakPhonemeBelow = 80.0f;

// A missing value becomes an explicit null, so the key is still present in the output.
nlohmann::ordered_json opt_real(const std::optional<float> &v) {
    return v ? db::models::real32(*v) : nlohmann::ordered_json(nullptr);
}

// Stable insertion sort: defined for any comparator, so scores that do not compare (NaN) leave
// the order as it was instead of breaking the sort. The lists are short.
template <typename T, typename Less> void stable_sort_any(std::vector<T> &v, Less less) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        for (std::size_t j = i; j > 0 && less(v[j], v[j - 1]); --j)
            std::swap(v[j], v[j - 1]);
    }
}

// Sums the half-open range [from, to); `to` must not exceed the size, as nothing here checks it.
float sum_of(const std::vector<float> &v, std::size_t from, std::size_t to) {
    float s = 0.0f;
    for (std::size_t i = from; i < to; ++i)
        s += v[i];
    return s;
}

// Score over the newest twenty, trend of the newest ten against the ten before; `newest_first`
// is not empty.
void score_and_trend(const std::vector<float> &newest_first, AxisSummary &out) {
    // With 25 scores the first 20 are averaged, with 8 all 8 are. An empty list would divide by
    // zero.
    const std::size_t n = std::min(newest_first.size(), kScoreWindow);
    out.score = sum_of(newest_first, 0, n) / static_cast<float>(n);
    // Needs both halves complete, so 19 scores leave the trend unset. If the newest ten average 85
    // and the ten before 78, the trend is +7; a positive value means improvement.
    if (newest_first.size() >= kScoreWindow)
        out.trend = sum_of(newest_first, 0, kTrendHalf) / 10.0f -
                    sum_of(newest_first, kTrendHalf, kScoreWindow) / 10.0f;
}

// Score ascending, then label: the order of the phoneme and prosody items.
void order_by_score(std::vector<WeakItem> &items) {
    // Ties fall back to the label, so the iteration order of the phoneme hash map does not show in
    // the result. A missing score would sort as 0, though both callers fill it in first.
    stable_sort_any(items, [](const WeakItem &a, const WeakItem &b) {
        const float x = a.score.value_or(0.0f), y = b.score.value_or(0.0f);
        if (x < y)
            return true;
        if (y < x)
            return false;
        return a.label < b.label;
    });
    // Cutting after the sort keeps the lowest scores.
    if (items.size() > kMaxWeakItems)
        items.resize(kMaxWeakItems);
}

// Integers and reals are both accepted; a number stored as a string gives none.
std::optional<float> number_at(const Json &obj, const char *key) {
    if (!obj.is_object())
        return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return std::nullopt;
    return static_cast<float>(it->get<double>());
}

std::string string_at(const Json &obj, const char *key) {
    if (!obj.is_object())
        return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer refers into `obj`, so it is valid only while that document lives unchanged.
const Json *array_at(const Json &obj, const char *key) {
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? &*it : nullptr;
}

// With exceptions turned off, invalid text yields a discarded value instead of throwing. That
// value is neither an object nor an array, so the lookups that follow find nothing.
Json parse_or_null(std::string_view text) { return Json::parse(text, nullptr, false); }

// Always holds a value; the optional return type lets it serve scored_list in the same way as
// pron_scored and prosody_scored.
std::optional<ScoredAttempt> dictation_scored(const DictationAttemptRow &r) {
    return ScoredAttempt{r.id, r.subtitle_id, r.accuracy_score};
}

// Rows without a score are dropped and the rest keep their order, which per_item_retry and
// axis_trajectory depend on.
template <typename Row, typename F>
std::vector<ScoredAttempt> scored_list(const std::vector<Row> &rows, F to_scored) {
    std::vector<ScoredAttempt> out;
    for (const auto &r : rows)
        if (auto s = to_scored(r))
            out.push_back(*s);
    return out;
}

} // namespace

// ---- JSON ---------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json &j, const WeakItem &v) {
    // The ordered JSON type keeps insertion order, so the sequence of these assignments is the key
    // order in the output.
    j = nlohmann::ordered_json::object();
    j["label"] = v.label;
    j["count"] = v.count;
    j["score"] = opt_real(v.score);
}

void to_json(nlohmann::ordered_json &j, const AxisTrajectory &v) {
    j = nlohmann::ordered_json::object();
    j["initial_score"] = opt_real(v.initial_score);
    j["growth"] = opt_real(v.growth);
    j["retry_gain"] = opt_real(v.retry_gain);
    j["retry_items"] = v.retry_items;
}

void to_json(nlohmann::ordered_json &j, const AxisSummary &v) {
    j = nlohmann::ordered_json::object();
    j["score"] = opt_real(v.score);
    j["trend"] = opt_real(v.trend);
    j["attempts"] = v.attempts;
    // Created as an array up front, so an axis with no weak items writes [] and not null.
    j["weak_items"] = nlohmann::ordered_json::array();
    for (const auto &w : v.weak_items)
        j["weak_items"].push_back(w);
    j["trajectory"] =
        v.trajectory ? nlohmann::ordered_json(*v.trajectory) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json &j, const LearnerAxes &v) {
    // An absent axis is written as null, so all four keys appear in the output.
    auto axis = [](const std::optional<AxisSummary> &a) {
        return a ? nlohmann::ordered_json(*a) : nlohmann::ordered_json(nullptr);
    };
    j = nlohmann::ordered_json::object();
    j["listening"] = axis(v.listening);
    j["pronunciation"] = axis(v.pronunciation);
    j["prosody"] = axis(v.prosody);
    j["production"] = axis(v.production);
}

// ---- arithmetic ---------------------------------------------------------------------------

std::optional<float> mean(const std::vector<float> &values) {
    if (values.empty())
        return std::nullopt;
    // Summed in double so a long list of scores does not lose the small ones.
    double sum = 0.0;
    for (float v : values)
        sum += v;
    return static_cast<float>(sum / static_cast<double>(values.size()));
}

// Takes a copy because it sorts. The list must not be empty: for n = 0 the even branch would read
// before the start. The scores 4, -2, 9, 6 sort to -2, 4, 6, 9 and give (4 + 6) / 2 = 5.
float median(std::vector<float> values) {
    stable_sort_any(values, [](float a, float b) { return a < b; });
    const std::size_t n = values.size();
    if (n % 2 == 1)
        return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) * 0.5f;
}

// ---- axes ---------------------------------------------------------------------------------

std::optional<AxisSummary> listening_axis(const std::vector<DictationAttemptRow> &rows) {
    // Returning early also meets score_and_trend's need for at least one score.
    if (rows.empty())
        return std::nullopt;
    AxisSummary out;
    std::vector<float> scores;
    scores.reserve(rows.size());
    for (const auto &r : rows)
        scores.push_back(r.accuracy_score);
    score_and_trend(scores, out);
    out.attempts = static_cast<std::uint32_t>(rows.size());

    // The set holds views into kFunctionWords, so no word is copied; that list has to outlive the
    // set.
    const std::unordered_set<std::string_view> function_words(kFunctionWords.begin(),
                                                              kFunctionWords.end());
    // Word errors are counted over all the rows passed in, not just the twenty behind the score.
    for (const auto &[word, c] : dictation_words::count_word_errors(rows)) {
        const std::uint32_t count = c.missing + c.wrong;
        // A single slip is not reported, and function words are left out however often they fail.
        // One missing and one wrong occurrence of the same word add up to 2 and qualify.
        if (count >= 2 && !function_words.contains(word))
            out.weak_items.push_back({word, count, std::nullopt});
    }
    // Most errors first, then by label, so words with equal counts come out in a fixed order.
    std::sort(out.weak_items.begin(), out.weak_items.end(),
              [](const WeakItem &a, const WeakItem &b) {
                  return a.count != b.count ? a.count > b.count : a.label < b.label;
              });
    if (out.weak_items.size() > kMaxWeakItems)
        out.weak_items.resize(kMaxWeakItems);
    return out;
}

// Scores and phonemes are gathered independently: a row without a score can still contribute
// phonemes, and `attempts` counts the scored rows alone.
std::optional<AxisSummary> pronunciation_axis(const std::vector<PronunciationAttemptRow> &rows) {
    AxisSummary out;
    std::vector<float> scores;
    struct Tally {
        float sum = 0.0f;
        std::uint32_t count = 0;
    };
    std::unordered_map<std::string, Tally> phonemes;
    for (const auto &r : rows) {
        if (auto s = pron_scored(r))
            scores.push_back(s->score);
        for (const auto &[phoneme, accuracy] : parse_pronunciation_phonemes(r.raw_json)) {
            auto &t = phonemes[phoneme];
            t.sum += accuracy;
            ++t.count;
        }
    }
    for (const auto &[phoneme, t] : phonemes) {
        const float m = t.sum / static_cast<float>(t.count);
        // A phoneme needs three observations before its mean counts. Accuracies 70, 80 and 84
        // average 78 and are listed; two observations at 40 are not.
        if (t.count >= 3 && m < kWeakPhonemeBelow)
            out.weak_items.push_back({phoneme, t.count, m});
    }
    // Weak phonemes alone are enough for an axis, which then has no score or trend and reports 0
    // attempts.
    if (scores.empty() && out.weak_items.empty())
        return std::nullopt;
    // Guards the division in score_and_trend, since the scores may be empty here.
    if (!scores.empty())
        score_and_trend(scores, out);
    out.attempts = static_cast<std::uint32_t>(scores.size());
    order_by_score(out.weak_items);
    return out;
}

std::optional<AxisSummary> prosody_axis(const std::vector<PronunciationAttemptRow> &rows) {
    std::vector<float> scores;
    // `dims` and `sums` run in parallel: entry i of one belongs to entry i of the other, so both
    // must grow together.
    std::vector<WeakItem> dims; // in first-seen order; at most four
    std::vector<float> sums;
    for (const auto &r : rows) {
        const auto values = row_prosody_dims(r);
        // A row with no dimensions is not an attempt on this axis; skipping it also avoids
        // dividing by zero below.
        if (values.empty())
            continue;
        float row_sum = 0.0f;
        for (const auto &[name, value] : values) {
            const float f = static_cast<float>(value);
            row_sum += f;
            auto it = std::find_if(dims.begin(), dims.end(),
                                   [&](const WeakItem &w) { return w.label == name; });
            if (it == dims.end()) {
                dims.push_back({name, 0, std::nullopt});
                sums.push_back(0.0f);
                // push_back may move the elements and invalidate the iterator, so it is taken
                // again before use.
                it = dims.end() - 1;
            }
            sums[static_cast<std::size_t>(it - dims.begin())] += f;
            ++it->count;
        }
        // Averages the dimensions this row has: 80 and 60 give 70, and an absent dimension does
        // not count as 0.
        scores.push_back(row_sum / static_cast<float>(values.size()));
    }
    if (scores.empty())
        return std::nullopt;
    AxisSummary out;
    score_and_trend(scores, out);
    out.attempts = static_cast<std::uint32_t>(scores.size());
    // The count is at least 1, because an entry is counted in the same pass that creates it.
    for (std::size_t i = 0; i < dims.size(); ++i)
        dims[i].score = sums[i] / static_cast<float>(dims[i].count);
    // No threshold applies here, so strong dimensions are listed too; the result is a ranking from
    // the lowest mean upward.
    out.weak_items = std::move(dims);
    order_by_score(out.weak_items);
    return out;
}

// Takes the first five qualifying patterns in the order given, so the caller's order decides which
// are kept. Score, trend and trajectory stay unset on this axis.
std::optional<AxisSummary>
production_axis(const std::vector<db::agent::AgentWeakPattern> &patterns) {
    AxisSummary out;
    for (const auto &p : patterns) {
        if (out.weak_items.size() == kMaxWeakItems)
            break;
        // Requiring a total of at least 2 drops one-off patterns and also rules out negative
        // totals before the cast to unsigned.
        if (p.total >= 2 && p.category != "other")
            out.weak_items.push_back(
                {p.category, static_cast<std::uint32_t>(p.total), std::nullopt});
    }
    if (out.weak_items.empty())
        return std::nullopt;
    return out;
}

// ---- trajectory ---------------------------------------------------------------------------

std::pair<std::optional<float>, std::uint32_t>
per_item_retry(const std::vector<ScoredAttempt> &recent) {
    // Relies on newest-first input: the first score seen for a cue is its newest, and each later
    // one overwrites `oldest`. Scores 90, 75, 60 for one cue end as newest 90 and oldest 60, a
    // gain of 30.
    struct Cue {
        float newest = 0, oldest = 0;
        std::uint32_t attempts = 0;
    };
    std::unordered_map<std::int64_t, Cue> cues;
    for (const auto &a : recent) {
        auto &c = cues[a.cue_id];
        if (c.attempts == 0)
            c.newest = a.score;
        c.oldest = a.score;
        ++c.attempts;
    }
    std::vector<float> gains;
    for (const auto &[cue, c] : cues)
        if (c.attempts >= 2)
            gains.push_back(c.newest - c.oldest);
    const auto items = static_cast<std::uint32_t>(gains.size());
    // Fewer than three retried cues are too few for a median, but their number is still returned,
    // so a caller can tell some retries from none.
    if (gains.size() < 3)
        return {std::nullopt, items};
    return {median(std::move(gains)), items};
}

std::optional<AxisTrajectory> axis_trajectory(const std::vector<ScoredAttempt> &recent,
                                              const std::vector<ScoredAttempt> &oldest,
                                              std::optional<float> current) {
    const auto [gain, items] = per_item_retry(recent);
    const std::size_t earliest = std::min(oldest.size(), kEarliestWindow);
    // There is no trajectory when no cue was retried and the early attempts are too few. One
    // retried cue is enough to return one, even with no gain value in it.
    if (items == 0 && earliest < kMinEarliest)
        return std::nullopt;
    AxisTrajectory t;
    t.retry_gain = gain;
    t.retry_items = items;
    if (earliest >= kMinEarliest) {
        std::vector<float> first;
        for (std::size_t i = 0; i < earliest; ++i)
            first.push_back(oldest[i].score);
        t.initial_score = sum_of(first, 0, first.size()) / static_cast<float>(first.size());
        // Growth is meaningful only if the early attempts lie outside the recent list. When a
        // learner has 12 attempts and both lists contain them all, the ids overlap and growth
        // stays unset, as the same attempts would be on both sides.
        std::unordered_set<std::int64_t> recent_ids;
        for (const auto &a : recent)
            recent_ids.insert(a.id);
        const bool overlap =
            std::any_of(oldest.begin(), oldest.begin() + earliest,
                        [&](const ScoredAttempt &a) { return recent_ids.contains(a.id); });
        // An early mean of 60 and a current score of 78 give a growth of +18. `current` may be
        // missing when the pronunciation axis rests on phonemes alone.
        if (current && !overlap)
            t.growth = *current - *t.initial_score;
    }
    return t;
}

// ---- rows ---------------------------------------------------------------------------------

std::optional<ScoredAttempt> pron_scored(const PronunciationAttemptRow &row) {
    // The overall score is preferred and the accuracy score is the substitute; a row with neither
    // is not a scored attempt.
    const auto score = row.pron_score ? row.pron_score : row.accuracy_score;
    if (!score)
        return std::nullopt;
    return ScoredAttempt{row.id, row.subtitle_id, *score};
}

// Must use the same per-row mean as prosody_axis, because axis_trajectory subtracts an average of
// these values from that axis's score.
std::optional<ScoredAttempt> prosody_scored(const PronunciationAttemptRow &row) {
    const auto dims = row_prosody_dims(row);
    if (dims.empty())
        return std::nullopt;
    float sum = 0.0f;
    for (const auto &d : dims)
        sum += static_cast<float>(d.second);
    return ScoredAttempt{row.id, row.subtitle_id, sum / static_cast<float>(dims.size())};
}

// Reads the dimensions from the fidelity JSON or else from the raw report, in the order of
// kProsodyDims. Values that are not numbers are skipped.
std::vector<std::pair<std::string, double>> row_prosody_dims(const PronunciationAttemptRow &row) {
    std::vector<std::pair<std::string, double>> out;
    if (row.fidelity_json) {
        const Json fidelity = parse_or_null(*row.fidelity_json);
        if (fidelity.is_object())
            for (auto name : kProsodyDims) {
                auto it = fidelity.find(std::string(name));
                if (it != fidelity.end() && it->is_number())
                    out.emplace_back(std::string(name), it->get<double>());
            }
        // The two places are never mixed: one numeric dimension in the fidelity JSON is enough for
        // the raw report to be ignored.
        if (!out.empty())
            return out;
    }
    const Json raw = parse_or_null(row.raw_json);
    if (!raw.is_object())
        return out;
    auto report = raw.find("report");
    if (report == raw.end() || !report->is_object())
        return out;
    auto dims = report->find("dimensions");
    if (dims == report->end() || !dims->is_object())
        return out;
    // Here each dimension is an object with a "score" inside, whereas the fidelity JSON holds the
    // number directly.
    for (auto name : kProsodyDims) {
        auto it = dims->find(std::string(name));
        if (it == dims->end() || !it->is_object())
            continue;
        auto score = it->find("score");
        if (score != it->end() && score->is_number())
            out.emplace_back(std::string(name), score->get<double>());
    }
    return out;
}

// Understands two layouts, "phoneme_breakdown" and "NBest", and returns the phonemes in document
// order with repeats kept, since pronunciation_axis counts each occurrence.
std::vector<std::pair<std::string, float>> parse_pronunciation_phonemes(std::string_view raw_json) {
    std::vector<std::pair<std::string, float>> out;
    const Json root = parse_or_null(raw_json);
    // An entry needs both a label and a numeric accuracy; otherwise it is dropped, so it does not
    // count as 0.
    auto take = [&out](std::string phoneme, std::optional<float> accuracy) {
        if (accuracy && !phoneme.empty())
            out.emplace_back(std::move(phoneme), *accuracy);
    };
    // The array's presence selects this layout, so an empty breakdown returns no phonemes and
    // "NBest" is not tried.
    if (const Json *breakdown = array_at(root, "phoneme_breakdown")) {
        for (const auto &word : *breakdown)
            if (const Json *phonemes = array_at(word, "phonemes"))
                for (const auto &p : *phonemes)
                    take(string_at(p, "expected_ipa"), number_at(p, "accuracy"));
        return out;
    }
    const Json *nbest = array_at(root, "NBest");
    if (!nbest || nbest->empty())
        return out;
    // Only the first candidate is read; the others would count the same utterance again.
    const Json *words = array_at((*nbest)[0], "Words");
    if (!words)
        return out;
    for (const auto &word : *words) {
        const Json *phonemes = array_at(word, "Phonemes");
        if (!phonemes)
            continue;
        for (const auto &p : *phonemes) {
            std::optional<float> accuracy;
            auto assessment = p.is_object() ? p.find("PronunciationAssessment") : p.end();
            // The nested score takes precedence as soon as its key exists. If it is there but not
            // a number, the entry is dropped without trying the flat field.
            if (assessment != p.end() && assessment->is_object() &&
                assessment->contains("AccuracyScore"))
                accuracy = number_at(*assessment, "AccuracyScore");
            else
                accuracy = number_at(p, "AccuracyScore");
            take(string_at(p, "Phoneme"), accuracy);
        }
    }
    return out;
}

// ---- the whole model ----------------------------------------------------------------------

LearnerAxes build(const std::vector<DictationAttemptRow> &recent_dictation,
                  const std::vector<PronunciationAttemptRow> &recent_pronunciation,
                  const std::vector<db::agent::AgentWeakPattern> &weak_patterns,
                  const std::vector<DictationAttemptRow> &oldest_dictation,
                  const std::vector<PronunciationAttemptRow> &oldest_pronunciation) {
    // Each trajectory is attached after its axis is built, because it needs that axis's score as
    // the current value; an axis that is absent gets none, even if old attempts exist.
    LearnerAxes out;
    out.listening = listening_axis(recent_dictation);
    if (out.listening)
        out.listening->trajectory =
            axis_trajectory(scored_list(recent_dictation, dictation_scored),
                            scored_list(oldest_dictation, dictation_scored), out.listening->score);
    out.pronunciation = pronunciation_axis(recent_pronunciation);
    if (out.pronunciation)
        out.pronunciation->trajectory = axis_trajectory(
            scored_list(recent_pronunciation, pron_scored),
            scored_list(oldest_pronunciation, pron_scored), out.pronunciation->score);
    // Draws on the same rows as the pronunciation axis but scores them by their prosody
    // dimensions, so the two axes can report different attempt counts.
    out.prosody = prosody_axis(recent_pronunciation);
    if (out.prosody)
        out.prosody->trajectory =
            axis_trajectory(scored_list(recent_pronunciation, prosody_scored),
                            scored_list(oldest_pronunciation, prosody_scored), out.prosody->score);
    out.production = production_axis(weak_patterns);
    return out;
}

} // namespace lumora::learner_axes
