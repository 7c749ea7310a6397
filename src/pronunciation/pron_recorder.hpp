#pragma once
// The hands-free recorder: listens on the microphone, keeps audio once the learner has clearly
// begun to speak (with up to 150 ms of lead-in), stops by itself after about 0.8 s of silence and
// saves the take as a 16 kHz mono WAV in the recordings folder. One take at a time, on a thread
// of its own; the interface follows it through "pron-record:state".
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "platform/audio_input.hpp"
#include "pronunciation/level_segmenter.hpp"

namespace lumora::pron_recorder {

inline constexpr const char *kStateEvent = "pron-record:state";
inline constexpr const char *kAlreadyRecording = "A pronunciation recording is already in progress";

// Level-based speech detection over 30 ms frames at 16 kHz.
using level_segmenter::kFrameSamples;
using level_segmenter::kPrerollFrames;
using level_segmenter::kSilenceRms;
using level_segmenter::kSpeechRms;
using level_segmenter::kStartFrames;
inline constexpr int kEndSilentFrames = 27; // 810 ms of silence ends it
inline constexpr int kMaxTakeFrames = 1000; // 30 s, counted from the frame that began the take
// As many silent frames kept as end the take: the whole pause stays in it.
inline constexpr level_segmenter::Params kDetectorParams{
    .frame_samples = kFrameSamples,
    .speech_rms = kSpeechRms,
    .silence_rms = kSilenceRms,
    .start_frames = kStartFrames,
    .preroll_frames = kPrerollFrames,
    .end_silent_frames = kEndSilentFrames,
    .kept_silent_frames = kEndSilentFrames,
    .max_frames = kMaxTakeFrames,
};
inline constexpr std::size_t kChannelBlocks = 64;
inline constexpr const char *kStreamErrorPrefix = "audio input: ";

// Payloads of "pron-record:state", tagged by "state".
nlohmann::ordered_json listening_event();
nlohmann::ordered_json speaking_event();
nlohmann::ordered_json saved_event(const std::string &path);
nlohmann::ordered_json cancelled_event();
nlohmann::ordered_json error_event(const std::string &message);

// The frame rules of one take.
class TakeDetector {
  public:
    using Step = level_segmenter::Step;

    Step push_frame(std::span<const float> frame) { return segmenter_.push_frame(frame); }
    bool recording() const { return segmenter_.in_speech(); }
    const std::vector<float> &take() const { return segmenter_.samples(); }
    std::vector<float> release() { return segmenter_.release(); }

  private:
    level_segmenter::Segmenter segmenter_{kDetectorParams};
};

// Writes the take as "pron_{unix ms}.wav" in `folder`; answers its path. Throws lumora::Error
// with the WAV writer's text, or "non-utf8 path".
std::string finalize(const std::filesystem::path &folder, const std::vector<float> &take);

// One take from `device` (the default input device when it answers none: "No default input
// device"). Emits "listening" once the stream runs and "speaking" when the take begins; answers
// the saved path, or none when stopped before anything was kept. Throws lumora::Error: "No default
// input device", "Input config: {}", "Build input stream: {}", "Start recording: {}", the stream
// error ("audio input: {}"), or the writer's texts.
std::optional<std::string> record_one(App &app, const std::shared_ptr<std::atomic<bool>> &stop,
                                      const std::filesystem::path &folder,
                                      const audio_input::DeviceProvider &device);

// Created once at start-up.
class PronRecorderState {
  public:
    PronRecorderState();
    // Raises the stop flag and waits for a recording thread still running.
    ~PronRecorderState();
    PronRecorderState(const PronRecorderState &) = delete;
    PronRecorderState &operator=(const PronRecorderState &) = delete;

    // Claims the in-progress mark; false when a recording already holds it.
    bool try_begin();
    void end();
    // Starts the recording thread (the mark is already held): it records one take, clears the
    // mark, then emits the final event.
    void start_thread(App &app, std::filesystem::path folder);

    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Where takes are captured from; the system's default input device unless replaced.
    audio_input::DeviceProvider device = &audio_input::default_input_device;

  private:
    struct Mark {
        std::mutex mu;
        bool active = false;
    };
    std::shared_ptr<Mark> mark_ = std::make_shared<Mark>();
    std::mutex thread_mu_;
    std::thread thread_;
};

} // namespace lumora::pron_recorder
