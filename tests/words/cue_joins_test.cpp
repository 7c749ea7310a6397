// The ruling on where a tag stood between two runs of letters, against a small word list.
#include "words/cue_joins.hpp"

#include <set>

#include <gtest/gtest.h>

namespace lumora::vocabulary::cue_joins {
namespace {

TEST(CueJoins, OneWordOrTwoByTheDictionary) {
    const std::set<std::string, std::less<>> words{
        "he",   "said",  "no",   "to",           "i",     "really",    "love", "this",
        "song", "un",    "able", "unbelievable", "cat",   "cats",      "s",    "sure",
        "do",   "where", "are",  "some",         "thing", "something", "ka",   "ra"};
    const IsWord is_word = [&](std::string_view w) { return words.contains(w); };
    const struct {
        const char *cue, *words;
        std::vector<std::size_t> joins, spaces;
    } cases[] = {
        // Both pieces words, the joined form not: kept apart.
        {"He said<i>no</i> to me.", "He said no to me.", {}, {7}},
        {"I <b>really</b>love<i>this</i>song.", "I really love this song.", {}, {8, 13, 18}},
        {"<font>Where</font><font>are you</font>", "Where are you", {}, {5}},
        // A joined form that is a word, or a piece that is not, joins.
        {"un<i>believ</i>able", "unbelievable", {2, 8}, {}},
        {"cat<i>s</i>", "cats", {3}, {}},
        {"<i>some</i>thing", "something", {4}, {}},
        {"He said<i>nope</i>", "He saidnope", {7}, {}},
        {"I'm<i>sure</i>", "I'm sure", {}, {3}},
        {"don'<i>t</i>", "don't", {4}, {}},
        // Karaoke syllables are one word whatever the pieces are.
        {R"({\k10}ka{\k10}ra)", "kara", {2}, {}},
        // Punctuation beside the tag has nothing to decide.
        {"<i>no</i>, he said", "no, he said", {2}, {}},
    };
    for (const auto &c : cases) {
        auto cue = srt::cue_plain_parts(c.cue);
        rule(cue, is_word);
        EXPECT_EQ(cue.text, c.words) << c.cue;
        EXPECT_EQ(cue.joins, c.joins) << c.cue;
        EXPECT_EQ(cue.spaces, c.spaces) << c.cue;
    }
}

TEST(CueJoins, OnlyEnglishHasADictionaryHere) {
    auto cue = srt::cue_plain_parts("He said<i>no</i>");
    rule_in("fr", cue);
    EXPECT_EQ(cue.text, "He saidno");
}

} // namespace
} // namespace lumora::vocabulary::cue_joins
