#pragma once
// Word extraction from cue text: the target of a card being made or edited (the learner's word
// found in the card's sentence), the span repair of vocabulary cards, which the schema migration
// runs over every stored card, and candidate cards cut from one subtitle line. Positions count
// characters (code points) from 0; a letter is a character with the Unicode Alphabetic property.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/models.hpp"
#include "cards/card.hpp"

namespace lumora::vocabulary::extractor {

// A card's target as found in its sentence: the normalised word, the sentence's own spelling of
// it, and its span in characters (0 and 0 when the word is not in the sentence).
struct CardEdit {
    std::string target_word;
    std::string surface_form;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The first whole-word occurrence of `word` (given in lower case) in `sentence`, ignoring case:
// the sentence is lower-cased as a whole, and a match may not touch a letter (Unicode Alphabetic)
// on either side. The range is half-open and counts the characters of the sentence as given, so
// callers cut the surface form out of it directly; where lower-casing changes a character's
// length (U+0130 becomes two), positions are carried back to the sentence's own characters. None
// for an empty word or no match.
std::optional<std::pair<std::size_t, std::size_t>> find_span(std::string_view sentence,
                                                             std::string_view word);

// The learner's typed word as a card target in `sentence`: trimmed of everything but letters and
// "-" at both ends (white space included), then lower-cased. None when nothing is left. When the
// sentence does not hold the word, the span is 0 and 0 and the surface form is the target.
std::optional<CardEdit> compute_card_edit(std::string_view input, std::string_view sentence);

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

// The most candidate cards one line gives.
inline constexpr std::size_t kMaxCardsPerLine = 3;

// Up to three new cards (not stored) from the words of one line, in their order: each word
// trimmed as a typed target is, lower-cased, 4 to 25 characters long, not a stop word, not
// already used, and found as a whole word in the line. Each card starts as a "New" card.
std::vector<card::VocabCard> extract_from_subtitle(std::int64_t video_id, std::string_view title,
                                                   const db::models::Subtitle &line);

} // namespace lumora::vocabulary::extractor
