/*
 * Starts a shadowing session behind guards taken in order: no voice chat running, no session
 * active, a speech model found for the study language. The shared active flag is claimed before
 * the model lookup, and a missing model or a failed thread start gives it back.
 */
#include "commands/pronunciation/instant_shadow.hpp"

#include <system_error>

#include "base/error.hpp"
#include "commands/table.hpp"
#include "library/content_lang.hpp"
#include "speech/stt.hpp"

namespace lumora::commands {

std::vector<CommandSpec> instant_shadow_commands() {
    return {
        {"instant_shadow_start", Async, FailureType::Text,
         handler(&instant_shadow::instant_shadow_start, {"app", "state", "voice", "shadow"})},
        {"instant_shadow_frame", Sync, FailureType::None,
         handler(&lumora::instant_shadow::instant_shadow_frame,
                 {"state", "samples", "sampleRate"})},
        {"instant_shadow_stop", Sync, FailureType::None,
         handler(&lumora::instant_shadow::instant_shadow_stop, {"state"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::instant_shadow {

void instant_shadow_start(App &app, AppState &state, voice_chat::VoiceChatState &voice,
                          lumora::instant_shadow::InstantShadowState &shadow) {
    if (voice.active->load())
        throw Error(kVoiceChatActive);
    // One exchange: of two starts at the same moment only one passes.
    if (shadow.active->exchange(true))
        throw Error(kAlreadyActive);
    const std::string language = content_lang::resolve_global(state.db);
    std::string model;
    try {
        model = stt::find_whisper_model_for(language);
    } catch (const std::exception &) {
        // Releases the claim made by the exchange above; left true, it would make later starts
        // fail with already_active.
        shadow.active->store(false);
        // For "en" the code is no_whisper_model; any other language gives
        // multilingual-model-missing.
        throw Error(language == "en" ? kNoWhisperModel : kMultilingualModelMissing);
    }
    // Cleared before the thread starts, so a stop requested for an earlier session does not carry
    // over into this one.
    shadow.stop->store(false);
    {
        // Frames streamed before this start belong to no session.
        std::lock_guard lock(shadow.buffer->mu);
        shadow.buffer->samples.clear();
    }
    try {
        shadow.start_thread(app, {model, language, voice.stt_cache});
    } catch (const std::system_error &e) {
        shadow.active->store(false);
        throw Error("start instant shadow thread: " + e.code().message());
    }
}

} // namespace lumora::commands::instant_shadow
