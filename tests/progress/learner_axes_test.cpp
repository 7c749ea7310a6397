/*
 * Checks how lists of stored attempts are folded into the per-skill summaries of the learner
 * profile: score, trend, weak items and trajectory. The rows are built in memory by small helpers,
 * which also write the JSON text the axis functions parse, so no database is involved. Rows go in
 * newest first, and most tests call one axis function directly, while the growth test goes through
 * the function that builds the whole profile. An axis with nothing to report comes back empty, so
 * a test dereferences a result only where its input must yield one.
 */
#include "progress/learner_axes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lumora::learner_axes {
namespace {

using db::models::DictationAttemptRow;
using db::models::PronunciationAttemptRow;

// A cue of 0 stands for "same as the id", so rows built without one each belong to a cue of their
// own and never look like retries.
DictationAttemptRow dictation(std::int64_t id, float score, std::string diff = "{}",
                              std::int64_t cue = 0) {
    DictationAttemptRow r;
    r.id = id;
    r.subtitle_id = cue ? cue : id;
    r.accuracy_score = score;
    r.word_diff_json = std::move(diff);
    return r;
}

// The cue equals the id, so no two of these rows form a retry. An empty score makes an unscored
// attempt, and the default "{}" holds no phonemes and no prosody.
PronunciationAttemptRow pron(std::int64_t id, std::optional<float> score, std::string raw = "{}",
                             std::optional<std::string> fidelity = std::nullopt) {
    PronunciationAttemptRow r;
    r.id = id;
    r.subtitle_id = id;
    r.pron_score = score;
    r.raw_json = std::move(raw);
    r.fidelity_json = std::move(fidelity);
    return r;
}

// Doubled braces are fmt's escape for literal ones. The word goes in without JSON escaping, so it
// must hold no quotes or backslashes.
std::string missing(const std::string &word) {
    return fmt::format(R"({{"ref":"{}","typed":null,"status":"missing"}})", word);
}
std::string wrong(const std::string &word) {
    return fmt::format(R"({{"ref":"{}","typed":"zz","status":"wrong"}})", word);
}
// An extra word has a null reference and stands only under "typed".
std::string extra(const std::string &word) {
    return fmt::format(R"({{"ref":null,"typed":"{}","status":"extra"}})", word);
}
std::string tokens(const std::vector<std::string> &t) {
    return fmt::format(R"({{"tokens":[{}]}})", fmt::join(t, ","));
}

// A comparison result with one word of the given phoneme accuracies.
std::string breakdown(const std::string &ipa, const std::vector<double> &acc) {
    // All phonemes share one label, so their accuracies pool into a single group whose mean and
    // size decide whether it is weak.
    std::vector<std::string> p;
    for (double a : acc)
        p.push_back(fmt::format(R"({{"expected_ipa":"{}","accuracy":{}}})", ipa, a));
    return fmt::format(R"({{"phoneme_breakdown":[{{"phonemes":[{}]}}]}})", fmt::join(p, ","));
}
// An assessment result in the "NBest" form.
std::string nbest(const std::string &ph, const std::vector<double> &acc) {
    std::vector<std::string> p;
    for (double a : acc)
        p.push_back(fmt::format(
            R"({{"Phoneme":"{}","PronunciationAssessment":{{"AccuracyScore":{}}}}})", ph, a));
    return fmt::format(R"({{"NBest":[{{"Words":[{{"Phonemes":[{}]}}]}}]}})", fmt::join(p, ","));
}

TEST(LearnerAxes, MeanAndMedian) {
    EXPECT_EQ(mean({}), std::nullopt);
    EXPECT_FLOAT_EQ(*mean({1.0f, 2.0f}), 1.5f);
    EXPECT_FLOAT_EQ(*mean({100.0f, 50.0f, 0.0f}), 50.0f);
    // The input is unsorted and even in number: sorted it is 5, 10, 20, 40, and the median is (10
    // + 20) / 2 = 15.
    EXPECT_FLOAT_EQ(median({40, 5, 20, 10}), 15.0f);
    EXPECT_FLOAT_EQ(median({3, 1, 2}), 2.0f);
}

TEST(LearnerAxes, ListeningScoreTrendAndAttempts) {
    // Position in the list decides what is recent, not the id: ten scores of 90 come first, then
    // ten of 70, then 10 for the rest.
    auto rows = [](int n) {
        std::vector<DictationAttemptRow> out;
        for (int i = 0; i < n; ++i)
            out.push_back(dictation(i + 1, i < 10 ? 90.0f : (i < 20 ? 70.0f : 10.0f)));
        return out;
    };
    auto a19 = *listening_axis(rows(19));
    EXPECT_FLOAT_EQ(*a19.score, (10 * 90.0f + 9 * 70.0f) / 19);
    // The trend compares the first ten scores with the ten after them, so 19 rows are one short of
    // having one.
    EXPECT_EQ(a19.trend, std::nullopt);
    auto a20 = *listening_axis(rows(20));
    // The mean of the first ten less the mean of the next ten: 90 - 70 = 20.
    EXPECT_FLOAT_EQ(*a20.trend, 20.0f);
    auto a50 = *listening_axis(rows(50));
    // (10 * 90 + 10 * 70) / 20 = 80. Counting the thirty scores of 10 as well would give 38. The
    // attempts figure still covers all 50 rows.
    EXPECT_FLOAT_EQ(*a50.score, 80.0f); // the newest 20 only
    EXPECT_EQ(a50.attempts, 50u);
    EXPECT_EQ(listening_axis({}), std::nullopt);
}

TEST(LearnerAxes, WeakWordsSkipFunctionWordsAndExtrasAndKeepFiveInOrder) {
    const auto axis = *listening_axis({
        dictation(1, 50,
                  tokens({missing("river"), missing("the"), extra("ghost"), missing("bb"),
                          missing("aa"), missing("cc"), missing("dd"), missing("ee")})),
        dictation(
            2, 50,
            tokens({wrong("river"), missing("the"), extra("ghost"), extra("ghost"), wrong("bb"),
                    wrong("aa"), wrong("cc"), wrong("dd"), wrong("ee"), missing("river")})),
    });
    // "river" is missed once in the first row and twice in the second. The other five words tie at
    // 2 and are ordered by label, not by first appearance ("bb" comes before "aa" in the input),
    // so "ee" falls off the list of five.
    std::vector<WeakItem> want = {{"river", 3, std::nullopt},
                                  {"aa", 2, std::nullopt},
                                  {"bb", 2, std::nullopt},
                                  {"cc", 2, std::nullopt},
                                  {"dd", 2, std::nullopt}};
    EXPECT_EQ(axis.weak_items, want);
    EXPECT_EQ(kFunctionWords.size(), 72u);
}

TEST(LearnerAxes, WeakPhonemesFromBothStoredFormats) {
    // Both builders have the same signature, so one loop holds the two stored formats to the same
    // results.
    for (auto make : {&breakdown, &nbest}) {
        auto weak = pronunciation_axis({pron(1, 90, make("θ", {70, 80, 85}))});
        ASSERT_TRUE(weak);
        ASSERT_EQ(weak->weak_items.size(), 1u);
        EXPECT_EQ(weak->weak_items[0].label, "θ");
        EXPECT_EQ(weak->weak_items[0].count, 3u);
        // (70 + 80 + 85) / 3 = 78.33 is weak, while the next check shows that a mean of exactly 80
        // is not. Two samples are too few, even with a mean of 10.
        EXPECT_NEAR(*weak->weak_items[0].score, 78.333f, 1e-3);
        EXPECT_TRUE(pronunciation_axis({pron(1, 90, make("θ", {80, 80, 80}))})->weak_items.empty());
        EXPECT_TRUE(pronunciation_axis({pron(1, 90, make("θ", {10, 10}))})->weak_items.empty());
    }
    // Unscored attempts still give phonemes; all unscored: no score, 0 attempts, weak items.
    auto unscored = *pronunciation_axis({pron(1, std::nullopt, breakdown("r", {50, 60, 70}))});
    EXPECT_EQ(unscored.score, std::nullopt);
    EXPECT_EQ(unscored.trend, std::nullopt);
    EXPECT_EQ(unscored.attempts, 0u);
    EXPECT_EQ(unscored.weak_items.size(), 1u);
    // With neither a score nor phonemes there is no axis at all, rather than one with empty
    // fields.
    EXPECT_EQ(pronunciation_axis({pron(1, std::nullopt)}), std::nullopt);
}

TEST(LearnerAxes, PhonemeParsingRules) {
    // The phoneme's own score when its assessment object is missing; empty or unscored entries
    // do not count; an empty breakdown does not fall through to the other format.
    EXPECT_EQ(parse_pronunciation_phonemes(
                  R"({"NBest":[{"Words":[{"Phonemes":[{"Phoneme":"a","AccuracyScore":40},
                      {"Phoneme":"","AccuracyScore":40},{"Phoneme":"b"}]}]}]})"),
              (std::vector<std::pair<std::string, float>>{{"a", 40.0f}}));
    EXPECT_TRUE(parse_pronunciation_phonemes(
                    R"({"phoneme_breakdown":[],"NBest":[{"Words":[{"Phonemes":[
                        {"Phoneme":"a","AccuracyScore":40}]}]}]})")
                    .empty());
    // Text that does not parse, or whose top level is not an object, gives an empty list instead
    // of an exception.
    EXPECT_TRUE(parse_pronunciation_phonemes("not json").empty());
    EXPECT_TRUE(parse_pronunciation_phonemes("[1,2]").empty());
}

