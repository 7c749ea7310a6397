#pragma once
// Word extraction from cue text. For now the target of a card being made or edited, and the span
// repair of vocabulary cards, which the schema migration runs over every stored card.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::vocabulary::extractor {

// A card's target as found in its sentence: the normalised word, the sentence's own spelling of
// it, and its span in characters (0 and 0 when the word is not in the sentence).
struct CardEdit {
    std::string target_word;
    std::string surface_form;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// A corrected surface form with its span in the sentence, in characters (code points).
struct SpanRepair {
    std::string surface_form;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Older card builders stored the default span (0 .. the target word's length) whenever they could
// not locate the word, fabricating a surface form from the sentence's first characters. Answers
// the corrected form and span for such a card, or none when the stored span is not that default
// or the default plausibly holds the word. Positions count characters, not bytes.
std::optional<SpanRepair> repair_fabricated_span(std::string_view sentence,
                                                 std::string_view target_word, std::int64_t start,
                                                 std::int64_t end);

} // namespace lumora::vocabulary::extractor
