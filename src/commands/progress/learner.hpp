#pragma once
// The practice-attempt commands: a typed dictation scored against its cue
// (progress/dictation/score) and stored with its lucky roll, the attempt list, the instant-shadow
// attempts. Also the stable identity of a short text (`text_id`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/state.hpp"
#include "progress/dictation/score.hpp"
#include "progress/records.hpp"

namespace lumora::commands {

namespace learner {

// The scorer lives with the sentence cards' dictation check below the command layer; its names
// stay reachable here, where the attempt commands use them.
using dictation::correct_as_reference;
using dictation::dictation_accuracy;
using dictation::DictationToken;
using dictation::kMaxDictationTokens;
using dictation::normalize_word;
using dictation::score_dictation;
using dictation::status_name;
using dictation::stored_token_list;
using dictation::tokenize;
using dictation::TokenStatus;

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

// Answer forms: the attempt as {"id", "accuracy_score", "tokens"}; the instant attempt as {"id",
// "xpGranted", "xpDelta"}.
void to_json(nlohmann::ordered_json &j, const DictationAttemptOut &v);
void to_json(nlohmann::ordered_json &j, const InstantAttemptOut &v);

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
