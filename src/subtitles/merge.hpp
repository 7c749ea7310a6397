#pragma once
// Word timings regrouped into readable cues: split at speaker changes, sentence ends, pauses and
// size limits, then lone words folded back, close neighbours joined, durations bounded and a cue
// left too short to store (under 0.3 s) joined to a neighbour, so every word stays in some cue.
#include <cstddef>
#include <vector>

#include "subtitles/generated.hpp"
#include "subtitles/records.hpp"

namespace lumora::subtitle_gen {

struct MergeLimits {
    double max_gap = 0.4;  // seconds
    double max_span = 8.5; // seconds
    std::size_t max_words = 25;
};

// One cue of a non-empty group of words.
GeneratedSubtitle flush_group(const std::vector<db::models::Word> &group);
// Words in start order.
std::vector<GeneratedSubtitle> merge_words(const std::vector<db::models::Word> &words,
                                           const MergeLimits &limits);

} // namespace lumora::subtitle_gen
