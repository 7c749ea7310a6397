#pragma once
// The card-audio commands: a card's front and example sentences spoken by the card voice, the
// spoken answer captured and recognised, and the per-accent pronunciation recordings and IPA.
// Each answers once its audio has ended or failed; failures answer their plain text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cards/card_support.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> card_audio_commands();

} // namespace lumora::commands

namespace lumora::commands::card_audio {

void vocab_play_front_tts(AppState &state, const std::string &card_id,
                          const std::optional<std::string> &access_token);
void vocab_regen_card_audio(AppState &state, const std::string &card_id,
                            const std::optional<std::string> &access_token);
void vocab_play_example_tts(AppState &state, const std::string &card_id, std::uint32_t index,
                            const std::optional<std::string> &access_token);
vocabulary::VoiceCapture vocab_capture_voice(App &app, AppState &state, const std::string &card_id);
void vocab_play_word_tts(App &app, AppState &state, const std::string &card_id,
                         const std::string &accent);
void vocab_upload_card_audio(App &app, AppState &state, const std::string &card_id,
                             const std::string &accent, const std::string &source_path);
void vocab_clear_card_audio(App &app, AppState &state, const std::string &card_id,
                            const std::string &accent);
void vocab_set_card_ipa(AppState &state, const std::string &card_id, const std::string &accent,
                        const std::optional<std::string> &ipa);

} // namespace lumora::commands::card_audio
