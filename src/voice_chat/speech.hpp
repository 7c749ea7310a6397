#pragma once
// The speech services the card-audio steps call: one spoken turn from the microphone, playback of
// a WAV file, a card text rendered with the card voice into the speech-clip cache, and speaking a
// text now. All block; callers run them on the blocking pool.
//
// Until the audio devices and the local voice are built in, each answers its failure: capture and
// playback that no device is available to the program, synthesis that there is no card voice.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// Plays the file on the default output at gain 1.0; returns when it has been played.
void play_wav_file(const std::string &path);

// The path of a WAV clip of the text in the learner's card voice, from or into the speech-clip
// cache under `clip_id`; throws Error when the voice cannot produce it.
std::string synthesize_to_file(const std::string &text, const std::string &clip_id);
std::string synthesize_to_file_with(const std::string &text, const std::string &clip_id,
                                    const CardTtsSpec &settings, bool force);

// Speaks the text now with the local voice (or the system voice without it).
void speak_text(const std::string &text, std::optional<std::uint32_t> voice, float speed);

} // namespace lumora::voice_chat
