#pragma once
// What a finished conversation becomes: its three tracks written as WAV files under one session
// label, the speaking evaluation's records as JSON, and the examiner prompt and the reading of
// the model's evaluation.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "voice/history.hpp"
#include "voice/recording.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::voice_chat {

inline constexpr const char *kNothingRecorded = "Nothing recorded";
inline constexpr const char *kLibraryRefreshEvent = "library:refresh";

// Whether the learner or the assistant said anything (each track looked at under its own lock);
// the combined track is not consulted.
bool nothing_said(const VoiceChatState &state);

// "{label}_{track}.wav".
std::string track_file_name(std::string_view label, std::string_view track);

// The three files "{label}_user.wav", "{label}_ai.wav", "{label}_combined.wav" in `folder` (which
// must exist), in that order, each from a snapshot of its track taken under the track's lock just
// before it is written and read from the track's file a block at a time. The first failure stops
// with the writer's error and earlier files stay.
void write_tracks(const std::filesystem::path &folder, const std::string &label,
                  const VoiceChatState &state);

// Throws Error "Invalid session label: {}" unless the label has the 15-character form
// "YYYYMMDD_HHMMSS" of utc_timestamp_label. The label comes from the interface and names a file
// that then becomes a library item, so nothing else may reach the path.
void validate_session_label(std::string_view label);

// `voice_save_recording`: none when nothing was said (no dialog) or the learner cancels;
// otherwise the chosen folder, where the three files were written. `pick_folder` blocks.
std::optional<std::string>
voice_save_recording(const VoiceChatState &state,
                     const std::function<std::optional<std::string>()> &pick_folder);

// `voice_auto_save`: [dir as passed, label]. Throws Error kNothingRecorded, "Create dir: {}", or
// the writer's error.
std::pair<std::string, std::string> voice_auto_save(const VoiceChatState &state,
                                                    const std::string &dir);

// ---- records ------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const AcousticFeatures &a);
nlohmann::ordered_json to_json(const VoiceEvalResult &r);
// All six keys required with their types; throws std::runtime_error with the reader's message.
AcousticFeatures acoustic_from_json(const nlohmann::json &v);
// Missing bands 5.0 and feedbacks the missing-feedback text; other keys ignored; a wrong type
// throws std::runtime_error.
VoiceEvalResult eval_from_json(const nlohmann::json &v);
// The same from text, refusing a key given twice.
VoiceEvalResult parse_eval(std::string_view text);

// ---- the speaking evaluation ----------------------------------------------------------------

std::string acoustic_block(const AcousticFeatures &a);
std::string examiner_prompt(const std::string &transcript,
                            const std::optional<AcousticFeatures> &acoustic);

inline constexpr std::uint32_t kEvalMaxTokens = 700;
inline constexpr float kEvalTemperature = 0.3f;
inline constexpr std::size_t kEvalPreviewChars = 300;

// The model's answer to the prompt: reply text, or Error with the call's text.
using EvalCall = std::function<std::string(const std::vector<VoiceChatMessage> &messages,
                                           std::uint32_t max_tokens, float temperature)>;
// `voice_llm_eval`. Throws Error with the call's text, "LLM returned no JSON. Response: {}" or
// "JSON parse: {}\nJSON: {}".
VoiceEvalResult voice_llm_eval(const std::string &transcript,
                               const std::optional<AcousticFeatures> &acoustic,
                               const EvalCall &call);

} // namespace lumora::voice_chat
