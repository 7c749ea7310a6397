#pragma once
// Dictation scoring: typed dictation is cut into normalised word tokens and aligned with the
// reference's words by a word-level edit distance that accepts a common English contraction
// typed out in full (and the reverse). One scorer for the cue dictation attempts and the
// dictation check of sentence cards.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::dictation {

// Longest reference or typed text scored, in words: the cost table grows with the product of the
// two counts, so a pasted book is refused before any table is built.
inline constexpr std::size_t kMaxDictationTokens = 2000;
// The study language a reference is read in when the caller names none: the global default.
inline constexpr std::string_view kDefaultLanguage = "en";

enum class TokenStatus { Correct, Wrong, Missing, Extra };
// "correct", "wrong", "missing", "extra".
std::string_view status_name(TokenStatus status);

struct DictationToken {
    std::optional<std::string> ref;   // absent for an extra word
    std::optional<std::string> typed; // absent for a missing word
    TokenStatus status = TokenStatus::Correct;
    bool operator==(const DictationToken &) const = default;
};

// {"ref", "typed", "status"}
void to_json(nlohmann::ordered_json &j, const DictationToken &v);

// The stored form of an attempt's tokens: {"tokens":[{"ref":..,"status":..,"typed":..}, ...]},
// keys in alphabetical order, compact.
std::string stored_token_list(const std::vector<DictationToken> &tokens);

// The words of a text, normalised, in reading order: cut at white space and the dashes - U+2010
// U+2011 U+2013 U+2014 (not the figure dash U+2012); what is left of a piece once its punctuation
// goes is one token.
std::vector<std::string> tokenize(std::string_view text);
// Curly apostrophes and U+02BC become ', every character but letters, numbers and ' goes, and the
// rest is lower-cased (full mapping, final sigma). Empty when nothing is left.
std::string normalize_word(std::string_view word);

// The alignment of the typed words against the reference's. The reference is read for its words
// in its study language as every reader of cues reads them (srt::cue_words): where a tag stood
// between two pieces, the learner cannot hear it, so either split is right: a word joined there
// ("un<i>believ</i>able") may be typed split ("un believable"), each typed piece then a correct
// word, and words kept apart there ("said<i>no</i>") may be typed run together ("saidno"), each
// reference word then typed right. A sound annotation ("[Music]", "(laughs)") may be typed or
// left out; left out, it is not listed. The work grows with the product of the two word counts.
// Throws when either text has more than kMaxDictationTokens words; scores anything else, empty
// texts included.
std::vector<DictationToken> score_dictation(std::string_view reference, std::string_view typed,
                                            std::string_view language = kDefaultLanguage);
// The share of reference words typed right, 0 to 100 in 32-bit arithmetic; 0 without any.
float dictation_accuracy(const std::vector<DictationToken> &tokens);
DictationToken correct_as_reference(std::string_view word);

} // namespace lumora::dictation
