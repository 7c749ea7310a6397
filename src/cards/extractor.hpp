#pragma once
// Word extraction from cue text: the target of a card being made or edited (the learner's word
// found in the card's sentence), the span repair of vocabulary cards, which the schema migration
// runs over every stored card, and candidate cards cut from one subtitle line. Positions count
// characters (code points) from 0; a word is made of letters (Unicode Alphabetic) and numbers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/word_span.hpp"
#include "cards/card.hpp"
#include "subtitles/records.hpp"

namespace lumora::vocabulary::extractor {

// A card's target as found in its sentence: the normalised word, the sentence's own spelling of
// it, and its span in characters (0 and 0 when the word is not in the sentence).
struct CardEdit {
    std::string target_word;
    std::string surface_form;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Locating a word in a sentence and repairing a stored span live in base/word_span, where the
// database's migrations reach them too.
using word_span::find_span;
using word_span::repair_fabricated_span;
using word_span::SpanRepair;

// The learner's typed word as a card target in `sentence`: trimmed of everything but letters,
// digits and "-" at both ends (white space included), its typographic hyphens written as "-",
// then lower-cased. None when no letter or hyphen is left. When the
// sentence does not hold the word, the span is 0 and 0 and the surface form is the target.
std::optional<CardEdit> compute_card_edit(std::string_view input, std::string_view sentence);

// The most candidate cards one line gives.
inline constexpr std::size_t kMaxCardsPerLine = 3;

// Up to three new cards (not stored) from the words of one line, in their order: each word
// trimmed as a typed target is, holding a letter, lower-cased, 4 to 25 characters long, not a stop
// word, not already used, and found as a whole word in the line. Each card starts as a "New" card.
// The line is read for its words in its study language (srt::cue_words); a sound annotation gives
// no card.
std::vector<card::VocabCard> extract_from_subtitle(std::int64_t video_id, std::string_view title,
                                                   const db::models::Subtitle &line,
                                                   std::string_view language);

} // namespace lumora::vocabulary::extractor
