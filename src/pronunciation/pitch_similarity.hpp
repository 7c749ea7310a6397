#pragma once
// The two scores of a learner's take against its line, each a whole number 0 to 100: how closely
// the shape of the intonation follows the line (register, range and tempo removed), and how close
// the speaking time is. Degenerate input scores 0; neither ever fails.
#include <cstdint>

#include "media/pitch.hpp"

namespace lumora::audio_analysis {

// Both contours' voiced values stretched to 100 points and normalised to zero mean and unit
// spread, aligned by dynamic time warping (band of 12), then the Pearson correlation along the
// path, clamped to 0..1, times 100. Fewer than 4 voiced frames or a flat contour: 0.
float pitch_similarity(const PitchContour &reference, const PitchContour &user);

// (1 - min(|user - reference| / reference, 1)) x 100, rounded; 0 for a reference under 1 ms.
float timing_score(std::int64_t reference_ms, std::int64_t user_ms);

} // namespace lumora::audio_analysis
