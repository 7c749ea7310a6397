#pragma once
// The metrics batch: every dirty source becomes its daily row, then the periods it touched are
// recomputed. CPU work; callers run it off the command threads.
#include "db/database.hpp"
#include "progress/language/mod_types.hpp"

namespace lumora::language::batch {

inline constexpr const char *kNoSubtitlesText = "no subtitles found for speaker {} in video {}";

// Fails when the dirty sources cannot be read, or when recomputing the periods fails (the run's
// processed sources are then marked dirty again, so the next batch recomputes their periods).
mod_types::BatchSummary run(const db::Database &db);

} // namespace lumora::language::batch
