/*
 * Offers the language handlers as plain functions and, through one table function, as registry
 * entries. Code that only registers commands needs the table; code that calls a handler directly
 * passes the AppState it should work on, and the handler reaches the database through it.
 */
#pragma once
// The lexical-diversity commands ("lang_*"): tracked speakers, analysis sources, the metrics batch
// and the metrics queries. Each answers a failure with the error's own text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "progress/language/commands.hpp"
#include "progress/language/mod_types.hpp"

namespace lumora::commands {
// Forward declarations are enough here, because AppState appears only by reference and CommandSpec
// only inside a declared return type. A file that calls language_commands() needs the full
// CommandSpec first.
class AppState;
struct CommandSpec;
// Builds a new vector on each call, with one entry for each handler declared below.
std::vector<CommandSpec> language_commands();
} // namespace lumora::commands

namespace lumora::language::commands {

using lumora::commands::AppState;

mod_types::TrackedSpeaker lang_add_tracked_speaker(AppState &state, const std::string &speaker_id,
                                                   std::optional<std::string> display_label,
                                                   bool is_self);
void lang_remove_tracked_speaker(AppState &state, const std::string &speaker_id);
std::vector<mod_types::TrackedSpeakerWithSpeaker> lang_list_tracked_speakers(AppState &state);
void lang_set_tracked_speaker_active(AppState &state, const std::string &speaker_id,
                                     bool is_active);

// Adds one speaker of one video, with optional remarks; the time of the call is stored along with
// them.
mod_types::LanguageSource
lang_add_speaker_to_analysis(AppState &state, const std::string &speaker_id, std::int64_t video_id,
                             std::optional<std::string> context, std::optional<std::int64_t> mood,
                             std::optional<std::string> notes);
// The same add for several speakers of one video, without context, mood or notes. The answer
// follows the order of speaker_ids.
std::vector<mod_types::LanguageSource>
lang_add_multiple_to_analysis(AppState &state, const std::vector<std::string> &speaker_ids,
                              std::int64_t video_id);
void lang_remove_speaker_from_analysis(AppState &state, const std::string &speaker_id,
                                       std::int64_t video_id);
std::vector<mod_types::LanguageSource> lang_list_video_sources(AppState &state,
                                                               std::int64_t video_id);
std::vector<mod_types::SpeakerPreview> lang_preview_video_speakers(AppState &state,
                                                                   std::int64_t video_id);
// Answers with the speaker id next to the result of the add, so a caller can match the answer to
// its request.
mod_types::AddAllResult lang_add_all_videos_for_speaker(AppState &state,
                                                        const std::string &speaker_id);

// Runs on the blocking pool, so the other commands keep answering while it measures.
mod_types::BatchSummary lang_run_batch(AppState &state);

std::vector<mod_types::DailyMetricsRow> lang_get_daily_metrics(AppState &state,
                                                               const std::string &speaker_id,
                                                               const std::string &start_date,
                                                               const std::string &end_date);
std::vector<mod_types::AggregatedMetricsRow>
lang_get_aggregated_metrics(AppState &state, const std::string &speaker_id,
                            const std::string &period_type, const std::string &start,
                            const std::string &end);
// The metric name is validated before the query runs, and the moving average is applied to the
// rows after they are read.
std::vector<mod_types::TrendPoint> lang_get_trend(AppState &state, const std::string &speaker_id,
                                                  const std::string &metric,
                                                  const std::string &period_type,
                                                  std::optional<std::int64_t> moving_avg_window);

} // namespace lumora::language::commands