TEST(LearnerAxes, ProsodyDimensionsPreferTheFidelityMeasures) {
    const std::string report =
        R"({"report":{"dimensions":{"melody":{"score":10},"emphasis":{"score":20},
            "stress":{"score":"x"},"rhythm":{"score":40}}}})";
    using Dims = std::vector<std::pair<std::string, double>>;
    // Usable fidelity measures replace the report as a whole: its emphasis of 20 is not merged in.
    // A score that is not a number is skipped, and the result has a fixed order, since the input
    // names rhythm before melody.
    EXPECT_EQ(row_prosody_dims(pron(1, 1, report, R"({"rhythm":90,"melody":70,"stress":"x"})")),
              (Dims{{"melody", 70}, {"rhythm", 90}}));
    // Fidelity data without one known measure, or that does not parse, falls back to the report.
    EXPECT_EQ(row_prosody_dims(pron(1, 1, report, R"({"other":1})")),
              (Dims{{"melody", 10}, {"emphasis", 20}, {"rhythm", 40}}));
    EXPECT_EQ(row_prosody_dims(pron(1, 1, report, "broken")),
              (Dims{{"melody", 10}, {"emphasis", 20}, {"rhythm", 40}}));

    auto axis = *prosody_axis(
        {pron(1, 1, report, R"({"melody":70,"rhythm":90})"), pron(2, 1, report), pron(3, 1, "{}")});
    EXPECT_EQ(axis.attempts, 2u);
    // Each row is averaged first: (70 + 90) / 2 = 80 and (10 + 20 + 40) / 3 = 23.33. The axis
    // score is the mean of those two, and the third row, having no dimensions, is not counted.
    EXPECT_FLOAT_EQ(*axis.score, (80.0f + 70.0f / 3) / 2);
    ASSERT_EQ(axis.weak_items.size(), 3u);
    // Weak items run from the lowest mean up: emphasis 20 from one row, melody (70 + 10) / 2 = 40
    // from two, which leaves rhythm at (90 + 40) / 2 = 65 for last.
    EXPECT_EQ(axis.weak_items[0], (WeakItem{"emphasis", 1, 20.0f}));
    EXPECT_EQ(axis.weak_items[1], (WeakItem{"melody", 2, 40.0f}));
    EXPECT_EQ(prosody_axis({pron(1, 1, "{}")}), std::nullopt);
}

