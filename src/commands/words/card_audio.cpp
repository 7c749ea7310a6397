/*
 * Exposes card speech, voice capture and pronunciation audio as commands, with thin handlers that
 * pass the database and the caller's arguments to the vocabulary code. The table comes first and
 * can name the handlers because the header already declares them. Every command is asynchronous
 * and reports failures as text.
 */
#include "commands/words/card_audio.hpp"

#include "commands/table.hpp"
#include "words/card_audio.hpp"

namespace lumora::commands {

// The argument names follow the order of the handler parameters, so a changed signature needs its
// list changed too.
std::vector<CommandSpec> card_audio_commands() {
    using namespace card_audio;
    constexpr auto Text = FailureType::Text;
    return {
        {"vocab_play_front_tts", Async, Text,
         handler(&vocab_play_front_tts, {"state", "cardId", "accessToken"})},
        {"vocab_regen_card_audio", Async, Text,
         handler(&vocab_regen_card_audio, {"state", "cardId", "accessToken"})},
        {"vocab_play_example_tts", Async, Text,
         handler(&vocab_play_example_tts, {"state", "cardId", "index", "accessToken"})},
        {"vocab_capture_voice", Async, Text,
         handler(&vocab_capture_voice, {"app", "state", "cardId"})},
        {"vocab_play_word_tts", Async, Text,
         handler(&vocab_play_word_tts, {"app", "state", "cardId", "accent"})},
        {"vocab_upload_card_audio", Async, Text,
         handler(&vocab_upload_card_audio, {"app", "state", "cardId", "accent", "sourcePath"})},
        {"vocab_clear_card_audio", Async, Text,
         handler(&vocab_clear_card_audio, {"app", "state", "cardId", "accent"})},
        {"vocab_set_card_ipa", Async, Text,
         handler(&vocab_set_card_ipa, {"state", "cardId", "accent", "ipa"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::card_audio {
namespace ca = vocabulary::card_audio;

void vocab_play_front_tts(AppState &state, const std::string &card_id,
                          const std::optional<std::string> &access_token) {
    // Shares speak_card with vocab_regen_card_audio; the last argument, false here and true there,
    // is the sole difference between the two.
    ca::speak_card(state.db, card_id, access_token, false);
}

void vocab_regen_card_audio(AppState &state, const std::string &card_id,
                            const std::optional<std::string> &access_token) {
    ca::speak_card(state.db, card_id, access_token, true);
}

void vocab_play_example_tts(AppState &state, const std::string &card_id, std::uint32_t index,
                            const std::optional<std::string> &access_token) {
    // The index is handed on unchecked by this layer, so a number beyond the card's examples is
    // for speak_example to deal with.
    ca::speak_example(state.db, card_id, index, access_token);
}

vocabulary::VoiceCapture vocab_capture_voice(App &app, AppState &state,
                                             const std::string &card_id) {
    // The exit ends the capture instead of waiting for the learner to stop speaking.
    const auto work = app.work().enter_flagged("voice capture");
    // The named local work stays alive until the capture returns, so its flag remains valid for
    // the whole call.
    return ca::capture_voice(state.db, card_id, {}, work.flag);
}

// The App parameter is unnamed because the body does not use it, yet it must stay: the table lists
// "app" as the first argument. The upload and clear handlers follow the same pattern.
void vocab_play_word_tts(App &, AppState &state, const std::string &card_id,
                         const std::string &accent) {
    ca::play_word(state.db, card_id, accent);
}

void vocab_upload_card_audio(App &, AppState &state, const std::string &card_id,
                             const std::string &accent, const std::string &source_path) {
    ca::upload_card_audio(state.db, card_id, accent, source_path);
}

void vocab_clear_card_audio(App &, AppState &state, const std::string &card_id,
                            const std::string &accent) {
    ca::clear_card_audio(state.db, card_id, accent);
}

// A missing ipa is passed on as missing, not turned into an empty text.
void vocab_set_card_ipa(AppState &state, const std::string &card_id, const std::string &accent,
                        const std::optional<std::string> &ipa) {
    ca::set_card_ipa(state.db, card_id, accent, ipa);
}

} // namespace lumora::commands::card_audio
