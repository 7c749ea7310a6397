#pragma once
// Everything the program says aloud: the clip player (a finished block of samples, from start to
// end or until a stop flag), WAV clips with their volume, the 5 ms end fades, the card-speech stop
// flag, and the reply playback thread that plays a coach reply and adds it to the recording.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/app.hpp"
#include "platform/audio_output.hpp"
#include "voice/voice_chat_state.hpp"
#include "voice/voice_speaker.hpp"

namespace lumora::voice_chat {

// Plays mono samples at `rate` on the output device (every channel the same). Blocks until they
// were rendered or `stop` is raised (not an error). Throws Error: "No audio output device",
// "Output config: {}", "Build output stream: {}", "Start playback: {}".
void play_pcm(const std::vector<float> &samples, std::uint32_t rate, const Flag &stop,
              const audio_output::DeviceProvider &device = &audio_output::default_output_device);

// Fades both ends in place over n = min(len / 2, 5 ms) samples; the end samples become 0.
void apply_fade(std::vector<float> &samples, std::uint32_t rate);

// The process-wide card-speech stop flag, created lowered on first use.
Flag card_tts_abort();

// Plays a mono WAV file (16-bit or float) with the card-speech stop flag, lowered first, as its
// stop flag; a gain more than 0.01 away from 1 scales the samples (clamped to -1..1). Throws
// Error "WAV open: {}", "WAV decode: {}" or play_pcm's failures.
void play_wav_file_gain(
    const std::string &path, float gain,
    const audio_output::DeviceProvider &device = &audio_output::default_output_device);
// The same at gain 1.0 (or the test stand-in for playback, when one is in scope).
void play_wav_file(const std::string &path);

// The reply's events to the interface: "voice:level" on the coach side, the first-audio instant
// of the turn's clock and the "speaking" state.
class ReplyUi final : public voice_speaker::PlaybackEvents {
  public:
    ReplyUi(App &app, std::shared_ptr<TurnClock> clock) : app_(app), clock_(std::move(clock)) {}
    void started() override;
    void level(float value) override;

  private:
    App &app_;
    std::shared_ptr<TurnClock> clock_;
};

// The "voice:level" payload that lets the interface's meter fall back to rest.
nlohmann::ordered_json resting_ai_level();

// Starts the thread that plays one reply with `stop` (the session's interrupt flag), then emits
// the resting level and appends what was received, at 16 kHz and faded, to the state's tracks.
std::thread
spawn_reply_playback(voice_speaker::ReplyReceiver chunks, std::uint32_t rate, Flag stop, App &app,
                     std::shared_ptr<TurnClock> clock, const VoiceChatState &state,
                     audio_output::DeviceProvider device = &audio_output::default_output_device);

} // namespace lumora::voice_chat
