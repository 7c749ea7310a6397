/*
 * Exposes the live voice conversation, card speech and speech engine settings as commands. Many
 * table entries bind straight to functions of the voice code; the local wrappers exist where
 * arguments need gathering into a settings record, defaults need filling in, or an optional answer
 * must become JSON null. Starting a session and playing a preview also read the content language
 * from the database, since the caller does not send it.
 */
#include "commands/voice/voice_chat.hpp"

#include <fmt/format.h>

#include "commands/state.hpp"
#include "commands/table.hpp"
#include "library/content_lang.hpp"
#include "voice/card_tts.hpp"
#include "voice/history.hpp"
#include "voice/preview.hpp"
#include "voice/recording.hpp"
#include "voice/session.hpp"
#include "voice/tts_settings.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::commands {

// One message of "initialMessages": {"role", "content"}, both required texts.
template <> struct Decode<voice_chat::VoiceChatMessage> {
    static constexpr bool optional = false;
    static voice_chat::VoiceChatMessage from(const nlohmann::json &v) {
        // Checked first because find() on a JSON value that is not an object just returns end(),
        // which would report a plain string as a missing "role".
        if (!v.is_object())
            mismatch(v, "an object with \"role\" and \"content\"");
        // An absent key and a value of the wrong type fail differently: {"role": "user"} reports a
        // missing `content`, whereas a number under "content" reaches the string decoder. Extra
        // keys are ignored.
        auto text = [&](const char *key) {
            const auto it = v.find(key);
            if (it == v.end())
                throw DecodeError(fmt::format("missing field `{}`", key));
            return Decode<std::string>::from(*it);
        };
        // Braced initialisers are evaluated left to right, so when both keys are absent it is
        // "role" that gets reported.
        return {text("role"), text("content")};
    }
};

namespace {

// Optional arguments stay optional up to settle_session_settings, so no defaults are chosen here.
void voice_session_start(
    App &app, AppState &app_state, voice_chat::VoiceChatState &voice, std::string system_prompt,
    std::vector<voice_chat::VoiceChatMessage> initial_messages,
    std::optional<std::uint32_t> max_tokens, std::optional<std::uint32_t> voice_index,
    std::optional<float> speed, std::optional<float> volume, std::optional<std::string> tts_engine,
    std::optional<std::string> cartesia_voice_id, std::optional<bool> stream_llm,
    std::optional<std::uint32_t> buffer_delay_ms, std::optional<bool> save_turns,
    std::optional<std::string> access_token, std::optional<std::string> end_of_turn) {
    // The values are matched to fields by position. Neighbours such as max_tokens and voice_index,
    // or speed and volume, share a type, so swapping them would still compile and silently mix up
    // the settings.
    auto settings = voice_chat::settle_session_settings(
        {std::move(system_prompt), std::move(initial_messages), max_tokens, voice_index, speed,
         volume, std::move(tts_engine), std::move(cartesia_voice_id), stream_llm, buffer_delay_ms,
         save_turns, std::move(access_token), std::move(end_of_turn)});
    // Has to be filled in before the next line, which moves the settings away.
    settings.language = content_lang::resolve_global(app_state.db);
    voice_chat::voice_session_start(app, voice, std::move(settings));
}

// Turns an unset folder into JSON null, so the caller can tell it from a text.
Value voice_get_save_path() {
    auto path = voice_chat::voice_get_save_path();
    return path ? Value(*path) : Value(nullptr);
}

// Unlike the session start, the preview settles its own defaults. A call with text alone plays
// voice 0 at speed 1.0 and volume 1.0 with engine "auto", and is not abortable.
void voice_tts_preview(AppState &app_state, voice_chat::VoiceChatState &voice, std::string text,
                       std::optional<std::uint32_t> voice_index, std::optional<float> speed,
                       std::optional<float> volume, std::optional<std::string> tts_engine,
                       std::optional<std::string> cartesia_voice_id,
                       std::optional<std::string> access_token, std::optional<bool> abortable) {
    voice_chat::PreviewRequest request;
    request.text = std::move(text);
    request.voice_index = voice_index.value_or(0);
    request.speed = speed.value_or(1.0f);
    request.volume = volume.value_or(1.0f);
    request.tts_engine = tts_engine.value_or("auto");
    // The Cartesia voice and the access token have no default and are passed on as missing when
    // absent.
    request.cartesia_voice_id = std::move(cartesia_voice_id);
    request.access_token = std::move(access_token);
    request.abortable = abortable.value_or(false);
    // Kept outside the request because the preview function takes the language as a separate
    // argument.
    const std::string language = content_lang::resolve_global(app_state.db);
    voice_chat::voice_tts_preview(voice, request, language);
}

} // namespace

// Names with the vc prefix come from the voice code, and those without it are the wrappers above.
// That prefix matters for voice_session_start and voice_tts_preview, which exist in both places
// with different parameters.
std::vector<CommandSpec> voice_chat_commands() {
    namespace vc = lumora::voice_chat;
    // Argument names are listed in parameter order, and the same name can stand for different
    // types: "state" is the VoiceChatState in voice_session_start but the AppState in
    // voice_tts_preview, where "voice" is the VoiceChatState. Adding or moving a handler parameter
    // means editing its list as well.
    return {
        {"voice_session_stop", Sync, FailureType::None,
         handler(&vc::voice_session_stop, {"state"})},
        {"voice_interrupt", Sync, FailureType::None, handler(&vc::voice_interrupt, {"state"})},
        {"voice_force_turn", Sync, FailureType::None, handler(&vc::voice_force_turn, {"state"})},
        {"voice_hfp_frame", Sync, FailureType::None,
         handler(&vc::voice_hfp_frame, {"state", "samples", "sampleRate"})},
        {"voice_set_doc_context", Sync, FailureType::None,
         handler(&vc::voice_set_doc_context, {"state", "text"})},
        {"voice_session_start", Async, FailureType::Text,
         handler(&voice_session_start,
                 {"app", "appState", "state", "systemPrompt", "initialMessages", "maxTokens",
                  "voiceIndex", "speed", "volume", "ttsEngine", "cartesiaVoiceId", "streamLlm",
                  "bufferDelayMs", "saveTurns", "accessToken", "endOfTurn"})},
        {"voice_get_save_path", Sync, FailureType::None, handler(&voice_get_save_path)},
        {"voice_set_save_path", Sync, FailureType::Text,
         handler(&vc::voice_set_save_path, {"path"})},
        // Card speech and the speech engine settings.
        {"card_tts_set_spec", Sync, FailureType::Text,
         handler(&vc::card_tts_set_spec,
                 {"engine", "voiceIndex", "speed", "volume", "cartesiaVoiceId"})},
        {"stop_card_tts", Sync, FailureType::None, handler(&vc::stop_card_tts)},
        {"voice_tts_check", Sync, FailureType::None, handler(&vc::voice_tts_check)},
        {"voice_tts_preview", Async, FailureType::Text,
         handler(&voice_tts_preview, {"state", "voice", "text", "voiceIndex", "speed", "volume",
                                      "ttsEngine", "cartesiaVoiceId", "accessToken", "abortable"})},
        {"get_active_voice", Sync, FailureType::None, handler(&vc::get_active_voice)},
        {"set_active_voice", Sync, FailureType::Text,
         handler(&vc::set_active_voice, {"voiceIndex"})},
    };
}

} // namespace lumora::commands
