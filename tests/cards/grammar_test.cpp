/*
 * Checks the clean-up of grammar readings and the JSON text they are stored as. Raw readings pass
 * through normalize_readings; to_json and parse_stored convert between readings and text, and
 * needs_fill tells whether a stored value still has to be produced.
 */
#include "cards/grammar.hpp"

#include <gtest/gtest.h>

namespace lumora::vocabulary::grammar {
namespace {
using Readings = std::vector<GrammarReading>;

TEST(GrammarReadings, Normalisation) {
    struct Case {
        const char *why;
        Readings in;
        Readings out;
    };
    // Invalid readings are dropped one by one, not the whole list: a noun cannot be comparative,
    // but the adverb beside it stays. Three valid readings are cut to the first two, and "NOUN"
    // with " plural" counts as a repeat once normalised.
    const Case cases[] = {
        {"trimmed and lower-cased", {{" Verb ", "PAST"}}, {{"verb", "past"}}},
        {"form outside its class",
         {{"noun", "comparative"}, {"adverb", "base"}},
         {{"adverb", "base"}}},
        {"pronoun only invariable",
         {{"pronoun", "base"}, {"pronoun", "invariable"}},
         {{"pronoun", "invariable"}}},
        {"first two kept",
         {{"noun", "plural"}, {"verb", "base"}, {"adjective", "base"}},
         {{"noun", "plural"}, {"verb", "base"}}},
        {"repeats after normalising",
         {{"noun", "plural"}, {"NOUN", " plural"}},
         {{"noun", "plural"}}},
        {"unknown classes", {{"particle", "invariable"}, {"auxiliary", "base"}}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalize_readings(c.in), c.out) << c.why;
}

TEST(GrammarReadings, StoredForm) {
    const Readings two{{"verb", "past_participle"}, {"adjective", "base"}};
    const std::string text = to_json(two);
    EXPECT_EQ(text,
              R"([{"pos":"verb","form":"past_participle"},{"pos":"adjective","form":"base"}])");
    EXPECT_EQ(parse_stored(text), two);
    EXPECT_EQ(to_json(Readings{}), "[]");
    EXPECT_FALSE(needs_fill(text));

    // Each of these values reads as no readings and asks for a fill, without an error. That
    // includes "[]", so a stored empty list does not count as done.
    for (std::optional<std::string> stored :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("   "), std::optional<std::string>("not json"),
          std::optional<std::string>("[]"), std::optional<std::string>(R"({"pos":"verb"})"),
          // One element without "form" spoils the whole value.
          std::optional<std::string>(R"([{"pos":"verb","form":"past"},{"pos":"noun"}])"),
          std::optional<std::string>(R"([{"pos":"verb","form":1}])")}) {
        EXPECT_TRUE(parse_stored(stored).empty()) << stored.value_or("<none>");
        EXPECT_TRUE(needs_fill(stored));
    }
    // Other keys are ignored.
    EXPECT_EQ(parse_stored(std::string(R"([{"form":"past","pos":"verb","x":2}])")),
              (Readings{{"verb", "past"}}));
}

} // namespace
} // namespace lumora::vocabulary::grammar
