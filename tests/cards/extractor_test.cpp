#include <gtest/gtest.h>

#include "cards/extractor.hpp"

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
        {"I ran home", "ran", 0, 3, SpanRepair{"ran", 2, 5}},
        {"Nobody went", "ran", 0, 3, SpanRepair{"ran", 0, 0}},
        {"Ran away", "run", 0, 3, std::nullopt},
        // The search is for the whole word, never the inside of a longer one.
        {"Franco ran", "ran", 0, 3, SpanRepair{"ran", 7, 10}},
        // Only the default span is ever taken for a placeholder.
        {"I ran home", "ran", 1, 4, std::nullopt},
        {"I ran home", "ran", 0, 2, std::nullopt},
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
        // An apostrophe ends a word; digits belong to it.
        {"I don't know", "don", Span{{2, 5}}},
        {"route66", "route", std::nullopt},
        {"an mp3, an mp4", "mp", std::nullopt},
        {"an mp3, an mp4", "mp4", Span{{11, 14}}},
        {"a 4x4 truck", "4x4", Span{{2, 5}}},
        // The typographic hyphens match "-" either way round.
        {"a well\u2010known face", "well-known", Span{{2, 12}}},
        {"a well-known face", "well\u2011known", Span{{2, 12}}},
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
        {" Running! ", "He kept running away.", CardEdit{"running", "running", 8, 15}},
        {"run", "They rerun it", CardEdit{"run", "run", 0, 0}},
        {"don", "I don't know", CardEdit{"don", "don", 2, 5}},
        {"re-run", "Let us re-run it", CardEdit{"re-run", "re-run", 7, 13}},
        {"'cause", "just 'cause", CardEdit{"cause", "cause", 6, 11}},
        {"Flying", "Nothing here", CardEdit{"flying", "flying", 0, 0}},
        {"ΟΔΟΣ", "Η ΟΔΟΣ", CardEdit{"οδος", "ΟΔΟΣ", 2, 6}},
        {"İİ", "x", CardEdit{"i̇i̇", "i̇i̇", 0, 0}},
        {"!?. ", "Anything", std::nullopt},
        {"  ", "Anything", std::nullopt},
        {"42", "The answer is 42", std::nullopt},
        // Digits are part of the word typed, and of the word found.
        {"MP3!", "Play the mp3 now", CardEdit{"mp3", "mp3", 9, 12}},
        {"4x4", "A 4X4 truck", CardEdit{"4x4", "4X4", 2, 5}},
        {"mp", "an mp3 file", CardEdit{"mp", "mp", 0, 0}},
        {"well\u2011known", "A well-known face", CardEdit{"well-known", "well-known", 2, 12}},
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

db::models::Subtitle line(std::string text) {
    db::models::Subtitle s;
    s.id = 42;
    s.video_id = 7;
    s.start_time = 1.2345;
    s.end_time = 2.9999;
    s.text = std::move(text);
    return s;
}

std::vector<std::string> targets(const std::vector<card::VocabCard> &cards) {
    std::vector<std::string> out;
    for (const auto &c : cards)
        out.push_back(c.target_word);
    return out;
}

TEST(ExtractFromSubtitle, FirstThreeEligibleWordsBecomeNewCards) {
    const auto l = line("Beautiful gardens surround «ancient» temples, quietly.");
    const auto cards = extract_from_subtitle(7, "Kyoto trip", l, "en");
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(targets(cards), (std::vector<std::string>{"beautiful", "gardens", "surround"}));
    const auto &c = cards[0];
    EXPECT_TRUE(c.card_id.starts_with("vc_"));
    EXPECT_NE(cards[0].card_id, cards[1].card_id);
    EXPECT_EQ(c.media_id, 7);
    EXPECT_EQ(c.media_title, "Kyoto trip");
    EXPECT_EQ(c.source_title, "Kyoto trip");
    EXPECT_EQ(c.subtitle_id, 42);
    EXPECT_EQ(c.sentence, l.text);
    EXPECT_EQ(c.surface_form, "Beautiful");
    EXPECT_EQ(c.target_start, 0);
    EXPECT_EQ(c.target_end, 9);
    EXPECT_EQ(c.start_ms, 1234);
    EXPECT_EQ(c.end_ms, 2999);
    EXPECT_EQ(c.stability, 0.0f);
    EXPECT_EQ(c.difficulty, 0.0f);
    EXPECT_EQ(c.interval_days, 0u);
    EXPECT_EQ(c.learning_state, "New");
    EXPECT_EQ(c.current_step_index, 0u);
    EXPECT_FALSE(c.last_review_ms);
    EXPECT_FALSE(c.due_at_ms);
    EXPECT_FALSE(c.cached_answer);
    EXPECT_FALSE(c.card_type_id);
    EXPECT_GT(c.created_at, 0);
    EXPECT_EQ(cards[2].target_start, 18);
    EXPECT_EQ(cards[2].target_end, 26);
}

TEST(ExtractFromSubtitle, WordsThatMakeNoCard) {
    const std::string long26(26, 'x');
    const std::string long25(25, 'y');
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        // Stop words, numbers (trimmed to nothing), three letters, 26 letters, repeats.
        {"Really, because 2024 cat " + long26 + " there", {}},
        {"Gardens GARDENS gardens!", {"gardens"}},
        {long25 + " again", {long25}},
        // Letters of any script count, positions in characters; inner hyphens stay.
        {"Çà et là: «Über» re-run", {"über", "re-run"}},
        // Words with digits stay whole; a number alone is none.
        {"Route66 beats 4x4s 2024 numbers", {"route66", "beats", "4x4s"}},
        // Either hyphen spells the same word: one card.
        {"Well\u2010known, well-known, WELL\u2011KNOWN", {"well-known"}},
        // A tag inside a word leaves it whole; with white space beside it, words stay apart.
        {"Un<i>believ</i>able <b>gardens</b> surround", {"unbelievable", "gardens", "surround"}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(targets(extract_from_subtitle(1, "t", line(c.text), "en")), c.want) << c.text;

    const auto cards = extract_from_subtitle(1, "t", line("Çà et là: «Über» re-run"), "en");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].surface_form, "Über");
    EXPECT_EQ(cards[0].target_start, 11);
    EXPECT_EQ(cards[0].target_end, 15);
}

} // namespace
} // namespace lumora::vocabulary::extractor
