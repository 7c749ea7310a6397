#pragma once
// The speech recognizer behind the pocketsphinx-cli companion and the in-process short-utterance
// recognizer on this platform: PocketSphinx with Debian's English model. A "model" here is a
// PocketSphinx model folder (acoustic model "en-us", language model "en-us.lm.bin", dictionary
// "cmudict-en-us.dict"), which stands in where a whisper ggml file is expected.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumora::speech {

// Where Debian's pocketsphinx-en-us package puts its model; LUMORA_POCKETSPHINX_MODEL overrides.
std::filesystem::path default_model_dir();
// The name recorded for a video transcribed with the stand-in model.
inline constexpr const char *kStandInModelName = "pocketsphinx-en-us";

// Whether `path` is a PocketSphinx model folder of the layout above.
bool is_model_dir(const std::filesystem::path &path);

struct RecognizedWord {
    std::string text;
    double start = 0; // seconds from the start of the samples given
    double end = 0;
};

// One stretch of speech found by the energy segmentation, in seconds.
struct SpeechSpan {
    double start = 0;
    double end = 0;
};

// Speech stretches of 16 kHz samples by short-time energy: 10 ms frames over an adaptive floor,
// gaps under 0.3 s bridged, each stretch padded by 0.1 s and cut to at most `max_secs`.
std::vector<SpeechSpan> speech_spans(std::span<const float> samples, double max_secs = 15.0);

// The level in dB of each 10 ms frame (the last one over what it holds), fed piece by piece, so a
// long recording is measured without being held: the pieces may be of any length.
class FrameLevels {
  public:
    void push(std::span<const float> samples);
    std::vector<double> finish();

  private:
    static constexpr std::size_t kFrame = 160;
    void close_frame();
    std::vector<double> db_;
    double sum_ = 0;
    std::size_t filled_ = 0;
};
// speech_spans over the frame levels of the samples.
std::vector<SpeechSpan> speech_spans_from_levels(const std::vector<double> &frame_db,
                                                 double max_secs = 15.0);

class Engine {
  public:
    // Loads the model folder. Throws lumora::Error with the reason.
    static std::shared_ptr<Engine> load(const std::filesystem::path &model_dir);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Words of one utterance of 16 kHz mono samples (fillers and silences left out). Calls are
    // serialised: one decoder serves every caller.
    std::vector<RecognizedWord> recognize(std::span<const float> samples);
    // The words joined by spaces.
    std::string transcribe(std::span<const float> samples);

  private:
    explicit Engine(void *decoder) : decoder_(decoder) {}
    std::mutex mu_;
    void *decoder_;
};

} // namespace lumora::speech
