#pragma once
// Where a word stands in a sentence, counted in characters, and the repair of a stored card span
// that older card builders fabricated. Plain text work that both the card builders and the
// database's migrations need, so it lives below both.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumora::word_span {

// A character a word is made of where a word is cut out of a sentence: a letter (Unicode
// Alphabetic) or a number (general category N). "mp3", "4x4" and "route66" are whole words, so no
// span ever stops at a digit inside one.
bool is_word_char(char32_t c);

// The typographic hyphens U+2010 and U+2011 written as "-", one character for one, so a word
// spelled with either is the same word as with the ASCII hyphen (positions do not move).
std::string fold_hyphens(std::string_view text);

// The first whole-word occurrence of `word` (given in lower case) in `sentence`, ignoring case:
// the sentence is lower-cased as a whole, and a match may not touch a word character (above) on
// either side; U+2010 and U+2011 match "-". The range is half-open and counts the characters of the
// sentence as given, so callers cut the surface form out of it directly; where lower-casing changes
// a character's length (U+0130 becomes two), positions are carried back to the sentence's own
// characters. None for an empty word or no match.
std::optional<std::pair<std::size_t, std::size_t>> find_span(std::string_view sentence,
                                                             std::string_view word);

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

} // namespace lumora::word_span
