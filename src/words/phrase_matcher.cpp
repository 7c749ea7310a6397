/*
 * Finds multi-word dictionary entries in a line's lemmas by a greedy scan from left to right.
 * Entries are cut into cleaned, lower-case tokens; the constructor sorts the patterns and indexes
 * them by first token, and scan tries the indexed candidates at each position. Apart from slots,
 * tokens are compared byte for byte, so the lemmas must be in the same lower-case form.
 */
#include "words/phrase_matcher.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::vocabulary::phrase_matcher {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Whether the token holds a letter (Unicode Alphabetic): what a slot may stand for.
bool has_letter(std::string_view token) {
    for (char32_t c : utf8::code_points(token))
        if (unicode::is_alphabetic(c))
            return true;
    return false;
}

bool token_matches(const std::string &pattern_token, const std::string &token) {
    // Only the pattern's side can be a slot; "sb" in the line itself is an ordinary word. A bare
    // number cannot fill a slot.
    if (is_slot_token(pattern_token))
        return has_letter(token);
    return pattern_token == token;
}

} // namespace

bool is_slot_token(std::string_view token) {
    return token == "sb" || token == "sth" || token == "swh" || token == "sb/sth" ||
           token == "sth/sb";
}

std::string clean_phrase_token(std::string_view piece) {
    // Ellipses go before full stops, so "etc.…" becomes "etc." and then "etc".
    while (piece.ends_with(kEllipsis))
        piece.remove_suffix(kEllipsis.size());
    while (piece.ends_with('.'))
        piece.remove_suffix(1);
    return unicode::to_lower(piece);
}

std::vector<std::string> tokenize_phrase(std::string_view text) {
    std::vector<std::string> tokens;
    for (std::string_view piece : utf8::split_white_space(text)) {
        std::string token = clean_phrase_token(piece);
        if (!token.empty())
            tokens.push_back(std::move(token));
    }
    return tokens;
}

PhraseMatcher::PhraseMatcher(std::vector<PhrasePattern> patterns) : patterns_(std::move(patterns)) {
    // Must precede the indexing, which stores positions in the sorted order.
    std::stable_sort(patterns_.begin(), patterns_.end(),
                     [](const PhrasePattern &a, const PhrasePattern &b) {
                         return a.tokens.size() > b.tokens.size();
                     });
    for (std::size_t k = 0; k < patterns_.size(); ++k) {
        const auto &tokens = patterns_[k].tokens;
        // Also keeps tokens[0] below from being read on an empty pattern.
        if (tokens.size() < 2)
            continue;
        if (is_slot_token(tokens[0]))
            slot_first_.push_back(k);
        else
            by_first_[tokens[0]].push_back(k);
    }
}

std::vector<PhraseMatch> PhraseMatcher::scan(const std::vector<std::string> &tokens) const {
    // Gives the reference in the loop an empty list to bind to when no pattern starts with the
    // token.
    static const std::vector<std::size_t> kNone;
    std::vector<PhraseMatch> matches;
    const std::size_t n = tokens.size();
    std::size_t i = 0;
    // Captures i by reference, so it tests the scan's current position.
    auto matches_at = [&](std::size_t k) {
        const auto &p = patterns_[k];
        const std::size_t m = p.tokens.size();
        if (i + m > n)
            return false;
        for (std::size_t j = 0; j < m; ++j)
            if (!token_matches(p.tokens[j], tokens[i + j]))
                return false;
        return true;
    };
    while (i < n) {
        auto it = by_first_.find(tokens[i]);
        const auto &named = it == by_first_.end() ? kNone : it->second;
        // The two candidate lists are each in pattern order; walking them merged keeps the first
        // pattern that matches, as trying every pattern in order would.
        const PhrasePattern *hit = nullptr;
        std::size_t a = 0;
        std::size_t b = 0;
        while (!hit && (a < named.size() || b < slot_first_.size())) {
            // Takes the smaller position next: named {4, 9} and slots {2, 7} are tried as 2, 4, 7,
            // 9.
            const bool take_named =
                b == slot_first_.size() || (a < named.size() && named[a] < slot_first_[b]);
            const std::size_t k = take_named ? named[a++] : slot_first_[b++];
            if (matches_at(k))
                hit = &patterns_[k];
        }
        if (!hit) {
            ++i;
            continue;
        }
        matches.push_back({hit->text, hit->pos, hit->cefr, i, hit->tokens.size()});
        // Skips the whole match, so a match of three tokens at 1 resumes at 4.
        i += hit->tokens.size();
    }
    return matches;
}

} // namespace lumora::vocabulary::phrase_matcher
