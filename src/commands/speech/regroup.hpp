#pragma once
// Rebuilding a video's cues from its stored word timings instead of transcribing again.
#include <cstdint>
#include <utility>
#include <vector>

#include "subtitles/records.hpp"

namespace lumora::commands {
class AppState;
}

namespace lumora::commands::generation {

// True when every cue (seconds) overlaps at least one word (milliseconds); words that only touch
// a cue do not count.
bool words_cover_all_cues(const std::vector<std::pair<std::int64_t, std::int64_t>> &words,
                          const std::vector<std::pair<double, double>> &cues);

std::vector<db::models::Subtitle> regenerate_subtitles(AppState &state, std::int64_t video_id);

} // namespace lumora::commands::generation
