/*
 * Checks how dictionary phrases are cut into tokens and then found in a line's lemmas. Patterns
 * are built with the real tokenizer, so the scan cases rely on it too. Matches are flattened into
 * strings such as "look up@0+2", where start and length count tokens, not bytes. A matcher is
 * built once from its patterns and can scan any number of lines.
 */
#include <gtest/gtest.h>

#include "words/phrase_matcher.hpp"

namespace lumora::vocabulary::phrase_matcher {
namespace {

using Tokens = std::vector<std::string>;

// Ellipses and trailing dots vanish, and a no-break space separates words like a plain one. "sth"
// comes out as an ordinary token; it is the matcher that treats it as a slot.
TEST(PhraseMatcher, TokenizesDictionaryPhrases) {
    struct Case {
        const char *text;
        Tokens want;
    };
    const Case cases[] = {
        {"not only … but also", {"not", "only", "but", "also"}},
        {"Look Sth Up.", {"look", "sth", "up"}},
        {"bye…", {"bye"}},
        {"wait....…", {"wait"}},
        {"  ÜBER\u00a0alles\t", {"über", "alles"}},
        {"...", {}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tokenize_phrase(c.text), c.want) << c.text;
}

PhrasePattern pattern(const std::string &text, std::string pos = "verb", std::string cefr = "b1") {
    return {text, tokenize_phrase(text), std::move(pos), std::move(cefr)};
}

std::vector<std::string> describe(const std::vector<PhraseMatch> &matches) {
    std::vector<std::string> out;
    for (const auto &m : matches)
        out.push_back(m.text + "@" + std::to_string(m.start) + "+" + std::to_string(m.len));
    return out;
}

TEST(PhraseMatcher, LongestFirstWithoutOverlap) {
    const PhraseMatcher look({pattern("look up"), pattern("look sth up"), pattern("look forward"),
                              pattern("look forward to"), pattern("up"), pattern("give up")});
    struct Case {
        Tokens lemmas;
        std::vector<std::string> want;
    };
    // In look, give, up, up the slot takes "give", so the match covers tokens 0 to 2 and "give up"
    // inside it is skipped.
    const Case cases[] = {
        {{"look", "it", "up"}, {"look sth up@0+3"}},
        {{"look", "up", "the", "word"}, {"look up@0+2"}},
        {{"i", "look", "forward", "to", "it"}, {"look forward to@1+3"}},
        // Side by side, both; a shorter expression inside a longer match is not reported.
        {{"give", "up", "look", "up"}, {"give up@0+2", "look up@2+2"}},
        {{"look", "give", "up", "up"}, {"look sth up@0+3"}},
        // A slot needs a letter; any script counts.
        {{"look", "123", "up"}, {}},
        {{"look", "", "up"}, {}},
        {{"look", "café", "up"}, {"look sth up@0+3"}},
        {{"look", "l'homme", "up"}, {"look sth up@0+3"}},
        // One-token patterns never match.
        {{"up"}, {}},
        {{}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(describe(look.scan(c.lemmas)), c.want) << ::testing::PrintToString(c.lemmas);

    // Patterns of equal length keep their given order; the match carries the pattern's fields.
    const PhraseMatcher tie({pattern("get sth", "verb", "a2"), pattern("get on", "phrase", "")});
    // Both patterns have two tokens and both fit. The slot takes "on", and a literal word has no
    // precedence over a slot, so the first pattern given wins.
    const auto m = tie.scan({"get", "on"});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "get sth");
    EXPECT_EQ(m[0].pos, "verb");
    EXPECT_EQ(m[0].cefr, "a2");
    EXPECT_TRUE(PhraseMatcher({}).scan({"look", "up"}).empty());
}

} // namespace
} // namespace lumora::vocabulary::phrase_matcher
