#pragma once
// Dictation scoring and the practice-attempt commands: typed dictation is cut into normalised
// word tokens and aligned with the cue's words by a word-level edit distance that accepts a common
// English contraction typed out in full (and the reverse); the result is stored with its lucky
// roll. Also the stable identity of a short text (`text_id`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/state.hpp"
#include "db/models.hpp"

namespace lumora::commands {

namespace learner {

// Longest reference or typed text scored, in words: the cost table grows with the product of the
// two counts, so a pasted book is refused before any table is built.
inline constexpr std::size_t kMaxDictationTokens = 2000;

enum class TokenStatus { Correct, Wrong, Missing, Extra };
// "correct", "wrong", "missing", "extra".
std::string_view status_name(TokenStatus status);

struct DictationToken {
    std::optional<std::string> ref;   // absent for an extra word
    std::optional<std::string> typed; // absent for a missing word
    TokenStatus status = TokenStatus::Correct;
    bool operator==(const DictationToken &) const = default;
};

// The answer of `dictation_submit`.
struct DictationAttemptOut {
    std::int64_t id = 0;
    float accuracy_score = 0;
    std::vector<DictationToken> tokens;
};

// The answer of `instant_shadow_record_attempt`.
struct InstantAttemptOut {
    std::int64_t id = 0;
    bool xp_granted = false;
    std::int64_t xp_delta = 0;
};

// Answer forms: a token as {"ref", "typed", "status"}; the attempt as {"id", "accuracy_score",
// "tokens"}; the instant attempt as {"id", "xpGranted", "xpDelta"}.
void to_json(nlohmann::ordered_json &j, const DictationToken &v);
void to_json(nlohmann::ordered_json &j, const DictationAttemptOut &v);
void to_json(nlohmann::ordered_json &j, const InstantAttemptOut &v);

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

// The alignment of the typed words against the reference's. Throws when either text has more
// than kMaxDictationTokens words; scores anything else, empty texts included.
std::vector<DictationToken> score_dictation(std::string_view reference, std::string_view typed);
// The share of reference words typed right, 0 to 100 in 32-bit arithmetic; 0 without any.
float dictation_accuracy(const std::vector<DictationToken> &tokens);
DictationToken correct_as_reference(std::string_view word);

// "{prefix}:{hash}": the 64-bit FNV-1a of the text trimmed of white space and lower-cased, in
// lower-case hexadecimal, so case and outer spaces do not change the identity.
std::string text_id(std::string_view prefix, std::string_view text);

// ---- commands ----------------------------------------------------------------------------

DictationAttemptOut dictation_submit(AppState &state, std::int64_t subtitle_id,
                                     std::int64_t video_id, const std::string &reference_text,
                                     const std::string &typed_text);
// Newest first; 20 when no limit is given.
std::vector<db::models::DictationAttemptRow>
dictation_list_attempts(AppState &state, std::int64_t subtitle_id,
                        std::optional<std::uint32_t> limit);
InstantAttemptOut instant_shadow_record_attempt(AppState &state, std::int64_t subtitle_id,
                                                std::int64_t video_id, float accuracy,
                                                const std::string &transcript);

} // namespace learner

struct CommandSpec;
// The practice-attempt commands, in the program's order.
std::vector<CommandSpec> learner_commands();

} // namespace lumora::commands
