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
