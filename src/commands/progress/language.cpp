/*
 * Connects the "lang_*" command names to the language modules that do the work. Each handler takes
 * the database out of the shared state, passes its arguments on and returns the module's result.
 * The handlers that store a tracked speaker, an active flag or a source also read the clock here,
 * so the modules receive the time as an argument. Two paths do more: the batch is handed to the
 * blocking pool, and the trend query validates its metric before reading rows and shaping them
 * into points.
 */
#include "commands/progress/language.hpp"

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "commands/state.hpp"
#include "commands/table.hpp"
#include "progress/language/batch.hpp"
#include "progress/language/repo.hpp"
#include "progress/language/source.hpp"
#include "progress/language/tracked_speaker.hpp"

namespace lumora::language::commands {

// The label is optional and goes on as it came, so an absent label reaches tracked_speaker::add as
// absent, not as an empty string.
mod_types::TrackedSpeaker lang_add_tracked_speaker(AppState &state, const std::string &speaker_id,
                                                   std::optional<std::string> display_label,
                                                   bool is_self) {
    return tracked_speaker::add(state.db, speaker_id, display_label, is_self, now_ms());
}

void lang_remove_tracked_speaker(AppState &state, const std::string &speaker_id) {
    tracked_speaker::remove(state.db, speaker_id);
}

std::vector<mod_types::TrackedSpeakerWithSpeaker> lang_list_tracked_speakers(AppState &state) {
    return tracked_speaker::list(state.db);
}

// Changes the flag and passes the current time with it; unlike the removal above, this goes
// through set_active and keeps the two operations apart.
void lang_set_tracked_speaker_active(AppState &state, const std::string &speaker_id,
                                     bool is_active) {
    tracked_speaker::set_active(state.db, speaker_id, is_active, now_ms());
}

// Context, mood and notes are passed on unchecked, absent values included; this is the one command
// here that can supply them for a source.
mod_types::LanguageSource
lang_add_speaker_to_analysis(AppState &state, const std::string &speaker_id, std::int64_t video_id,
                             std::optional<std::string> context, std::optional<std::int64_t> mood,
                             std::optional<std::string> notes) {
    return source::add(state.db, speaker_id, video_id, context, mood, notes, now_ms());
}

std::vector<mod_types::LanguageSource>
lang_add_multiple_to_analysis(AppState &state, const std::vector<std::string> &speaker_ids,
                              std::int64_t video_id) {
    // The clock is read once, before the loop, so all sources added by one call carry the same
    // time, however long the adds take.
    const std::int64_t now = now_ms();
    std::vector<mod_types::LanguageSource> out;
    out.reserve(speaker_ids.size());
    // One add per id, in the order given, repeats included, so the answer lines up with
    // speaker_ids by position. An empty list adds nothing and answers an empty list. An error from
    // one add leaves the loop: the ids after it are not tried and the caller gets the error
    // instead of a partial list.
    for (const auto &id : speaker_ids)
        out.push_back(
            source::add(state.db, id, video_id, std::nullopt, std::nullopt, std::nullopt, now));
    return out;
}

void lang_remove_speaker_from_analysis(AppState &state, const std::string &speaker_id,
                                       std::int64_t video_id) {
    source::remove(state.db, speaker_id, video_id);
}

std::vector<mod_types::LanguageSource> lang_list_video_sources(AppState &state,
                                                               std::int64_t video_id) {
    return source::list_for_video(state.db, video_id);
}

std::vector<mod_types::SpeakerPreview> lang_preview_video_speakers(AppState &state,
                                                                   std::int64_t video_id) {
    return source::preview_for_video(state.db, video_id);
}

mod_types::AddAllResult lang_add_all_videos_for_speaker(AppState &state,
                                                        const std::string &speaker_id) {
    // The answer is filled by position: first what the add returns, then the speaker id echoed
    // back, so the order must match the fields of AddAllResult.
    return {source::add_all_videos_for_speaker(state.db, speaker_id, now_ms()), speaker_id};
}

mod_types::BatchSummary lang_run_batch(AppState &state) {
    // The closure captures its own copy of the Database object, so the work on the pool does not
    // reach back through the AppState reference.
    db::Database db = state.db;
    return runtime::run_blocking([db] { return batch::run(db); });
}

// Both dates go to the query as the text received; no parsing or order check happens at this
// level.
std::vector<mod_types::DailyMetricsRow> lang_get_daily_metrics(AppState &state,
                                                               const std::string &speaker_id,
                                                               const std::string &start_date,
                                                               const std::string &end_date) {
    return repo::fetch_daily_metrics(state.db, speaker_id, start_date, end_date);
}

std::vector<mod_types::AggregatedMetricsRow>
lang_get_aggregated_metrics(AppState &state, const std::string &speaker_id,
                            const std::string &period_type, const std::string &start,
                            const std::string &end) {
    return repo::fetch_aggregated_metrics(state.db, speaker_id, period_type, start, end);
}

std::vector<mod_types::TrendPoint> lang_get_trend(AppState &state, const std::string &speaker_id,
                                                  const std::string &metric,
                                                  const std::string &period_type,
                                                  std::optional<std::int64_t> moving_avg_window) {
    // The query gets the value returned by validate_metric_col, not the caller's text, so this
    // step must stay ahead of the fetch. A new metric has to be known to that check before it can
    // be asked for here.
    const auto column = validate_metric_col(metric);
    // Reading and smoothing are separate steps: the repo returns the rows for one speaker, metric
    // and period type, then trend_points turns them into points. The optional window plays no part
    // in the query.
    return trend_points(repo::fetch_trend_rows(state.db, speaker_id, column, period_type),
                        moving_avg_window);
}

} // namespace lumora::language::commands