TEST(LearnerAxes, ProductionLeavesOutOtherAndSingleTotals) {
    std::vector<db::agent::AgentWeakPattern> patterns = {
        {"grammar", 3, 9}, {"other", 4, 8}, {"a", 1, 5}, {"b", 1, 4},
        {"c", 1, 3},       {"d", 1, 2},     {"e", 1, 2}, {"once", 1, 1}};
    // The last figure of a pattern is the one that counts: "a" stays with 5 although its middle
    // figure is 1. "other" is dropped despite its 8 and "once" for its total of 1, and "e" is the
    // sixth, past the limit of five.
    auto axis = *production_axis(patterns);
    EXPECT_EQ(axis.weak_items.size(), 5u);
    EXPECT_EQ(axis.weak_items.front(), (WeakItem{"grammar", 9, std::nullopt}));
    EXPECT_EQ(axis.weak_items.back().label, "d");
    EXPECT_EQ(axis.score, std::nullopt);
    EXPECT_EQ(production_axis({{"other", 2, 9}, {"once", 1, 1}}), std::nullopt);
}

TEST(LearnerAxes, TrajectoryGrowthAndRetryGain) {
    // Attempts numbered 1..n in time; the newest 50 and the oldest 50 as the command reads them.
    auto windows = [](int n) {
        // The score equals the id. For n = 60 the recent list runs from 60 down to 11 and the
        // oldest from 1 up to 50, so the two windows overlap.
        std::vector<PronunciationAttemptRow> recent, oldest;
        for (int id = n; id > std::max(0, n - 50); --id)
            recent.push_back(pron(id, static_cast<float>(id)));
        for (int id = 1; id <= std::min(n, 50); ++id)
            oldest.push_back(pron(id, static_cast<float>(id)));
        return build({}, recent, {}, {}, oldest);
    };
    auto sixty = windows(60).pronunciation->trajectory;
    ASSERT_TRUE(sixty);
    // The start is the mean of the first ten scores, 1 to 10, which is 5.5.
    EXPECT_FLOAT_EQ(*sixty->initial_score, 5.5f);
    // Growth is the axis score, the mean of the newest twenty (41 to 60, so 50.5), less that
    // start.
    EXPECT_FLOAT_EQ(*sixty->growth, 50.5f - 5.5f);
    auto forty = windows(40).pronunciation->trajectory;
    ASSERT_TRUE(forty);
    EXPECT_FLOAT_EQ(*forty->initial_score, 5.5f);
    EXPECT_EQ(forty->growth, std::nullopt);

    // Gains per retried cue: newest minus oldest in the window.
    auto retried = [](std::vector<std::pair<float, float>> cues) {
        // Ids count down, so the list is newest first and each pair reads as newer score, then
        // older: {90, 70} is a gain of 20.
        std::vector<ScoredAttempt> out;
        std::int64_t id = 100;
        for (std::size_t c = 0; c < cues.size(); ++c) {
            out.push_back({id--, static_cast<std::int64_t>(c), cues[c].first});
            out.push_back({id--, static_cast<std::int64_t>(c), cues[c].second});
        }
        return out;
    };
    // One retried cue is counted but yields no gain figure.
    EXPECT_EQ(per_item_retry(retried({{90, 70}})),
              (std::pair<std::optional<float>, std::uint32_t>{std::nullopt, 1}));
    auto two = axis_trajectory(retried({{90, 70}, {50, 60}}), {}, 80.0f);
    ASSERT_TRUE(two);
    // Two gains, 20 and -10, are still too few for a figure, yet the count alone is enough for a
    // trajectory to exist.
    EXPECT_EQ(two->retry_gain, std::nullopt);
    EXPECT_EQ(two->retry_items, 2u);
    EXPECT_EQ(two->initial_score, std::nullopt);
    auto four = axis_trajectory(retried({{15, 10}, {30, 20}, {40, 20}, {90, 50}}), {}, 1.0f);
    // The gains are 5, 10, 20 and 40. Their median is (10 + 20) / 2 = 15, where the mean would be
    // 18.75.
    EXPECT_FLOAT_EQ(*four->retry_gain, 15.0f);
    // No cue is repeated and two old attempts are too few for a start, so there is no trajectory.
    EXPECT_EQ(axis_trajectory({{1, 1, 50}, {2, 2, 60}}, {{3, 3, 1}, {4, 4, 2}}, 50.0f),
              std::nullopt);
}

TEST(LearnerAxes, JsonFormWritesEveryKey) {
    // An ordered_json object keeps insertion order, so comparing the dumped text fixes the order
    // of the keys as well as the explicit nulls.
    EXPECT_EQ(nlohmann::ordered_json(LearnerAxes{}).dump(),
              R"({"listening":null,"pronunciation":null,"prosody":null,"production":null})");
    AxisSummary s;
    s.attempts = 3;
    s.score = 1.5f;
    s.weak_items.push_back({"x", 2, std::nullopt});
    EXPECT_EQ(nlohmann::ordered_json(s).dump(),
              R"({"score":1.5,"trend":null,"attempts":3,"weak_items":[{"label":"x","count":2,)"
              R"("score":null}],"trajectory":null})");
}

} // namespace
} // namespace lumora::learner_axes
