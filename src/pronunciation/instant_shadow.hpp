#pragma once
// Instant shadowing: the learner speaks along with the video and the interface streams its own
// microphone samples here. A session thread cuts the stream into utterances by level and
// recognizes each one, reporting the text on "instant-shadow:utterance" so the interface can
// match it against the line being played. The producers only resample and append; the session
// thread is the only consumer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "pronunciation/level_segmenter.hpp"
#include "speech/stt.hpp"

namespace lumora::instant_shadow {

inline constexpr const char *kStateEvent = "instant-shadow:state";
inline constexpr const char *kUtteranceEvent = "instant-shadow:utterance";
inline constexpr const char *kErrorEvent = "instant-shadow:error";

// Level-based segmentation over 30 ms frames at 16 kHz.
using level_segmenter::kFrameSamples;
using level_segmenter::kPrerollFrames;
using level_segmenter::kSilenceRms;
using level_segmenter::kSpeechRms;
using level_segmenter::kStartFrames;
inline constexpr int kEndSilentFrames = 40;      // 1.2 s of silence ends it
inline constexpr int kKeptSilentFrames = 7;      // 210 ms of that silence stay at its end
inline constexpr int kMaxUtteranceFrames = 1000; // 30 s, counted after the frame that began it
// The segmenter's limit counts the frame that began the utterance too, hence one more.
inline constexpr level_segmenter::Params kSegmenterParams{
    .frame_samples = kFrameSamples,
    .speech_rms = kSpeechRms,
    .silence_rms = kSilenceRms,
    .start_frames = kStartFrames,
    .preroll_frames = kPrerollFrames,
    .end_silent_frames = kEndSilentFrames,
    .kept_silent_frames = kKeptSilentFrames,
    .max_frames = kMaxUtteranceFrames + 1,
};

// Payloads: {"phase": ...}, {"text": ...}, {"message": ...}.
nlohmann::ordered_json phase_payload(const std::string &phase);
nlohmann::ordered_json utterance_payload(const std::string &text);
nlohmann::ordered_json error_payload(const std::string &message);

// Emits "instant-shadow:state" with `phase`; a failure to deliver it is ignored.
void emit_phase(App &app, const std::string &phase);

struct SpeechStarted {};
struct Utterance {
    std::vector<float> samples;
};
// The result of one frame: nothing, speech started, or a finished utterance.
using VadEvent = std::variant<std::monostate, SpeechStarted, Utterance>;

// The segmenter of one session: after each utterance it starts afresh, with an empty pre-roll.
class VadSegmenter {
  public:
    VadEvent push_frame(std::span<const float> frame);
    bool in_speech() const { return segmenter_.in_speech(); }
    // The utterance in progress, ended now; none when the learner is not speaking.
    std::optional<Utterance> flush();

  private:
    level_segmenter::Segmenter segmenter_{kSegmenterParams};
};

// The 16 kHz samples waiting for the session, behind their lock.
struct SampleBuffer {
    std::mutex mu;
    std::deque<float> samples;
};

// Created once at start-up.
class InstantShadowState {
  public:
    InstantShadowState();
    // Raises the stop flag and waits for a session still running.
    ~InstantShadowState();
    InstantShadowState(const InstantShadowState &) = delete;
    InstantShadowState &operator=(const InstantShadowState &) = delete;

    // Raised while a session exists: claimed by the start command, cleared by the session thread
    // as its last act.
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<SampleBuffer> buffer = std::make_shared<SampleBuffer>();

    struct Session {
        std::string model_path;
        std::string language;
        std::shared_ptr<stt::SttSlot> slot; // shared with the voice conversation
    };
    // Starts the session thread (the active flag is already claimed): it runs run_session, emits
    // the phase "idle" and clears the active flag. Throws std::system_error when no thread can be
    // started.
    void start_thread(App &app, Session session);

  private:
    std::mutex thread_mu_;
    std::thread thread_;
};

// The synchronous commands: a block of microphone samples at `sample_rate` (resampled to 16 kHz
// and appended; ignored at rate 0, without samples, or while no session is active), and the stop.
void instant_shadow_frame(InstantShadowState &state, const std::vector<float> &samples,
                          std::uint32_t sample_rate);
void instant_shadow_stop(InstantShadowState &state);

// The session loop: finds or builds the recognizer for `model_path` (through `slot`), then feeds
// 480-sample frames from `buffer` to a segmenter and recognizes every utterance in `language`.
// Returns when `stop` is raised or a recognizer fails (after "instant-shadow:error"). A stop does
// not drop the take: the frames already sent go through the segmenter, and an utterance still
// open (the learner stopped before 1.2 s of silence) is ended there and recognized.
void run_session(App &app, const std::shared_ptr<std::atomic<bool>> &stop,
                 const std::shared_ptr<SampleBuffer> &buffer, stt::SttSlot &slot,
                 const std::string &model_path, const std::string &language);

} // namespace lumora::instant_shadow