namespace lumora::commands {

// The names in braces stand in the order of the handler's parameters and are the argument names
// callers use, so renaming or reordering one changes the interface. Spellings differ between
// similar commands: the daily metrics take "startDate" and "endDate", the aggregated ones "start"
// and "end".
std::vector<CommandSpec> language_commands() {
    using namespace language::commands;
    constexpr auto Text = FailureType::Text;
    return {
        {"lang_add_tracked_speaker", Async, Text,
         handler(&lang_add_tracked_speaker, {"state", "speakerId", "displayLabel", "isSelf"})},
        {"lang_remove_tracked_speaker", Async, Text,
         handler(&lang_remove_tracked_speaker, {"state", "speakerId"})},
        {"lang_list_tracked_speakers", Async, Text,
         handler(&lang_list_tracked_speakers, {"state"})},
        {"lang_set_tracked_speaker_active", Async, Text,
         handler(&lang_set_tracked_speaker_active, {"state", "speakerId", "isActive"})},
        {"lang_add_speaker_to_analysis", Async, Text,
         handler(&lang_add_speaker_to_analysis,
                 {"state", "speakerId", "videoId", "context", "mood", "notes"})},
        {"lang_add_multiple_to_analysis", Async, Text,
         handler(&lang_add_multiple_to_analysis, {"state", "speakerIds", "videoId"})},
        {"lang_remove_speaker_from_analysis", Async, Text,
         handler(&lang_remove_speaker_from_analysis, {"state", "speakerId", "videoId"})},
        {"lang_list_video_sources", Async, Text,
         handler(&lang_list_video_sources, {"state", "videoId"})},
        {"lang_preview_video_speakers", Async, Text,
         handler(&lang_preview_video_speakers, {"state", "videoId"})},
        {"lang_add_all_videos_for_speaker", Async, Text,
         handler(&lang_add_all_videos_for_speaker, {"state", "speakerId"})},
        {"lang_run_batch", Async, Text, handler(&lang_run_batch, {"state"})},
        {"lang_get_daily_metrics", Async, Text,
         handler(&lang_get_daily_metrics, {"state", "speakerId", "startDate", "endDate"})},
        {"lang_get_aggregated_metrics", Async, Text,
         handler(&lang_get_aggregated_metrics,
                 {"state", "speakerId", "periodType", "start", "end"})},
        {"lang_get_trend", Async, Text,
         handler(&lang_get_trend,
                 {"state", "speakerId", "metric", "periodType", "movingAvgWindow"})},
    };
}

} // namespace lumora::commands
