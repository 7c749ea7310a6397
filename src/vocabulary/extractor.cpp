#include "vocabulary/extractor.hpp"

#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lumora::vocabulary::extractor {

namespace {

// Code points of UTF-8 text; invalid sequences become U+FFFD so positions stay defined.
std::vector<UChar32> code_points(std::string_view s) {
    std::vector<UChar32> out;
    out.reserve(s.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    const auto *p = reinterpret_cast<const uint8_t *>(s.data());
    while (i < n) {
        UChar32 c;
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

bool equal_ci(const std::vector<UChar32> &a, std::size_t a_from, const std::vector<UChar32> &b) {
    for (std::size_t i = 0; i < b.size(); ++i)
        if (fold(a[a_from + i]) != fold(b[i]))
            return false;
    return true;
}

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

} // namespace

std::optional<SpanRepair> repair_fabricated_span(std::string_view sentence,
                                                 std::string_view target_word, std::int64_t start,
                                                 std::int64_t end) {
    const auto s = code_points(sentence);
    const auto w = code_points(target_word);
    const std::size_t def_end = std::min(w.size(), s.size());
    if (start != 0 || end < 0 || static_cast<std::size_t>(end) != def_end)
        return std::nullopt;

    // The default span may well be right: the word itself, or a prefix that ends at a word
    // boundary and has as many words as the target.
    if (def_end == w.size() && equal_ci(s, 0, w))
        return std::nullopt;
    bool at_boundary = def_end == s.size() || !is_letter(s[def_end]);
    if (at_boundary && count_words(s, 0, def_end) == count_words(w, 0, w.size()))
        return std::nullopt;

    if (!w.empty() && w.size() <= s.size()) {
        for (std::size_t i = 0; i + w.size() <= s.size(); ++i) {
            if (equal_ci(s, i, w)) {
                return SpanRepair{to_utf8(s, i, i + w.size()), static_cast<std::int64_t>(i),
                                  static_cast<std::int64_t>(i + w.size())};
            }
        }
    }
    return SpanRepair{std::string(target_word), 0, 0};
}

} // namespace lumora::vocabulary::extractor
