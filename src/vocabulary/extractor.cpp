/*
 * Finds a card's word in its sentence and reports where it stands, counting in code points
 * throughout. A new or edited card goes through compute_card_edit, which trims and lower-cases the
 * typed text and lets find_span search a lower-cased copy of the sentence before mapping the hit
 * back to the original. Stored cards go through repair_fabricated_span, which uses its own ICU
 * helpers and compares by case folding. Spans are half-open: the end is one past the last
 * character.
 */
#include "vocabulary/extractor.hpp"

#include <algorithm>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::vocabulary::extractor {

namespace {

// Code points of UTF-8 text; invalid sequences become U+FFFD so positions stay defined.
std::vector<UChar32> code_points(std::string_view s) {
    std::vector<UChar32> out;
    // The byte count is an upper bound, since a code point takes at least one byte.
    out.reserve(s.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    const auto *p = reinterpret_cast<const uint8_t *>(s.data());
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i past what it read and sets c negative for an ill-formed sequence, so the
        // loop makes progress on broken input too.
        U8_NEXT(p, i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

std::string to_utf8(const std::vector<UChar32> &cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        uint8_t buf[U8_MAX_LENGTH];
        int32_t len = 0;
        UBool err = false;
        U8_APPEND(buf, len, U8_MAX_LENGTH, cps[i], err);
        if (!err)
            out.append(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(len));
    }
    return out;
}

bool is_letter(UChar32 c) { return u_isUAlphabetic(c); }

UChar32 fold(UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); }

// The caller must ensure that a_from + b.size() does not pass the end of a. Folding is one code
// point to one, so both sides keep their lengths.
bool equal_ci(const std::vector<UChar32> &a, std::size_t a_from, const std::vector<UChar32> &b) {
    for (std::size_t i = 0; i < b.size(); ++i)
        if (fold(a[a_from + i]) != fold(b[i]))
            return false;
    return true;
}

// A word is an unbroken run of letters, so "well-known" and "don't" count as two each.
std::size_t count_words(const std::vector<UChar32> &cps, std::size_t from, std::size_t to) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = from; i < to; ++i) {
        bool letter = is_letter(cps[i]);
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

// Hyphens count as part of a word, so trimming "(well-known)!" leaves "well-known".
bool is_word_char(char32_t c) { return c == U'-' || unicode::is_alphabetic(c); }

// For each character of `original`, where its lower-case form starts in `lowered`, with the end
// as a last entry; none when the two disagree on the total, so no position is ever carried over
// wrongly.
std::optional<std::vector<std::size_t>> lowered_starts(const std::u32string &original,
                                                       std::size_t lowered_size) {
    std::vector<std::size_t> starts;
    starts.reserve(original.size() + 1);
    std::size_t at = 0;
    // Each character is lowered alone to learn how many it turns into. If the first of two becomes
    // two characters and the second stays one, the starts are 0, 2 and 3.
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

// `word` must already be lower-case, because only the sentence is lowered here. An empty word, or
// one longer than the lowered sentence, gives none.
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
        // The starts ascend, so a binary search works; the index of an entry is the original
        // character's position. The extra end entry lets a match that reaches the end of the
        // sentence be mapped too.
        auto it = std::lower_bound(starts->begin(), starts->end(), lowered);
        if (it == starts->end() || *it != lowered)
            return std::nullopt; // inside one character's lower-case form
        return static_cast<std::size_t>(it - starts->begin());
    };

    // Every occurrence in order, in time linear in both lengths however repetitive the texts
    // (a pasted sentence may be long): Knuth-Morris-Pratt.
    std::vector<std::size_t> border(w.size(), 0);
    // border[i] is the length of the longest proper prefix of w that also ends at i; for "abab"
    // that is 0, 0, 1, 2. After a mismatch the search resumes from there without going back in the
    // sentence.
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
        // Falls back before the checks below, so that a rejected match still leaves the search in
        // a valid state. Left at w.size(), k would make the next w[k] read past the word.
        k = border[k - 1];
        // A letter on either side means the match is only part of a longer word: "art" in "start
        // art" is passed over at 2..5 and found at 6..9. Digits and hyphens do not count as
        // letters here.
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

// Typed " Run!" with the sentence "We RUN." gives target "run", surface form "RUN" and span 3..6.
// Input without a letter or hyphen gives none.
std::optional<CardEdit> compute_card_edit(std::string_view input, std::string_view sentence) {
    const std::u32string typed = utf8::code_points(input);
    std::size_t first = 0, last = typed.size();
    while (first < last && !is_word_char(typed[first]))
        ++first;
    while (last > first && !is_word_char(typed[last - 1]))
        --last;
    if (first == last)
        return std::nullopt;
    CardEdit edit;
    edit.target_word =
        unicode::to_lower(encode(std::u32string_view(typed).substr(first, last - first)));
    if (auto span = find_span(sentence, edit.target_word)) {
        const std::u32string cps = utf8::code_points(sentence);
        edit.surface_form =
            encode(std::u32string_view(cps).substr(span->first, span->second - span->first));
        edit.start = static_cast<std::int64_t>(span->first);
        edit.end = static_cast<std::int64_t>(span->second);
    }
    // The word was not found, so the surface form falls back to the target and the span keeps its
    // zeros.
    if (edit.surface_form.empty())
        edit.surface_form = edit.target_word;
    return edit;
}

std::optional<SpanRepair> repair_fabricated_span(std::string_view sentence,
                                                 std::string_view target_word, std::int64_t start,
                                                 std::int64_t end) {
    const auto s = code_points(sentence);
    const auto w = code_points(target_word);
    // The default end is cut to the sentence's length when the target is longer than the sentence.
    const std::size_t def_end = std::min(w.size(), s.size());
    if (start != 0 || end < 0 || static_cast<std::size_t>(end) != def_end)
        return std::nullopt;

    // The default span may well be right: the word itself, or a prefix that ends at a word
    // boundary and has as many words as the target.
    if (def_end == w.size() && equal_ci(s, 0, w))
        return std::nullopt;
    // For target "ran" in "He ran" the default span ends right before the "r", so it is no
    // boundary and the search goes on to 3..6. For "went" in "Goes home" it ends after "Goes", one
    // word against one, and the card is left alone.
    bool at_boundary = def_end == s.size() || !is_letter(s[def_end]);
    if (at_boundary && count_words(s, 0, def_end) == count_words(w, 0, w.size()))
        return std::nullopt;

    if (!w.empty() && w.size() <= s.size()) {
        // The first match from the left wins; unlike find_span, the letters around it are not
        // looked at.
        for (std::size_t i = 0; i + w.size() <= s.size(); ++i) {
            if (equal_ci(s, i, w)) {
                return SpanRepair{to_utf8(s, i, i + w.size()), static_cast<std::int64_t>(i),
                                  static_cast<std::int64_t>(i + w.size())};
            }
        }
    }
    // Not in the sentence: the target itself with an empty span. For a sentence that is not empty,
    // a second run leaves such a card alone, since 0 is no longer the default end.
    return SpanRepair{std::string(target_word), 0, 0};
}

} // namespace lumora::vocabulary::extractor
