#pragma once
// The YIN pitch tracker over 8 kHz samples: a contour of semitones relative to A4, one value
// every 10 ms, fed in pieces so that a whole track is never held in memory.
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::audio_analysis {

struct PitchContour {
    std::uint32_t frame_ms = 10;
    std::vector<float> semitones; // -1.0 marks an unvoiced frame
    float min_semi = -12.0f;
    float max_semi = 12.0f;
};
void to_json(nlohmann::json &j, const PitchContour &c);

std::vector<float> voiced_semitones(std::span<const float> semitones);

// YIN over 8 kHz samples: 200-sample frames every 80 samples.
class PitchTracker {
  public:
    void push(std::span<const float> samples);
    PitchContour finish();

  private:
    void run_frames();
    std::vector<float> buf_;
    std::size_t start_ = 0; // the next frame's first sample in buf_
    PitchContour out_;
    bool any_voiced_ = false;
};

PitchContour compute_pitch_from_pcm(std::span<const float> samples_8k);
// The semitone value of one 200-sample frame, or -1.0 when it carries no pitch.
float pitch_of_frame(const float *frame);

} // namespace lumora::audio_analysis
