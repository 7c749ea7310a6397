#pragma once
// Instant shadowing's three commands: the start (its guards, the model for the study language, a
// fresh session), and the synchronous frame and stop of the session module.
#include <vector>

#include "base/app.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "pronunciation/instant_shadow.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> instant_shadow_commands();

} // namespace lumora::commands

namespace lumora::commands::instant_shadow {

// Bare codes the interface recognises.
inline constexpr const char *kVoiceChatActive = "voice_chat_active";
inline constexpr const char *kAlreadyActive = "already_active";
inline constexpr const char *kNoWhisperModel = "no_whisper_model";
inline constexpr const char *kMultilingualModelMissing = "multilingual-model-missing";

// Starts a session for the global study language and answers at once. Fails with one of the
// bare codes above, or "start instant shadow thread: {}".
void instant_shadow_start(App &app, AppState &state, voice_chat::VoiceChatState &voice,
                          lumora::instant_shadow::InstantShadowState &shadow);

} // namespace lumora::commands::instant_shadow
