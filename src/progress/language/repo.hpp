#pragma once
// The SQL of the lexical-diversity feature: lookups of media items and speakers' cues, the batch's
// reads and writes, and the metrics queries. Each operation takes one pooled connection for its own
// duration; SQLite failures pass as general errors with SQLite's text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "progress/language/metrics.hpp"
#include "progress/language/mod_types.hpp"

namespace lumora::language::repo {

struct DirtySource {
    std::int64_t id = 0;
    std::string speaker_id;
    std::int64_t video_id = 0;
    std::string speech_date;
};

struct SubtitleRow {
    double start_time = 0;
    std::string text;
};

// A speaker's cues in a media item: the cues whose entity is that speaker's entity there.
inline constexpr const char *kSpeakerCuesFrom =
    " FROM subtitles s JOIN media_entities e ON s.entity_id = e.id"
    " WHERE e.video_id = ?1 AND e.speaker_id = ?2";

// `created_at` of the media item; fails when there is no row or the value is not text.
std::string fetch_video_created_at(const db::Database &db, std::int64_t video_id);
std::optional<double> fetch_earliest_offset(const db::Database &db, std::int64_t video_id,
                                            std::string_view speaker_id);
std::int64_t fetch_subtitle_count_for_speaker(const db::Database &db, std::int64_t video_id,
                                              std::string_view speaker_id);

std::vector<DirtySource> fetch_dirty_sources(const db::Database &db);
std::vector<SubtitleRow> fetch_subtitles_for_speaker(const db::Database &db, std::int64_t video_id,
                                                     std::string_view speaker_id);
void upsert_daily_metrics(db::Connection &conn, std::int64_t source_id, std::string_view speaker_id,
                          std::string_view day, const metrics::LexicalMetrics &m,
                          std::int64_t computed_at);
void update_source_after_processing(db::Connection &conn, std::int64_t source_id,
                                    std::string_view day, std::int64_t processed_at,
                                    std::int64_t token_count, std::int64_t cue_count);
void mark_source_error(const db::Database &db, std::int64_t source_id, std::string_view message);
// Puts sources back in the batch's queue.
void mark_sources_dirty(const db::Database &db, const std::vector<std::int64_t> &source_ids);
// (source id, video id) of the speaker's processed sources dated first..last, by day then id.
std::vector<std::pair<std::int64_t, std::int64_t>>
fetch_sources_for_speaker_in_period(const db::Database &db, std::string_view speaker_id,
                                    std::string_view first, std::string_view last);
void upsert_aggregated_metrics(const db::Database &db, std::string_view speaker_id,
                               std::string_view period_type, std::string_view key,
                               std::string_view first, std::string_view last,
                               std::int64_t source_count, const metrics::LexicalMetrics &m,
                               std::int64_t computed_at);
// MTLD of the speaker's reliable daily rows, newest day first (then newest row), at most `limit`.
std::vector<double> fetch_recent_reliable_mtld(const db::Database &db, std::string_view speaker_id,
                                               std::int64_t limit);

// ---- queries of the speaker view -----------------------------------------------------------
std::vector<mod_types::DailyMetricsRow> fetch_daily_metrics(const db::Database &db,
                                                            std::string_view speaker_id,
                                                            std::string_view start,
                                                            std::string_view end);
std::vector<mod_types::AggregatedMetricsRow> fetch_aggregated_metrics(const db::Database &db,
                                                                      std::string_view speaker_id,
                                                                      std::string_view period_type,
                                                                      std::string_view start,
                                                                      std::string_view end);
// The columns of one metric in the daily and in the period table: string literals, handed out
// only by language::commands::validate_metric_col, so no statement holds caller text.
struct MetricColumn {
    const char *daily;
    const char *aggregated;
};

// (date, value) of every row of the speaker, by date: daily rows for "day", else the rows of that
// period type.
std::vector<std::pair<std::string, std::optional<double>>>
fetch_trend_rows(const db::Database &db, std::string_view speaker_id, const MetricColumn &column,
                 std::string_view period_type);

} // namespace lumora::language::repo
