#pragma once
// The local shadow comparison of a learner's take with its line, with no network service: both
// decoded at 8 kHz and trimmed of leading and trailing silence, then outlines for drawing side by
// side, both pitch contours, the shape similarity and the timing score, and the two durations.
// Nothing is stored.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "media/pitch.hpp"

namespace lumora::audio_analysis {

// The reference is a span of a media file, or a whole audio file.
struct MediaSpan {
    std::string path;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};
struct ReferenceFile {
    std::string path;
};
using ReferenceSource = std::variant<MediaSpan, ReferenceFile>;

struct ShadowComparison {
    std::vector<float> ref_peaks;  // 160 values in 0..1
    std::vector<float> user_peaks; // 160 values in 0..1
    PitchContour reference;
    PitchContour user;
    float similarity = 0; // 0..100
    float timing = 0;     // 0..100
    std::int64_t ref_ms = 0;
    std::int64_t user_ms = 0;
};

inline constexpr std::size_t kShadowPeaks = 160;

// Blocking: two converter runs, the reference first (its failure ends the step before the take
// is decoded). Throws lumora::Error with the decoder's text.
ShadowComparison compare_shadow(const ReferenceSource &reference, const std::string &recording);

} // namespace lumora::audio_analysis
