#include "base/word_span.hpp"

#include <algorithm>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::word_span {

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

bool is_word_char(char32_t c) { return unicode::is_alphanumeric(c); }

std::string fold_hyphens(std::string_view text) {
    // U+2010 and U+2011 are E2 80 90 and E2 80 91 in UTF-8.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\x90' || text[i + 2] == '\x91')) {
            out += '-';
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_span(std::string_view sentence,
                                                             std::string_view word) {
    // Either hyphen matches the other: folding keeps every position where it was.
    const std::u32string w = utf8::code_points(fold_hyphens(word));
    const std::u32string s = utf8::code_points(unicode::to_lower(fold_hyphens(sentence)));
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
        if (start > 0 && is_word_char(s[start - 1]))
            continue;
        if (stop < s.size() && is_word_char(s[stop]))
            continue;
        auto a = to_original(start);
        auto b = to_original(stop);
        if (a && b)
            return std::make_pair(*a, *b);
    }
    return std::nullopt;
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

} // namespace lumora::word_span
