/*
 * Runs a table of inputs through `split_sentences` and compares the pieces, printing the input on
 * a mismatch.
 */
#include <gtest/gtest.h>

#include "subtitles/sentence_split.hpp"

using lumora::sentence_split::split_sentences;
using V = std::vector<std::string>;

TEST(SentenceSplit, Table) {
    struct Case {
        const char *in;
        V out;
    };
    // A mark ends a sentence only before a space or line break, so "Hi.How" and "One.\tTwo" stay
    // whole; marks inside <> or [] do not split.
    const std::vector<Case> cases{
        {"", {}},
        {" \n\t ", {}},
        {"  no end here ", {"no end here"}},
        {"Hi. How are you?", {"Hi.", "How are you?"}},
        {"Hi.How are you?", {"Hi.How are you?"}},
        {"Wait... then", {"Wait...", "then"}},
        {"Dr. Smith arrived.", {"Dr.", "Smith arrived."}},
        {"今日は晴れ。明日は雨。", {"今日は晴れ。明日は雨。"}},
        {"今日は晴れ。 明日は雨。", {"今日は晴れ。", "明日は雨。"}},
        {"A <x. y> b. C", {"A <x. y> b.", "C"}},
        {"[Note. Aside] Done. Next", {"[Note. Aside] Done.", "Next"}},
        {"One.\tTwo", {"One.\tTwo"}},
        {"Really?! Yes", {"Really?!", "Yes"}},
        {"Line one!\r\nLine two", {"Line one!", "Line two"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split_sentences(c.in), c.out) << c.in;
}
