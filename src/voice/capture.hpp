#pragma once
// One spoken turn: the default microphone (or the hands-free frames the interface delivers)
// brought to 16 kHz mono, cut into 30 ms frames, and ended by an energy detector when the learner
// has stopped; and the meter that turns the learner's frame levels into "voice:level" events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/app.hpp"
#include "platform/audio_input.hpp"
#include "voice/chunk_ring.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::voice_chat {

inline constexpr std::size_t kFrameSamples = 480; // 30 ms at 16 kHz
inline constexpr float kSpeechLevel = 0.008f;     // at least: a speech frame
inline constexpr float kSilenceLevel = 0.004f;    // below: a silent frame
inline constexpr std::uint32_t kStartFrames = 5;  // speech frames that start a turn
inline constexpr std::size_t kPrerollFrames = 5;  // 150 ms kept from before speech
inline constexpr std::uint64_t kMaxFrames = 2000; // 60 s from the start of listening
inline constexpr std::uint32_t kKeptSilence = 7;  // trailing silent frames left in a turn
inline constexpr std::size_t kLevelQueue = 64;    // levels waiting for the meter

inline constexpr const char *kAborted = "Aborted";
inline constexpr const char *kNoSpeech = "No speech detected";
inline constexpr const char *kNoInputDevice = "No audio input device";

// Root mean square of a frame.
float frame_level(const std::vector<float> &frame);

// Appends a frame to the pre-roll, dropping the oldest when it holds kPrerollFrames.
void push_preroll(std::deque<std::vector<float>> &preroll, std::vector<float> frame);

enum class PushOutcome { Continue, SpeechStarted, TurnComplete };

// The end-of-turn detector of one turn.
struct TurnDetector {
    std::vector<float> samples; // the turn so far, empty until speech starts
    std::deque<std::vector<float>> preroll;
    std::uint32_t end_silence_frames = 0;
    std::uint32_t speech_run = 0;
    std::uint32_t silence_run = 0;
    std::uint64_t frames_seen = 0;
    bool started = false;

    explicit TurnDetector(std::uint32_t end_silence_frames)
        : end_silence_frames(end_silence_frames) {}
    PushOutcome push(std::vector<float> frame);
    // The turn without all but kKeptSilence trailing silent frames; throws Error kNoSpeech when
    // speech never started.
    std::vector<float> finish() &&;
};

// ---- level channel
// -------------------------------------------------------------------------------

// A bounded queue of frame levels from the capture loop to the meter; the meter ends once every
// sending end is gone.
class LevelChannel;
class LevelSender {
  public:
    explicit LevelSender(std::shared_ptr<LevelChannel> ch);
    LevelSender(const LevelSender &other);
    LevelSender &operator=(const LevelSender &) = delete;
    ~LevelSender();
    // Offers a value without waiting; a full queue drops it.
    void offer(float value) const;

  private:
    std::shared_ptr<LevelChannel> ch_;
};
class LevelReceiver {
  public:
    explicit LevelReceiver(std::shared_ptr<LevelChannel> ch) : ch_(std::move(ch)) {}
    enum class Got { Value, Nothing, Closed };
    Got recv_for(std::chrono::milliseconds wait, float &value);

  private:
    std::shared_ptr<LevelChannel> ch_;
};
std::pair<LevelSender, LevelReceiver> make_level_channel();

// The user level meter: emits "voice:level" {"level", "side": "user"} for each value until every
// sending end is gone.
std::thread spawn_user_level_meter(App &app, LevelReceiver levels);

// ---- capture
// ---------------------------------------------------------------------------------------

struct RecordTurnOptions {
    Flag stop;                             // raised: the capture ends with "Aborted"
    Flag force_turn;                       // raised: the turn ends now (lowered when honoured)
    std::optional<LevelSender> level;      // frame levels for the meter, when wanted
    std::function<void()> speech_started;  // once, on the frame that starts speech
    std::uint32_t end_silence_frames = 50; // consecutive silent frames that end the turn
    // When set, a turn still silent after this long ends as kNoSpeech; otherwise listening goes
    // on until speech starts.
    std::optional<std::chrono::milliseconds> speech_wait;
    audio_input::DeviceProvider device = &audio_input::default_input_device;
};

// 16 kHz mono samples of one turn from the input device. Blocks; throws Error: "Aborted",
// "No speech detected", "No audio input device", "Input config: {}", "Build input stream: {}",
// "Start recording: {}".
std::vector<float> record_turn(const RecordTurnOptions &options);

// The same from the hands-free buffer, polled every 5 ms; what it held before the turn is
// dropped.
std::vector<float> record_turn_hfp(const RecordTurnOptions &options, SharedHfp &hfp);

} // namespace lumora::voice_chat
