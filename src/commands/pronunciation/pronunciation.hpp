#pragma once
// The cloud pronunciation assessment of a take (of a cue, or of a sentence card with a suggested
// rating), stored as a pronunciation attempt, and the commands over the stored attempts: an
// unassessed take, a cue's history, the newest scores of a video's cues, and the composite score
// and fidelity report attached later.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cards/sentence_srs/card.hpp"
#include "cloud/usage_reporter.hpp"
#include "commands/pronunciation/prosody_cloud.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "progress/records.hpp"
#include "pronunciation/azure_speech.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> pronunciation_commands();

} // namespace lumora::commands

namespace lumora::commands::prosody {

inline constexpr std::uint32_t kDefaultAttemptLimit = 20;
inline constexpr const char *kMockStatus = "Mock";

// What the assessment reaches outside itself, replaceable so tests neither meter for real nor
// wait long on a stand-in that stalls.
struct AssessDeps {
    std::function<void(usage_reporter::UsageEvent, std::optional<std::string>)> meter =
        [](usage_reporter::UsageEvent e, std::optional<std::string> token) {
            usage_reporter::record(std::move(e), std::move(token));
        };
    http::Timeouts timeouts = azure_speech::kTimeouts;
};

PronunciationAttemptOut run_pronunciation_assess(const std::string &audio_path,
                                                 std::int64_t subtitle_id, std::int64_t video_id,
                                                 const std::string &reference_text,
                                                 const std::string &language,
                                                 const std::optional<std::string> &access_token,
                                                 AppState &state, const AssessDeps &deps);

PronunciationAttemptOut pronunciation_assess(AppState &state, std::string audio_path,
                                             std::int64_t subtitle_id, std::int64_t video_id,
                                             std::string reference_text, std::string language,
                                             std::optional<std::string> access_token);
PronunciationAttemptOut pronunciation_save_mock(AppState &state, std::string audio_path,
                                                std::int64_t subtitle_id, std::int64_t video_id,
                                                std::string reference_text, std::string language);
std::vector<db::models::PronunciationAttemptRow>
pronunciation_list_attempts(AppState &state, std::int64_t subtitle_id,
                            std::optional<std::uint32_t> limit);
std::vector<db::models::PronunciationAttemptRow> pronunciation_latest_scores(AppState &state,
                                                                             std::int64_t video_id);
void pronunciation_set_composite(AppState &state, std::int64_t attempt_id, float composite_score);
void pronunciation_set_fidelity(AppState &state, std::int64_t attempt_id,
                                std::string fidelity_json);

} // namespace lumora::commands::prosody

namespace lumora::commands::sentence_cards {

// The card's text assessed in the locale of its study language; the attempt is stored only for a
// card of a video's cue, and a failed store changes nothing in the reply.
sentence_srs::SentenceAssessResult
run_sentence_srs_assess(AppState &state, const std::string &card_id, const std::string &audio_path,
                        const std::optional<std::string> &access_token,
                        const prosody::AssessDeps &deps);
sentence_srs::SentenceAssessResult sentence_srs_assess(AppState &state, std::string card_id,
                                                       std::string audio_path,
                                                       std::optional<std::string> access_token);

} // namespace lumora::commands::sentence_cards
