#include <gtest/gtest.h>

#include "vocabulary/extractor.hpp"

using lumora::vocabulary::extractor::repair_fabricated_span;
using lumora::vocabulary::extractor::SpanRepair;

TEST(RepairFabricatedSpan, Cases) {
    struct Case {
        const char *sentence;
        const char *word;
        std::int64_t start, end;
        std::optional<SpanRepair> want;
    };
    const Case cases[] = {
        // Not the default span: left alone.
        {"General Kenobi", "kenobi", 8, 14, std::nullopt},
        // The default span holds the word (case-insensitively).
        {"Hello there", "hello", 0, 5, std::nullopt},
        // Ends at a boundary with as many words as the target: plausible, left alone.
        {"Run fast", "ran", 0, 3, std::nullopt},
        {"Über alles", "uber", 0, 4, std::nullopt},
        // Fabricated: found elsewhere, surface form as written in the sentence.
        {"General Kenobi", "kenobi", 0, 6, SpanRepair{"Kenobi", 8, 14}},
        // Positions count characters, not bytes.
        {"Ça va, très bien", "TRÈS", 0, 4, SpanRepair{"très", 7, 11}},
        // Not found: the word itself at 0..0.
        {"Something else", "absent", 0, 6, SpanRepair{"absent", 0, 0}},
        // Default span clipped to a short sentence.
        {"Hi", "hello", 0, 2, std::nullopt},
    };
    for (const auto &c : cases) {
        auto got = repair_fabricated_span(c.sentence, c.word, c.start, c.end);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.sentence;
        if (got) {
            EXPECT_EQ(got->surface_form, c.want->surface_form) << c.sentence;
            EXPECT_EQ(got->start, c.want->start) << c.sentence;
            EXPECT_EQ(got->end, c.want->end) << c.sentence;
            // A repaired card is left alone by the next run.
            EXPECT_FALSE(repair_fabricated_span(c.sentence, c.word, got->start, got->end))
                << c.sentence;
        }
    }
}

namespace lumora::vocabulary::extractor {
namespace {

TEST(FindSpan, WholeWordsIgnoringCase) {
    using Span = std::optional<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char *sentence;
        const char *word;
        Span want;
    };
    const Case cases[] = {
        {"He kept RUNNING away.", "running", Span{{8, 15}}},
        // Only inside a longer word: not found; the first whole-word occurrence wins.
        {"They rerun it", "run", std::nullopt},
        {"rerun, run, run", "run", Span{{7, 10}}},
        // Apostrophes and digits are not letters.
        {"I don't know", "don", Span{{2, 5}}},
        {"route66", "route", Span{{0, 5}}},
        // Positions count characters; accented and non-Latin letters are letters.
        {"Ça va très bien", "très", Span{{6, 10}}},
        {"Étrange: étranger", "étrange", Span{{0, 7}}},
        {"Он бежал домой", "бежал", Span{{3, 8}}},
        // U+0130 lower-cases to two characters; the span still counts the sentence's own.
        {"İİ running", "running", Span{{3, 10}}},
        {"short", "longer word", std::nullopt},
        {"anything", "", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find_span(c.sentence, c.word), c.want) << c.sentence;

    // Overlapping partial matches everywhere: the whole word is still found, after them.
    const std::string word = std::string(20'000, 'a') + "b";
    const std::string sentence = std::string(200'000, 'a') + " " + word;
    EXPECT_EQ(find_span(sentence, word), Span({200'001, 220'002}));
}

TEST(ComputeCardEdit, TrimsLowerCasesAndFindsTheWord) {
    struct Case {
        const char *input;
        const char *sentence;
        std::optional<CardEdit> want;
    };
    const Case cases[] = {
        {"  Running! ", "I was running late", CardEdit{"running", "running", 6, 13}},
        {" Running! ", "He kept Running away.", CardEdit{"running", "Running", 8, 15}},
        {"re-run", "Let us re-run it", CardEdit{"re-run", "re-run", 7, 13}},
        {"'cause", "just 'cause", CardEdit{"cause", "cause", 6, 11}},
        {"Flying", "Nothing here", CardEdit{"flying", "flying", 0, 0}},
        {"ΟΔΟΣ", "Η ΟΔΟΣ", CardEdit{"οδος", "ΟΔΟΣ", 2, 6}},
        {"İİ", "x", CardEdit{"i̇i̇", "i̇i̇", 0, 0}},
        {"!?. ", "Anything", std::nullopt},
        {"  ", "Anything", std::nullopt},
        {"42", "The answer is 42", std::nullopt},
    };
    for (const auto &c : cases) {
        auto got = compute_card_edit(c.input, c.sentence);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.input;
        if (!got)
            continue;
        EXPECT_EQ(got->target_word, c.want->target_word) << c.input;
        EXPECT_EQ(got->surface_form, c.want->surface_form) << c.input;
        EXPECT_EQ(got->start, c.want->start) << c.input;
        EXPECT_EQ(got->end, c.want->end) << c.input;
    }
}

} // namespace
} // namespace lumora::vocabulary::extractor
