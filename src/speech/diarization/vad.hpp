#pragma once
// The Silero voice-activity model run through ONNX Runtime: speech runs of 16 kHz audio.
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Ort {
struct Session;
}

namespace lumora::diarization::vad {

struct SpeechSegment {
    float start = 0; // seconds from the beginning of the analysed audio
    float end = 0;
};

// The speech probabilities of consecutive 512-sample windows turned into padded segments; the
// decision rules of detect(), apart from the model, so they can be checked with chosen numbers.
std::vector<SpeechSegment> segments_from_probabilities(const std::vector<float> &p);

class SileroVad {
  public:
    // Loads the model file. Throws lumora::Error "Failed to load Silero VAD model. Ensure
    // silero_vad.onnx is present." with ONNX Runtime's text as the cause.
    explicit SileroVad(const std::string &model_path);
    ~SileroVad();
    SileroVad(SileroVad &&) noexcept;
    SileroVad &operator=(SileroVad &&) noexcept;

    // Segments in time order; each call starts from a fresh recurrent state.
    std::vector<SpeechSegment> detect(std::span<const float> samples);
    // The per-window speech probabilities that detect() works from.
    std::vector<float> probabilities(std::span<const float> samples);

  private:
    std::unique_ptr<Ort::Session> session_;
};

} // namespace lumora::diarization::vad
