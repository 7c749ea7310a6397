#include "commands/voice/voice_input.hpp"

#include "commands/state.hpp"
#include "commands/table.hpp"
#include "library/content_lang.hpp"
#include "voice/voice_chat_state.hpp"
#include "voice/voice_input/voice_input.hpp"

namespace lumora::commands {

namespace {

std::string voice_input_start(AppState &app_state, voice_input::VoiceInputState &state,
                              voice_chat::VoiceChatState &voice, std::uint64_t session_id) {
    // The id is checked and the flag claimed by the dictation itself, after this cheap read.
    const std::string language = content_lang::resolve_global(app_state.db);
    return voice_input::run_voice_input(state, *voice.stt_cache, session_id, language);
}

// The id is read before the state, so a bad id is reported first.
void voice_input_stop(std::uint64_t session_id, voice_input::VoiceInputState &state) {
    voice_input::voice_input_stop(state, session_id);
}

} // namespace

std::vector<CommandSpec> voice_input_commands() {
    return {
        {"voice_input_start", Async, FailureType::Text,
         handler(&voice_input_start, {"appState", "state", "voice", "sessionId"})},
        {"voice_input_stop", Sync, FailureType::None,
         handler(&voice_input_stop, {"sessionId", "state"})},
    };
}

} // namespace lumora::commands
