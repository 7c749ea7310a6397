#pragma once
// Cutting a video's cues into overlapping windows for the library memory: each window is
// embedded as one passage, so a line is found with the lines around it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::chunking {

// One cue as the chunker sees it; the text refers into the caller's cue list.
struct CueRef {
    std::string_view text; // exactly as stored
    std::int64_t cue_id = 0;
    double start_time = 0; // seconds
    double end_time = 0;
};

struct SubtitleChunk {
    std::vector<std::int64_t> cue_ids;
    std::string text; // the cues' texts joined with single spaces
    std::int64_t first_cue_id = 0;
    double start_time = 0;
    double end_time = 0;
    bool operator==(const SubtitleChunk &) const = default;
};

// Windows of `window` cues starting every `stride` cues, plus one final window ending with the
// last cue; windows and strides below 1 count as 1, and a repeated window is left out.
std::vector<SubtitleChunk> chunk_cues(const std::vector<CueRef> &cues, std::size_t window,
                                      std::size_t stride);

} // namespace lumora::chunking
