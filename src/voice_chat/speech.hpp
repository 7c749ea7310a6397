#pragma once
// The speech services the card-audio steps call: one spoken turn from the microphone, playback of
// a WAV file, a card text rendered with the card voice into the speech-clip cache, and speaking a
// text now. All block; callers run them on the blocking pool.
//
// Playback goes to the default output device; speaking goes through the espeak-ng program, the
// stand-in for the system voice. Until the microphone turn and the local voice model are built
// in, capture answers that there is no input device and synthesis that the model is missing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::voice_chat {

// Card voice settings (engine, voice, speed), as the card-speech settings resolve them.
struct CardTtsSpec;

struct RecordTurnOptions {
    std::shared_ptr<std::atomic<bool>> stop;     // raised: the capture ends with "Aborted"
    std::shared_ptr<std::atomic<bool>> end_turn; // raised: the turn ends now (cleared when seen)
    std::function<void(float)> levels;           // input levels, when wanted
    std::function<void()> speech_started;        // called once when speech starts, when wanted
    std::uint32_t silence_frames = 0;            // silent turn-detector frames that end a turn
};

// 16 kHz mono samples of one spoken turn from the default input device. Throws Error: "Aborted",
// "No audio input device", or the device's failure.
std::vector<float> record_turn(const RecordTurnOptions &options);

// What synthesis answers while the local voice model is missing.
inline constexpr const char *kLocalVoiceModelMissing = "Kokoro model not found";
// The program that speaks a text directly.
inline constexpr const char *kSpeechProgram = "espeak-ng";

// Plays the file on the default output at gain 1.0; returns when it has been played.
void play_wav_file(const std::string &path);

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
