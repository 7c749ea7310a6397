/*
 * Builds a command table for controlling a running voice conversation and for reading or setting
 * its save folder. Entries bind directly to the voice code, except the folder getter, which needs
 * a wrapper.
 */
#include "commands/voice_chat.hpp"

#include "commands/table.hpp"
#include "voice_chat/recording.hpp"
#include "voice_chat/voice_chat_state.hpp"

namespace lumora::commands {
namespace {

// An unset folder is answered as JSON null.
Value voice_get_save_path() {
    auto path = voice_chat::voice_get_save_path();
    return path ? Value(*path) : Value(nullptr);
}

} // namespace

std::vector<CommandSpec> voice_chat_commands() {
    namespace vc = lumora::voice_chat;
    // Setting the folder is the one entry here that reports failures, as text.
    return {
        {"voice_session_stop", Sync, FailureType::None,
         handler(&vc::voice_session_stop, {"state"})},
        {"voice_interrupt", Sync, FailureType::None, handler(&vc::voice_interrupt, {"state"})},
        {"voice_force_turn", Sync, FailureType::None, handler(&vc::voice_force_turn, {"state"})},
        {"voice_hfp_frame", Sync, FailureType::None,
         handler(&vc::voice_hfp_frame, {"state", "samples", "sampleRate"})},
        {"voice_get_save_path", Sync, FailureType::None, handler(&voice_get_save_path)},
        {"voice_set_save_path", Sync, FailureType::Text,
         handler(&vc::voice_set_save_path, {"path"})},
    };
}

} // namespace lumora::commands
