#pragma once
// Rebuilding a video's cues from its stored word timings instead of transcribing again.
#include <cstdint>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "subtitles/records.hpp"

namespace lumora::commands::generation {

// True when every cue (seconds) overlaps at least one word (milliseconds); words that only touch
// a cue do not count.
bool words_cover_all_cues(const std::vector<std::pair<std::int64_t, std::int64_t>> &words,
                          const std::vector<std::pair<double, double>> &cues);

// The cues merged anew from the video's words, stored over the old ones (edited cues stay). Throws
// Error, leaving the cues as they were, when there are no words or they cover only some cues.
std::vector<db::models::Subtitle> rebuild_cues_from_words(const db::Database &db,
                                                          std::int64_t video_id);

} // namespace lumora::commands::generation
