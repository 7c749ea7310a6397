// The figures of one text: tokens, MATTR, MTLD, the sampled ratio and the length figures.
#include "progress/language/metrics.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::language::metrics {
namespace {

using Tokens = std::vector<std::string>;

Tokens words(std::size_t n, const std::string &prefix = "w") {
    Tokens out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(prefix + std::to_string(i));
    return out;
}

std::string joined(const Tokens &t) {
    std::string s;
    for (const auto &w : t)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

TEST(LexicalMetrics, TokenizeCases) {
    const struct {
        std::string text;
        Tokens want;
    } cases[] = {
        {"", {}},
        {"[Music] Hello (laughs) world", {"hello", "world"}},
        {"(well, yes) ok", {"well", "yes", "ok"}},
        {"In 2024 we had 3.5 covid19 cases", {"in", "we", "had", "covid19", "cases"}},
        {"Don\u2019t STOP", {"don\u2019t", "stop"}},
        {"well-known", {"well", "known"}},
        {"我们是学生", {"我", "们", "是", "学", "生"}},
        // One pass: only the inner run goes.
        {"[a [b] c]", {"a", "c"}},
        // Marks and joiners are word characters inside brackets; "½" is not.
        {"x (cafe\u0301) (a\u200Db) (a\u00BD) y", {"x", "a", "y"}},
        {"\u039F\u0394\u039F\u03A3 U.S.A", {"\u03BF\u03B4\u03BF\u03C2", "u.s.a"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tokenize::tokenize(c.text), c.want) << c.text;
}

// Cue lines carry markup; it counts for nothing, and each cue is read on its own, so a tag one
// cue leaves open takes none of the next cues' words.
TEST(LexicalMetrics, MarkupIsNoWords) {
    const auto joined = [](std::initializer_list<const char *> cues) {
        std::string text;
        for (const char *cue : cues)
            append_cue(text, cue, "en");
        return text;
    };
    const auto plain = compute_all_metrics("The cat sat on the mat. And the dog ran");
    const auto tagged = compute_all_metrics(
        joined({R"(<i>The cat</i> <font color="#ff0">sat</font> on <b>the</b> mat.)",
                R"({\an8}And the dog <u>ran</u>)"}));
    EXPECT_EQ(tagged.tokens, 10u);
    EXPECT_EQ(tagged.types, plain.types);
    EXPECT_EQ(tagged.avg_word_length, plain.avg_word_length);
    EXPECT_EQ(tagged.avg_sentence_length, plain.avg_sentence_length);

    for (const char *open : {R"(One {\an8 two three)", "One <b two three"}) {
        const auto m = compute_all_metrics(
            joined({open, "four five six}", "seven> eight nine", "ten eleven twelve"}));
        EXPECT_EQ(m.tokens, compute_all_metrics(joined({open})).tokens + 9) << open;
    }
}

TEST(LexicalMetrics, EmptyTextHasOnlyCounts) {
    const auto m = compute_all_metrics("");
    EXPECT_EQ(m.tokens, 0u);
    EXPECT_EQ(m.types, 0u);
    EXPECT_EQ(m.ttr, 0.0);
    EXPECT_FALSE(m.mattr || m.mtld || m.vocd_d || m.avg_word_length || m.avg_sentence_length);
    EXPECT_FALSE(m.is_reliable);
}

TEST(LexicalMetrics, MattrWindow) {
    EXPECT_FALSE(mattr::mattr(words(49)));
    auto fifty = words(50);
    fifty[10] = fifty[0]; // 49 types
    EXPECT_DOUBLE_EQ(*mattr::mattr(fifty), 49.0 / 50);

    auto repeat_second = words(50);
    repeat_second.push_back(repeat_second[1]);
    EXPECT_DOUBLE_EQ(*mattr::mattr(repeat_second), 0.99);
    auto repeat_first = words(50);
    repeat_first.push_back(repeat_first[0]);
    EXPECT_DOUBLE_EQ(*mattr::mattr(repeat_first), 1.0);
}

TEST(LexicalMetrics, MtldAndSampledRatio) {
    Tokens alternating;
    for (int i = 0; i < 100; ++i)
        alternating.push_back(i % 2 ? "b" : "a");
    EXPECT_DOUBLE_EQ(*mtld::mtld(alternating), 100.0 / 33);

    EXPECT_FALSE(mtld::mtld(words(99)));
    EXPECT_FALSE(vocd_d::vocd_d(words(99)));
    EXPECT_FALSE(compute_all_metrics(joined(words(99))).is_reliable);
    const auto hundred = compute_all_metrics(joined(words(100)));
    EXPECT_TRUE(hundred.is_reliable && hundred.mtld && hundred.vocd_d);
    // Every token distinct: no factor completes and the remainder adds nothing.
    EXPECT_DOUBLE_EQ(*hundred.mtld, 100.0);
    EXPECT_DOUBLE_EQ(mtld::mtld_one_way(words(7)), 7.0);
    EXPECT_EQ(mtld::mtld_one_way({}), 0.0);

    const auto same = compute_all_metrics(joined(Tokens(100, "word")));
    EXPECT_DOUBLE_EQ(same.ttr, 0.01);
    EXPECT_DOUBLE_EQ(*same.mattr, 0.02);
    EXPECT_NEAR(*same.vocd_d, 1.0 / 42, 1e-12);
    EXPECT_DOUBLE_EQ(*same.mtld, 2.0);
    EXPECT_DOUBLE_EQ(*same.avg_word_length, 4.0);
}

TEST(LexicalMetrics, SampledRatioDrawsDistinctPositions) {
    // A source that always answers 0 still yields 42 distinct positions (Floyd's rule), so a text
    // of distinct tokens measures 1.0 whatever the draws.
    const RandomSource zeros = [](std::uint64_t) { return std::uint64_t{0}; };
    EXPECT_DOUBLE_EQ(*vocd_d::vocd_d(words(100), zeros), 1.0);
    // Half the tokens one word: the mean of the draws lies near the expected sample ratio.
    Tokens half = words(50);
    for (int i = 0; i < 50; ++i)
        half.push_back("same");
    const double v = *vocd_d::vocd_d(half);
    EXPECT_GT(v, 0.4);
    EXPECT_LT(v, 0.7);
}

TEST(LexicalMetrics, SentenceLength) {
    const auto m = compute_all_metrics("It costs 3.5 dollars. Really!");
    EXPECT_EQ(m.tokens, 4u);
    EXPECT_DOUBLE_EQ(*m.avg_sentence_length, 4.0 / 3);
    EXPECT_DOUBLE_EQ(*auxiliary::avg_sentence_length("one two three", 3), 3.0);
    EXPECT_FALSE(auxiliary::avg_sentence_length("12. 34!", 2));
    EXPECT_FALSE(auxiliary::avg_sentence_length("anything", 0));
}

} // namespace
} // namespace lumora::language::metrics
