/*
 * Scores and stores practice attempts and answers with what was stored. A dictation goes from the
 * video's language through the scorer to a token list, and both the accuracy and the saved diff
 * are derived from that one list, so they cannot disagree. An instant-shadow attempt arrives
 * already scored and is only stored, with its reward read from the insert's result. The hashed
 * text identity defined here is also what the learner memories use to recognise a repeated text.
 */
#include "commands/progress/learner.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fnv1a.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "commands/error.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"
#include "library/content_lang.hpp"
#include "progress/practice.hpp"
#include "progress/rewards.hpp"

namespace lumora::commands {

namespace learner {

namespace {

constexpr std::uint32_t kDefaultListLimit = 20;

} // namespace

void to_json(nlohmann::ordered_json &j, const DictationAttemptOut &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    // Goes through real32 because a bare float would be widened to double by the JSON library:
    // 0.9f would print as 0.8999999761581421.
    j["accuracy_score"] = db::models::real32(v.accuracy_score);
    j["tokens"] = v.tokens;
}

void to_json(nlohmann::ordered_json &j, const InstantAttemptOut &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["xpGranted"] = v.xp_granted;
    j["xpDelta"] = v.xp_delta;
}

std::string text_id(std::string_view prefix, std::string_view text) {
    // " Hello " and "hello" get the same id under one prefix, while "a b" and "a  b" differ, since
    // inner spaces count. The hexadecimal is not zero-padded, so its length varies. Stored ids are
    // compared with new ones, so a change to the trimming, the casing or the hash would stop old
    // rows from matching.
    return fmt::format("{}:{:x}", prefix, fnv1a::hash64(unicode::to_lower(utf8::trim(text))));
}

// ---- commands ----------------------------------------------------------------------------

DictationAttemptOut dictation_submit(AppState &state, std::int64_t subtitle_id,
                                     std::int64_t video_id, const std::string &reference_text,
                                     const std::string &typed_text) {
    // The language comes from the video, not from the caller, and steers how both texts are
    // scored.
    const std::string language = content_lang::resolve_for_video(state.db, video_id);
    auto tokens =
        record_step([&] { return score_dictation(reference_text, typed_text, language); });
    const float accuracy = dictation_accuracy(tokens);
    // Serialised before the insert, so a failure here leaves no attempt stored.
    const std::string word_diff_json = record_step(
        [&] { return ctx("serialize diff", [&] { return stored_token_list(tokens); }); });
    const std::int64_t id = record_step([&] {
        return ctx("db insert", [&] {
            return db::insert_dictation_attempt(state.db, subtitle_id, video_id, reference_text,
                                                typed_text, accuracy, word_diff_json);
        });
    });
    // The tokens are moved out last, after the accuracy and the diff have been taken from them.
    return {id, accuracy, std::move(tokens)};
}

std::vector<db::models::DictationAttemptRow>
dictation_list_attempts(AppState &state, std::int64_t subtitle_id,
                        std::optional<std::uint32_t> limit) {
    return record_step([&] {
        return db::list_dictation_attempts(state.db, subtitle_id,
                                           limit.value_or(kDefaultListLimit));
    });
}

InstantAttemptOut instant_shadow_record_attempt(AppState &state, std::int64_t subtitle_id,
                                                std::int64_t video_id, float accuracy,
                                                const std::string &transcript) {
    // The insert takes the transcript before the accuracy, the reverse of this function's own
    // parameters.
    const auto stored = record_step([&] {
        return ctx("db insert", [&] {
            return db::insert_instant_shadow_attempt(state.db, subtitle_id, video_id, transcript,
                                                     accuracy);
        });
    });
    // One flag drives both fields: a counted attempt answers true with kXpInstantShadowCue, any
    // other answers false with 0. The typed zero gives both branches the same type.
    return {stored.id, stored.counted,
            stored.counted ? db::rewards::kXpInstantShadowCue : std::int64_t{0}};
}

} // namespace learner

std::vector<CommandSpec> learner_commands() {
    return {
        {"dictation_submit", Async, FailureType::CommandError,
         handler(&learner::dictation_submit,
                 {"state", "subtitleId", "videoId", "referenceText", "typedText"})},
        {"dictation_list_attempts", Async, FailureType::CommandError,
         handler(&learner::dictation_list_attempts, {"state", "subtitleId", "limit"})},
        {"instant_shadow_record_attempt", Async, FailureType::CommandError,
         handler(&learner::instant_shadow_record_attempt,
                 {"state", "subtitleId", "videoId", "accuracy", "transcript"})},
    };
}

} // namespace lumora::commands
