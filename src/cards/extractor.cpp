#include "cards/extractor.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::vocabulary::extractor {

namespace {

bool is_letter(char32_t c) { return unicode::is_alphabetic(c); }

std::size_t count_words(std::u32string_view cps) {
    std::size_t words = 0;
    bool in_word = false;
    for (char32_t c : cps) {
        const bool letter = is_letter(c);
        if (letter && !in_word)
            ++words;
        in_word = letter;
    }
    return words;
}

std::string encode(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps)
        utf8::append(out, c);
    return out;
}

bool is_word_char(char32_t c) { return c == U'-' || is_letter(c); }

// Word trimming: everything but letters and "-" removed from both ends; inner characters kept.
std::u32string_view trim_word(std::u32string_view cps) {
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

bool is_stop_word(std::string_view w) {
    return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

// For each character of `original`, where its lower-case form starts in `lowered`, with the end
// as a last entry; none when the two disagree on the total, so no position is ever carried over
// wrongly.
std::optional<std::vector<std::size_t>> lowered_starts(const std::u32string &original,
                                                       std::size_t lowered_size) {
    std::vector<std::size_t> starts;
    starts.reserve(original.size() + 1);
    std::size_t at = 0;
    for (char32_t c : original) {
        starts.push_back(at);
        std::string one;
        utf8::append(one, c);
        at += utf8::length(unicode::to_lower(one));
    }
    starts.push_back(at);
    if (at != lowered_size)
        return std::nullopt;
    return starts;
}

} // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_span(std::string_view sentence,
                                                             std::string_view word) {
    const std::u32string w = utf8::code_points(word);
    const std::u32string s = utf8::code_points(unicode::to_lower(sentence));
    if (w.empty() || w.size() > s.size())
        return std::nullopt;

    // Nearly always one character per character; otherwise, where each original one begins.
    const std::u32string original = utf8::code_points(sentence);
    std::optional<std::vector<std::size_t>> starts;
    if (original.size() != s.size()) {
        starts = lowered_starts(original, s.size());
        if (!starts)
            return std::nullopt;
    }
    auto to_original = [&](std::size_t lowered) -> std::optional<std::size_t> {
        if (!starts)
            return lowered;
        auto it = std::lower_bound(starts->begin(), starts->end(), lowered);
        if (it == starts->end() || *it != lowered)
            return std::nullopt; // inside one character's lower-case form
        return static_cast<std::size_t>(it - starts->begin());
    };

    // Every occurrence in order, in time linear in both lengths however repetitive the texts
    // (a pasted sentence may be long): Knuth-Morris-Pratt.
    std::vector<std::size_t> border(w.size(), 0);
    for (std::size_t i = 1, k = 0; i < w.size(); ++i) {
        while (k > 0 && w[i] != w[k])
            k = border[k - 1];
        if (w[i] == w[k])
            ++k;
        border[i] = k;
    }
    for (std::size_t end = 0, k = 0; end < s.size(); ++end) {
        while (k > 0 && s[end] != w[k])
            k = border[k - 1];
        if (s[end] == w[k])
            ++k;
        if (k < w.size())
            continue;
        const std::size_t stop = end + 1, start = stop - w.size();
        k = border[k - 1];
        if (start > 0 && unicode::is_alphabetic(s[start - 1]))
            continue;
        if (stop < s.size() && unicode::is_alphabetic(s[stop]))
            continue;
        auto a = to_original(start);
        auto b = to_original(stop);
        if (a && b)
            return std::make_pair(*a, *b);
    }
    return std::nullopt;
}

std::optional<CardEdit> compute_card_edit(std::string_view input, std::string_view sentence) {
    const std::u32string typed = utf8::code_points(input);
    const std::u32string_view word = trim_word(typed);
    if (word.empty())
        return std::nullopt;
    CardEdit edit;
    edit.target_word = unicode::to_lower(encode(word));
    if (auto span = find_span(sentence, edit.target_word)) {
        const std::u32string cps = utf8::code_points(sentence);
        edit.surface_form =
            encode(std::u32string_view(cps).substr(span->first, span->second - span->first));
        edit.start = static_cast<std::int64_t>(span->first);
        edit.end = static_cast<std::int64_t>(span->second);
    }
    if (edit.surface_form.empty())
        edit.surface_form = edit.target_word;
    return edit;
}

std::optional<SpanRepair> repair_fabricated_span(std::string_view sentence,
                                                 std::string_view target_word, std::int64_t start,
                                                 std::int64_t end) {
    const std::u32string s = utf8::code_points(sentence);
    const std::u32string w = utf8::code_points(target_word);
    const std::size_t def_end = std::min(w.size(), s.size());
    if (start != 0 || end < 0 || static_cast<std::size_t>(end) != def_end)
        return std::nullopt;

    // The default span may well be right: the word itself, or a prefix that ends at a word
    // boundary and has as many words as the target (a written form of it).
    const std::u32string_view prefix = std::u32string_view(s).substr(0, def_end);
    const std::string target_lower = unicode::to_lower(target_word);
    if (unicode::to_lower(encode(prefix)) == target_lower)
        return std::nullopt;
    const bool at_boundary = def_end == s.size() || !is_letter(s[def_end]);
    if (at_boundary && count_words(prefix) == count_words(w))
        return std::nullopt;

    if (auto span = find_span(sentence, target_lower))
        return SpanRepair{
            encode(std::u32string_view(s).substr(span->first, span->second - span->first)),
            static_cast<std::int64_t>(span->first), static_cast<std::int64_t>(span->second)};
    return SpanRepair{std::string(target_word), 0, 0};
}

std::vector<card::VocabCard> extract_from_subtitle(std::int64_t video_id, std::string_view title,
                                                   const db::models::Subtitle &line) {
    std::vector<card::VocabCard> cards;
    std::unordered_set<std::string> used;
    const std::u32string text = utf8::code_points(line.text);
    for (std::string_view piece : utf8::split_white_space(line.text)) {
        if (cards.size() == kMaxCardsPerLine)
            break;
        const std::u32string cps = utf8::code_points(piece);
        const std::u32string_view word = trim_word(cps);
        if (word.empty())
            continue;
        std::string w = unicode::to_lower(encode(word));
        const std::size_t length = utf8::length(w);
        if (used.contains(w) || length < 4 || length > 25 || is_stop_word(w))
            continue;
        const auto span = find_span(line.text, w);
        if (!span)
            continue;
        used.insert(w);

        card::VocabCard c;
        c.card_id = card::gen_card_id();
        c.media_id = video_id;
        c.media_title = std::string(title);
        c.source_title = std::string(title);
        c.subtitle_id = line.id;
        c.sentence = line.text;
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
