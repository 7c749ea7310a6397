#pragma once
// A hands-free spoken conversation with the coach: the start command (one session at a time, its
// settings settled, the cloud credential checked, the tracks emptied) and the session thread it
// starts: the synthesizer, the recognizer (kept in the shared slot), the cloud voice socket and
// the first read-ahead, then one loop pass per spoken turn (capture, transcription, the tracks
// and the turn recording, the reply spoken by the local or the cloud voice, barge-in) until the
// learner stops it. Everything after the start reaches the interface as "voice:state" and
// "voice:level" events.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/app.hpp"
#include "cloud/usage_reporter.hpp"
#include "platform/audio_input.hpp"
#include "platform/audio_output.hpp"
#include "voice/history.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::voice_chat {

inline constexpr const char *kSessionAlreadyActive = "Voice session already active";
inline constexpr const char *kRecordingsFolder = "recordings";

// The start command's arguments as the interface sent them.
struct SessionArgs {
    std::string system_prompt;
    std::vector<VoiceChatMessage> initial_messages;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> voice_index;
    std::optional<float> speed;
    std::optional<float> volume;
    std::optional<std::string> tts_engine;
    std::optional<std::string> cartesia_voice_id;
    std::optional<bool> stream_llm;
    std::optional<std::uint32_t> buffer_delay_ms;
    std::optional<bool> save_turns;
    std::optional<std::string> access_token;
    std::optional<std::string> end_of_turn;
};

// What a session runs with, fixed at its start.
struct SessionSettings {
    std::string system_prompt;
    std::vector<VoiceChatMessage> history;
    std::uint32_t max_tokens = 256;
    std::uint32_t voice_index = 0;
    float speed = 1.0f;  // 0.5..2.0
    float volume = 1.0f; // 0.1..3.0
    std::string engine = "auto";
    std::string cartesia_voice_id;       // resolved to a known voice
    bool stream_llm = false;             // the cloud voice only; the local voice always streams
    std::uint32_t buffer_delay_ms = 200; // 50..1000
    std::optional<std::filesystem::path> recordings; // turn recordings go here when set
    std::optional<std::string> access_token;
    std::uint32_t end_of_turn_frames = 50;
    std::string language; // the study language

    bool cloud_voice() const { return engine == "cartesia"; }
    // espeak-ng, as the settings screen's "say" engine names it.
    bool system_voice() const { return engine == "say"; }
};

// Silent frames that end a turn: "quick" 30, "patient" 83, anything else 50 (exact spelling).
std::uint32_t end_of_turn_frames(const std::optional<std::string> &setting);

// Defaults and clamps; with "saveTurns" the "recordings" folder of the application data, left
// out when that folder cannot be resolved.
SessionSettings settle_session_settings(SessionArgs args);

// Where a session listens, plays and meters; tests put their own in.
struct SessionIo {
    audio_input::DeviceProvider input = &audio_input::default_input_device;
    audio_output::DeviceProvider output = &audio_output::default_output_device;
    usage_reporter::Reporter *meter = &usage_reporter::global();
    // How long a turn waits for a running read-ahead before it sends its request anyway.
    std::chrono::milliseconds prefill_wait{30'000};
};

// The command: claims the session (Error kSessionAlreadyActive when one runs), checks the cloud
// credential (Error cartesia::auth_not_set_text(), the active flag lowered again and the tracks
// kept), empties the tracks and starts the session thread without waiting for it.
void voice_session_start(App &app, VoiceChatState &state, SessionSettings settings,
                         SessionIo io = {});

// Waits until no session thread is left or `limit` has passed; true when none is left. The
// application's exit work stops the session first.
bool wait_for_sessions(std::chrono::milliseconds limit);

} // namespace lumora::voice_chat
