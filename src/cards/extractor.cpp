/*
 * Finds study words in text and places them in their sentence. Both entry points decode to code
 * points, trim with the same rule, lower-case, and then ask find_span for the position; the spans
 * are code point offsets with an exclusive end, so they must be cut from decoded text and not from
 * UTF-8 bytes. A typed word is kept even when the sentence lacks it, while a word taken from a
 * subtitle line must be found there to become a card.
 */
#include "cards/extractor.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "subtitles/cue_markup.hpp"

namespace lumora::vocabulary::extractor {

namespace {

bool is_letter(char32_t c) { return unicode::is_alphabetic(c); }

bool has_letter(std::u32string_view cps) { return std::any_of(cps.begin(), cps.end(), is_letter); }

std::string encode(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps)
        utf8::append(out, c);
    return out;
}

// The hyphen counts at the ends as well, so a typed "-ly" or "pre-" keeps its hyphen.
bool is_word_char(char32_t c) { return c == U'-' || word_span::is_word_char(c); }

// Word trimming: everything but letters, digits and "-" removed from both ends; inner characters
// kept. Digits stay, so "mp3" and "4x4" are cut out whole rather than as "mp" and "x".
std::u32string_view trim_word(std::u32string_view cps) {
    // The result is a view into the caller's text, which must outlive it. "(hello!)" gives
    // "hello"; text without any word character moves first up to last and gives an empty view,
    // which the second loop then leaves alone.
    std::size_t first = 0, last = cps.size();
    while (first < last && !is_word_char(cps[first]))
        ++first;
    while (last > first && !is_word_char(cps[last - 1]))
        --last;
    return cps.substr(first, last - first);
}

// The 124 words never made into cards ("then" and "so" are listed twice, as they always were).
constexpr std::array<std::string_view, 124> kStopWords{
    "a",     "an",    "the",   "and",   "but",   "or",    "nor",    "so",    "yet",    "for",
    "in",    "on",    "at",    "to",    "of",    "by",    "up",     "as",    "is",     "it",
    "be",    "am",    "are",   "was",   "were",  "been",  "being",  "have",  "has",    "had",
    "do",    "does",  "did",   "will",  "would", "could", "should", "may",   "might",  "shall",
    "must",  "can",   "that",  "this",  "these", "those", "which",  "who",   "whom",   "what",
    "when",  "where", "why",   "how",   "if",    "then",  "than",   "i",     "you",    "he",
    "she",   "we",    "they",  "me",    "him",   "her",   "us",     "them",  "my",     "your",
    "his",   "its",   "our",   "their", "not",   "no",    "more",   "all",   "just",   "also",
    "very",  "with",  "from",  "into",  "about", "out",   "over",   "after", "before", "because",
    "like",  "too",   "even",  "there", "here",  "only",  "back",   "never", "really", "then",
    "now",   "still", "going", "get",   "got",   "go",    "come",   "say",   "said",   "know",
    "think", "want",  "make",  "see",   "look",  "one",   "two",    "three", "so",     "right",
    "well",  "again", "first", "last",
};

// The comparison is exact and the list is lower-case, so the word must be lower-cased beforehand.
bool is_stop_word(std::string_view w) {
    return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

} // namespace

std::optional<CardEdit> compute_card_edit(std::string_view input, std::string_view sentence) {
    // Hyphens are folded before trimming, because trimming knows only the plain "-" and would cut
    // a typographic one off the ends.
    const std::u32string typed = utf8::code_points(word_span::fold_hyphens(input));
    const std::u32string_view word = trim_word(typed);
    // A number alone is no word to study.
    if (word.empty() || (!has_letter(word) && word.find(U'-') == std::u32string_view::npos))
        return std::nullopt;
    CardEdit edit;
    edit.target_word = unicode::to_lower(encode(word));
    // For the sentence "She Ran home" and the span 4 to 7, the surface form is "Ran" while the
    // target stays "ran".
    if (auto span = find_span(sentence, edit.target_word)) {
        const std::u32string cps = utf8::code_points(sentence);
        edit.surface_form =
            encode(std::u32string_view(cps).substr(span->first, span->second - span->first));
        edit.start = static_cast<std::int64_t>(span->first);
        edit.end = static_cast<std::int64_t>(span->second);
    }
    // Reached without a span, this leaves start and end at 0 and shows the normalised word in
    // place of the sentence's spelling.
    if (edit.surface_form.empty())
        edit.surface_form = edit.target_word;
    return edit;
}

std::vector<card::VocabCard> extract_from_subtitle(std::int64_t video_id, std::string_view title,
                                                   const db::models::Subtitle &line,
                                                   std::string_view language) {
    std::vector<card::VocabCard> cards;
    std::unordered_set<std::string> used;
    // Two texts are kept on purpose. Words are picked from the one without annotations, but spans
    // are looked up in the full one, because that is what the card stores as its sentence and its
    // positions must fit it.
    const std::string plain = srt::cue_words_text(line.text, language);
    const std::u32string text = utf8::code_points(plain);
    const std::string said = srt::without_annotations(plain);
    for (std::string_view piece : utf8::split_white_space(said)) {
        if (cards.size() == kMaxCardsPerLine)
            break;
        const std::u32string cps = utf8::code_points(piece);
        const std::u32string_view word = trim_word(cps);
        // Stricter than for a typed word: a piece such as "2024" or a lone "-" gives no card.
        if (!has_letter(word))
            continue;
        std::string w = unicode::to_lower(encode(word));
        // Length is counted in characters, so "café" passes with 4 although it takes 5 bytes. It
        // is measured after lower-casing, on the form that is stored.
        const std::size_t length = utf8::length(w);
        if (used.contains(w) || length < 4 || length > 25 || is_stop_word(w))
            continue;
        const auto span = find_span(plain, w);
        if (!span)
            continue;
        // The word is marked only once its span is found, and as a copy, since the original is
        // moved into the card below. "Running, running" therefore gives one card.
        used.insert(w);

        card::VocabCard c;
        c.card_id = card::gen_card_id();
        c.media_id = video_id;
        c.media_title = std::string(title);
        c.source_title = std::string(title);
        c.subtitle_id = line.id;
        c.sentence = plain;
        // The decoded text comes from the same string that was searched, so the span's offsets
        // apply to it directly.
        c.surface_form =
            encode(std::u32string_view(text).substr(span->first, span->second - span->first));
        c.target_word = std::move(w);
        c.target_start = static_cast<std::int64_t>(span->first);
        c.target_end = static_cast<std::int64_t>(span->second);
        c.start_ms = card::cue_ms(line.start_time);
        c.end_ms = card::cue_ms(line.end_time);
        c.stability = 0.0f;
        c.difficulty = 0.0f;
        c.interval_days = 0;
        c.learning_state = "New";
        c.current_step_index = 0;
        c.created_at = card::now_ms();
        cards.push_back(std::move(c));
    }
    return cards;
}

} // namespace lumora::vocabulary::extractor
