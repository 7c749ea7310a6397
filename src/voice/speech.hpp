#pragma once
// The speech engines around the local voice and the system voice: speaking a text now with the
// local voice (`tts_speak`, the next sentence synthesized while the current one plays) or with the
// system voice (`say_speak`: espeak-ng on this platform), the one-call card entry (`speak_text`),
// the synthesizer of a voice conversation (`SessionTts`) and its synthesis thread, and card clips
// rendered with the local voice into the clip cache (`synthesize_to_file(_with)`). All block;
// callers run them on the blocking pool or a thread of their own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/audio_output.hpp"
#include "voice/bounded_channel.hpp"
#include "voice/capture.hpp"
#include "voice/card_tts.hpp"
#include "voice/kokoro/kokoro.hpp"
#include "voice/playback.hpp"
#include "voice/voice_speaker.hpp"

namespace lumora::voice_chat {

// What synthesis of a card clip answers without the local voice model.
inline constexpr const char *kLocalVoiceModelMissing = "Kokoro model not found";
inline constexpr const char *kKokoroModelNotFound = "Kokoro model not found in ~/models/";
// The program behind the system voice.
inline constexpr const char *kSpeechProgram = "espeak-ng";

// ---- the system voice (espeak-ng)

struct SystemVoice {
    const char *id;    // the name given to espeak-ng's "-v"
    const char *label; // as the settings screen shows it
};
// Ten English voices of espeak-ng, women and men in the settings screen's order.
extern const SystemVoice kSystemVoices[10];
// The voice name of an index; any index above 9 is the first voice.
const char *system_voice_name(std::uint32_t index);
// Words a minute: speed x 200, truncated (negative and NaN give 0, too large the maximum).
std::uint32_t say_rate(float speed);
// The system voice for a text in `language` (a study-language code): the chosen English voice for
// English (and for a code of no study language), else espeak-ng's voice of that language with the
// chosen voice's variant ("fr+f3" for the first voice and French).
std::string system_voice_for(std::uint32_t index, std::string_view language);
// espeak-ng's arguments for the system voice writing a WAV file to `wav_path`; the text goes on
// standard input, never among them (a text beginning with "-" cannot act as options).
std::vector<std::string> say_args(std::uint32_t index, float speed, const std::string &wav_path,
                                  std::string_view language = "en");
// The system voice's rendering of the text: mono samples and their rate (none for a program
// that wrote an empty clip). Throws Error "say: {}".
std::pair<std::vector<float>, std::uint32_t> say_render(const std::string &text,
                                                        std::uint32_t index, float speed,
                                                        std::string_view language = "en");
// Speaks the text with the system voice of its language: espeak-ng renders it, the audio layer
// plays it. Throws Error "say: {}".
void say_speak(const std::string &text, std::uint32_t index, float speed,
               const audio_output::DeviceProvider &device = &audio_output::default_output_device,
               std::string_view language = "en");

// The text as one line for the voice: runs of white space and control characters become one
// space; trimmed.
std::string speech_text(std::string_view text);

// ---- the local voice

// True when the local model and espeak-ng are both found.
bool kokoro_available();

// More than 0.01 away from 1.0 and not empty: every sample times `volume`, clamped to -1..1.
void apply_gain(std::vector<float> &samples, float volume);

// Speaks the text with the local voice, piece by piece; returns when all was played, `stop` was
// raised, or at the first playback error. Throws Error kKokoroModelNotFound,
// kokoro::kEspeakNotFound, "Kokoro init: {}", play_pcm's failures, "Synthesis thread panic".
void tts_speak(const std::string &text, const Flag &stop, std::uint32_t voice_index, float speed,
               float volume,
               const audio_output::DeviceProvider &device = &audio_output::default_output_device);

// Cleans the text (`prepare_for_tts`; the text as given when nothing is left) and speaks it with
// the local voice, interruptible by `stop_card_tts`, or without a local model with the system
// voice. A voice of none is voice 0.
void speak_text(const std::string &text, std::optional<std::uint32_t> voice, float speed);

// Each sentence's samples, or its error's text, in order, with one engine and one speed.
std::vector<std::variant<std::vector<float>, std::string>>
synthesize_samples(const kokoro::KokoroTts &tts, const std::vector<std::string> &sentences,
                   float speed);

// The path of a WAV clip of the text in the card voice, from or into the speech-clip cache under
// `clip_id`; throws Error when the voice cannot produce it.
std::string synthesize_to_file(const std::string &text, const std::string &clip_id);
std::string synthesize_to_file_with(const std::string &text, const std::string &clip_id,
                                    const CardTtsSpec &settings, bool force);

// ---- a conversation's synthesizer

struct LockedKokoro {
    std::mutex mu;
    std::unique_ptr<kokoro::KokoroTts> tts;
};
// The local voice (one engine under a lock, 24,000 Hz), the system voice (espeak-ng in the study
// language, brought to 24,000 Hz) or the cloud voice (its resolved id, 44,100 Hz, spoken through
// the streaming socket, never through synthesize).
class SessionTts {
  public:
    struct Kokoro {
        std::shared_ptr<LockedKokoro> engine;
    };
    struct Cartesia {
        std::string voice_id;
    };
    struct Say {
        std::uint32_t voice_index = 0;
        std::string language;
    };
    using Variant = std::variant<Kokoro, Cartesia, Say>;
    explicit SessionTts(Variant v) : v_(std::move(v)) {}
    // The local or system voice's samples at 24,000 Hz. Throws Error with the engine's text (or
    // for the cloud voice).
    std::vector<float> synthesize(std::string_view text, float speed) const;
    const Variant &variant() const { return v_; }

  private:
    Variant v_;
};
// The cloud voice id, or "" for the local voice.
std::string session_tts_voice_id(const SessionTts &tts);

// Sentences to the synthesis thread: a text, or none for the end of the reply.
using SentenceChannel = BoundedChannel<std::optional<std::string>>;
// The session's synthesis thread: each sentence cleaned, synthesized and handed over with the
// gain applied, until the end mark, the queue closing or the interrupt flag; then the end mark.
std::thread spawn_session_synthesis(SentenceChannel::Receiver sentences,
                                    voice_speaker::ReplySender audio,
                                    std::shared_ptr<const SessionTts> tts, Flag interrupt,
                                    float speed, float volume);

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
