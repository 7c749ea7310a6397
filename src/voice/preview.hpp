#pragma once
// The settings screen's voice preview (`voice_tts_preview`): one text spoken with the chosen
// engine, voice, speed and volume on the default output device: the cloud voice in one HTTPS
// request (metered once played), the system voice, or the local voice with the system voice
// speaking a fixed greeting when it fails. Blocks until the sound has been played.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/usage_reporter.hpp"
#include "platform/audio_output.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::voice_chat {

// What the system voice says when the local voice could not speak the preview.
inline constexpr const char *kPreviewGreeting = "Hello, I'm your language coach.";

// The command's arguments; absent ones take these values.
struct PreviewRequest {
    std::string text;
    std::uint32_t voice_index = 0;
    float speed = 1.0f;              // clamped to 0.5..2.0
    float volume = 1.0f;             // clamped to 0.1..3.0
    std::string tts_engine = "auto"; // exactly "cartesia", exactly "say", else the local voice
    std::optional<std::string> cartesia_voice_id;
    std::optional<std::string> access_token; // the learner's sign-in token
    bool abortable = false;                  // `voice_session_stop` may cut it short
};

// Where the preview plays and meters; tests put their own in.
struct PreviewIo {
    audio_output::DeviceProvider device = &audio_output::default_output_device;
    usage_reporter::Reporter *meter = &usage_reporter::global();
};

// Speaks the preview in the study language `language`. Throws Error with the text the interface
// shows: the token client's text, cartesia::auth_not_set_text(), CartesiaTts::synthesize's and
// play_pcm's failures, "Cartesia playback task: {}", "Preview task: {}", "say task: {}", or the
// greeting's own failure.
void voice_tts_preview(VoiceChatState &state, const PreviewRequest &request,
                       const std::string &language, const PreviewIo &io = {});

// The cloud branch: credential, text preparation and shaping, the request, playback at 44,100 Hz
// with `abort`, then the metering of the prepared text's characters.
void cartesia_speak_preview(const std::string &text, std::string_view voice_id,
                            const std::string &language, float volume, const Flag &abort,
                            const std::optional<std::string> &access_token, const PreviewIo &io);

} // namespace lumora::voice_chat
