#pragma once
// The speech services the card-audio steps call: one spoken turn from the microphone (capture),
// playback of a WAV file (playback), a card text rendered with the card voice into the speech-clip
// cache, and speaking a text now. All block; callers run them on the blocking pool.
//
// Speaking goes through the espeak-ng program, the stand-in for the system voice. Until the local
// voice model is built in, synthesis answers that the model is missing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice_chat/capture.hpp"
#include "voice_chat/playback.hpp"

namespace lumora::voice_chat {

// Card voice settings (engine, voice, speed), as the card-speech settings resolve them.
struct CardTtsSpec;

// What synthesis answers while the local voice model is missing.
inline constexpr const char *kLocalVoiceModelMissing = "Kokoro model not found";
// The program that speaks a text directly.
inline constexpr const char *kSpeechProgram = "espeak-ng";

// The path of a WAV clip of the text in the learner's card voice, from or into the speech-clip
// cache under `clip_id`; throws Error when the voice cannot produce it.
std::string synthesize_to_file(const std::string &text, const std::string &clip_id);
std::string synthesize_to_file_with(const std::string &text, const std::string &clip_id,
                                    const CardTtsSpec &settings, bool force);

// Speaks the text now with the local voice (or the system voice without it), cleaned for speech.
// Throws Error "espeak-ng not found", or "espeak-ng failed (...): {its error text}".
void speak_text(const std::string &text, std::optional<std::uint32_t> voice, float speed);

// The text as one line for the voice: runs of white space and control characters become one
// space; trimmed.
std::string speech_text(std::string_view text);
// espeak-ng's arguments at `speed` (1.0 = 175 words a minute, kept to its 80 to 450); the text is
// never among them.
std::vector<std::string> speak_args(float speed);

// Stand-ins for the speech calls, for tests: while one is in scope, each call it sets is
// answered by it.
struct SpeechStandIns {
    std::function<std::string(const std::string &text, const std::string &clip_id)> synthesize;
    std::function<void(const std::string &path)> play;
    std::function<void(const std::string &text, std::optional<std::uint32_t> voice, float speed)>
        speak;
};
// The stand-ins in scope, or none.
const SpeechStandIns *speech_stand_ins();
class ScopedSpeechStandIns {
  public:
    explicit ScopedSpeechStandIns(SpeechStandIns stand_ins);
    ~ScopedSpeechStandIns();
    ScopedSpeechStandIns(const ScopedSpeechStandIns &) = delete;
    ScopedSpeechStandIns &operator=(const ScopedSpeechStandIns &) = delete;

  private:
    SpeechStandIns stand_ins_;
};

} // namespace lumora::voice_chat
