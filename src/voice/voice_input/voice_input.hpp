#pragma once
// Dictation into the interface's text fields: the default microphone recorded, mixed to mono and
// brought to 16 kHz until the interface stops it (or 120 s have been collected), then recognised
// in the learner's study language by the short-utterance recognizer that the spoken conversation
// also keeps in its slot. The tidying of recognised text lives with the recognizer
// (speech/voice_input.hpp).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_input.hpp"
#include "speech/stt.hpp"

namespace lumora::voice_input {

inline constexpr std::size_t kMaxRecordingSamples = 1'920'000; // 120 s at 16 kHz
inline constexpr std::size_t kMinRecognisedSamples = 3'200;    // 0.2 s
inline constexpr const char *kInvalidSessionId = "Invalid voice input session id";
inline constexpr const char *kAlreadyRunning = "Voice input already running";

// Kept for the life of the process; the stop token is only ever overwritten.
struct VoiceInputState {
    std::shared_ptr<std::atomic<std::uint64_t>> stop_token =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

// Throws Error kInvalidSessionId for 0.
void validate_session_id(std::uint64_t session_id);

// Mono 16 kHz samples from the device until the stop token equals `session_id` or the cap is
// reached (checked before each chunk; what is still queued at the end is kept too). Throws Error
// "No audio input device", "Input config: {}", "Build input stream: {}", "Start recording: {}".
std::vector<float>
record_until_stop(const std::atomic<std::uint64_t> &stop_token, std::uint64_t session_id,
                  const audio_input::DeviceProvider &device = &audio_input::default_input_device);

// The whole dictation: the id checked, the running flag claimed (and lowered again whatever
// happens after), the recording, and the recognised text ("" under 0.2 s, without building a
// recognizer). Throws Error with the text the command answers.
std::string
run_voice_input(VoiceInputState &state, stt::SttSlot &slot, std::uint64_t session_id,
                const std::string &language,
                const audio_input::DeviceProvider &device = &audio_input::default_input_device);

// Stores the id in the stop token; an id that is not recording changes nothing else.
void voice_input_stop(VoiceInputState &state, std::uint64_t session_id);

} // namespace lumora::voice_input
