/*
 * Checks how the stored word diffs of dictation attempts are tallied into missing, wrong and extra
 * counts per word, including diffs that must add nothing.
 */
#include "progress/dictation/word_errors.hpp"

#include <gtest/gtest.h>

namespace lumora::dictation_words {
namespace {

db::models::DictationAttemptRow attempt(std::string word_diff_json) {
    db::models::DictationAttemptRow row;
    row.word_diff_json = std::move(word_diff_json);
    return row;
}

TEST(DictationWordErrors, TallyPerLowerCasedWord) {
    // An extra word is tallied under what was typed, the others under the reference; a wrong token
    // without a reference, an unlisted status or a diff of another shape adds nothing. A "ref" of
    // 5 blocks the fallback to "reference", so "bird" is absent.
    const auto counts = count_word_errors({
        attempt(R"({"tokens":[{"ref":"Cat","typed":null,"status":"missing"},
                              {"ref":"dog","typed":"dog","status":"correct"}]})"),
        attempt(R"({"tokens":[{"ref":"cat","typed":"cap","status":"wrong"},
                              {"ref":null,"typed":"Um","status":"extra"},
                              {"ref":null,"typed":"x","status":"wrong"},
                              {"reference":"ÉTÉ","status":"missing"},
                              {"ref":5,"reference":"bird","status":"missing"},
                              {"ref":"owl","status":"skipped"}]})"),
        attempt(R"([{"ref":"cat","status":"missing"}])"),
        attempt(R"({"tokens":{"ref":"cat"}})"),
        attempt("not json"),
    });
    // Counts stand in the order missing, wrong, extra; "Cat" and "cat" meet in one entry.
    const std::unordered_map<std::string, WordErrorCounts> expected{
        {"cat", {1, 1, 0}},
        {"um", {0, 0, 1}},
        {"été", {1, 0, 0}},
    };
    EXPECT_EQ(counts, expected);
    EXPECT_TRUE(count_word_errors({}).empty());
}

} // namespace
} // namespace lumora::dictation_words
