/*
 * Runs the SQL behind the language figures and copies the results into plain structs before the
 * connection is given back. A source moves through its flags: fetch_dirty_sources lists the queued
 * ones, then either upsert_daily_metrics with update_source_after_processing stores a result or
 * mark_source_error stores a message, and both ways clear is_dirty. mark_sources_dirty queues
 * sources again. Period rows are built from processed sources and upserted separately, and the
 * remaining queries read both metric tables back by date.
 */
#include "progress/language/repo.hpp"

#include <fmt/format.h>

#include "db/strict_row.hpp"

namespace lumora::language::repo {

namespace strict = db::strict;
using db::Connection;

namespace {
// ttr, mattr, mtld, vocd_d, avg_word_length, avg_sentence_length from column `first` on, into a
// daily or a period row.
template <typename Row> void read_figures(const db::Statement &st, int first, Row &r) {
    // Only ttr must hold a value; the other five may be NULL and then come back absent. The six
    // columns have to be adjacent and in this order in the SELECT: with first = 6 they take
    // columns 6 to 11, so the caller goes on at 12.
    r.ttr = strict::real_at(st, first);
    r.mattr = strict::optional_real_at(st, first + 1);
    r.mtld = strict::optional_real_at(st, first + 2);
    r.vocd_d = strict::optional_real_at(st, first + 3);
    r.avg_word_length = strict::optional_real_at(st, first + 4);
    r.avg_sentence_length = strict::optional_real_at(st, first + 5);
}
} // namespace

std::string fetch_video_created_at(const db::Database &db, std::int64_t video_id) {
    return db.with_conn([&](Connection &c) {
        auto st = c.prepare("SELECT created_at FROM videos WHERE id = ?1");
        st.bind_all(video_id);
        // A missing media item is an error here, not an empty string, so the caller cannot take it
        // for a date.
        if (!st.step())
            throw db::no_rows_error();
        return strict::text_at(st, 0);
    });
}

std::optional<double> fetch_earliest_offset(const db::Database &db, std::int64_t video_id,
                                            std::string_view speaker_id) {
    return db.with_conn([&](Connection &c) {
        // kSpeakerCuesFrom starts with a space and uses ?1 for the video and ?2 for the speaker,
        // so whatever precedes it needs no trailing space and the values are bound in that order.
        auto st = c.prepare(std::string("SELECT MIN(s.start_time)") + kSpeakerCuesFrom);
        st.bind_all(video_id, speaker_id);
        // The result needs no check: MIN without GROUP BY gives exactly one row even when no cue
        // matches. Its value is then NULL, which becomes an absent offset.
        st.step();
        return strict::optional_real_at(st, 0);
    });
}

std::int64_t fetch_subtitle_count_for_speaker(const db::Database &db, std::int64_t video_id,
                                              std::string_view speaker_id) {
    return db.with_conn([&](Connection &c) {
        return c.query_int(std::string("SELECT COUNT(*)") + kSpeakerCuesFrom, video_id, speaker_id);
    });
}

std::vector<DirtySource> fetch_dirty_sources(const db::Database &db) {
    // The queue is the is_dirty flag alone, so sources processed earlier are listed too once they
    // are marked again. Without an ORDER BY the order of the rows is not fixed.
    return db.with_conn([&](Connection &c) {
        auto st = c.prepare("SELECT id, speaker_id, video_id, speech_date FROM language_sources "
                            "WHERE is_dirty = 1");
        std::vector<DirtySource> out;
        while (st.step())
            out.push_back({strict::int_at(st, 0), strict::text_at(st, 1), strict::int_at(st, 2),
                           strict::text_at(st, 3)});
        return out;
    });
}

std::vector<SubtitleRow> fetch_subtitles_for_speaker(const db::Database &db, std::int64_t video_id,
                                                     std::string_view speaker_id) {
    return db.with_conn([&](Connection &c) {
        // The appended ORDER BY begins with a space because kSpeakerCuesFrom ends right after ?2.
        // Cues with the same start time come in no fixed order.
        auto st = c.prepare(std::string("SELECT s.start_time, s.text") + kSpeakerCuesFrom +
                            " ORDER BY s.start_time");
        st.bind_all(video_id, speaker_id);
        std::vector<SubtitleRow> out;
        while (st.step())
            out.push_back({strict::real_at(st, 0), strict::text_at(st, 1)});
        return out;
    });
}

// Works on the caller's connection instead of taking one from the pool, as
// update_source_after_processing does, so both writes can be put into one transaction.
void upsert_daily_metrics(Connection &conn, std::int64_t source_id, std::string_view speaker_id,
                          std::string_view day, const metrics::LexicalMetrics &m,
                          std::int64_t computed_at) {
    // A source has at most one daily row. Processing it again updates that row in place, which
    // keeps its id, and every other column is overwritten, so a figure the new text cannot give
    // replaces the old value with NULL.
    conn.execute(
        "INSERT INTO language_metrics_daily (source_id, speaker_id, speech_date, tokens, types, "
        "ttr, mattr, mtld, vocd_d, avg_word_length, avg_sentence_length, is_reliable, "
        "computed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
        "ON CONFLICT(source_id) DO UPDATE SET speaker_id = excluded.speaker_id, "
        "speech_date = excluded.speech_date, tokens = excluded.tokens, types = excluded.types, "
        "ttr = excluded.ttr, mattr = excluded.mattr, mtld = excluded.mtld, "
        "vocd_d = excluded.vocd_d, avg_word_length = excluded.avg_word_length, "
        "avg_sentence_length = excluded.avg_sentence_length, "
        "is_reliable = excluded.is_reliable, computed_at = excluded.computed_at",
        source_id, speaker_id, day, static_cast<std::int64_t>(m.tokens),
        static_cast<std::int64_t>(m.types), m.ttr, m.mattr, m.mtld, m.vocd_d, m.avg_word_length,
        m.avg_sentence_length, m.is_reliable ? 1 : 0, computed_at);
}

// Records a successful run: the source leaves the queue, counts as processed from now on and loses
// its old error. It also takes over the given day as speech_date; the daily row stores its own
// copy of the day, so both calls need the same one to stay in step.
void update_source_after_processing(Connection &conn, std::int64_t source_id, std::string_view day,
                                    std::int64_t processed_at, std::int64_t token_count,
                                    std::int64_t cue_count) {
    conn.execute("UPDATE language_sources SET speech_date = ?1, is_processed = 1, is_dirty = 0, "
                 "processed_at = ?2, snapshot_token_count = ?3, snapshot_subtitle_count = ?4, "
                 "last_error = NULL WHERE id = ?5",
                 day, processed_at, token_count, cue_count, source_id);
}

// Clearing is_dirty keeps a failing source from being picked up by each following batch; it
// returns once mark_sources_dirty queues it. is_processed is left alone, so a source that
// succeeded earlier still counts in its periods with its old date.
void mark_source_error(const db::Database &db, std::int64_t source_id, std::string_view message) {
    db.with_conn([&](Connection &c) {
        c.execute("UPDATE language_sources SET last_error = ?1, is_dirty = 0 WHERE id = ?2",
                  message, source_id);
    });
}

void mark_sources_dirty(const db::Database &db, const std::vector<std::int64_t> &source_ids) {
    // Nothing to mark, so no connection is taken and no transaction opened.
    if (source_ids.empty())
        return;
    db.with_conn([&](Connection &c) {
        // One transaction for the whole list, so the sources enter the queue together at the
        // commit and not one by one.
        db::Transaction tx(c);
        auto st = c.prepare("UPDATE language_sources SET is_dirty = 1 WHERE id = ?1");
        for (auto id : source_ids) {
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // reset has to come before the bind in each round.
            st.reset();
            st.bind(1, id);
            st.run();
        }
        tx.commit();
    });
}

std::vector<std::pair<std::int64_t, std::int64_t>>
fetch_sources_for_speaker_in_period(const db::Database &db, std::string_view speaker_id,
                                    std::string_view first, std::string_view last) {
    return db.with_conn([&](Connection &c) {
        // Both bounds are included and compared as text, so days must be zero-padded, year first:
        // "2024-9-1" would sort after "2024-10-01" because "9" is greater than "1". Sources that
        // are processed but queued again are still returned.
        auto st = c.prepare("SELECT id, video_id FROM language_sources WHERE speaker_id = ?1 AND "
                            "speech_date >= ?2 AND speech_date <= ?3 AND is_processed = 1 "
                            "ORDER BY speech_date, id");
        st.bind_all(speaker_id, first, last);
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        while (st.step())
            out.emplace_back(strict::int_at(st, 0), strict::int_at(st, 1));
        return out;
    });
}

// Stores the figures of one period. m.is_reliable is not written, as the period table has no
// column for it here.
void upsert_aggregated_metrics(const db::Database &db, std::string_view speaker_id,
                               std::string_view period_type, std::string_view key,
                               std::string_view first, std::string_view last,
                               std::int64_t source_count, const metrics::LexicalMetrics &m,
                               std::int64_t computed_at) {
    db.with_conn([&](Connection &c) {
        // Speaker, period type and key together identify the row, so computing a period again
        // replaces its bounds, counts and figures instead of adding a second row.
        c.execute(
            "INSERT INTO language_metrics_aggregated (speaker_id, period_type, period_key, "
            "period_start, period_end, source_count, total_tokens, total_types, ttr, mattr, mtld, "
            "vocd_d, avg_word_length, avg_sentence_length, computed_at) VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
            "ON CONFLICT(speaker_id, period_type, period_key) DO UPDATE SET "
            "period_start = excluded.period_start, period_end = excluded.period_end, "
            "source_count = excluded.source_count, total_tokens = excluded.total_tokens, "
            "total_types = excluded.total_types, ttr = excluded.ttr, mattr = excluded.mattr, "
            "mtld = excluded.mtld, vocd_d = excluded.vocd_d, "
            "avg_word_length = excluded.avg_word_length, "
            "avg_sentence_length = excluded.avg_sentence_length, "
            "computed_at = excluded.computed_at",
            speaker_id, period_type, key, first, last, source_count,
            static_cast<std::int64_t>(m.tokens), static_cast<std::int64_t>(m.types), m.ttr, m.mattr,
            m.mtld, m.vocd_d, m.avg_word_length, m.avg_sentence_length, computed_at);
    });
}

std::vector<double> fetch_recent_reliable_mtld(const db::Database &db, std::string_view speaker_id,
                                               std::int64_t limit) {
    return db.with_conn([&](Connection &c) {
        // The filter runs before the limit, so unreliable rows and rows without MTLD do not use up
        // places: with limit 5 the query goes further back until it has five usable values or runs
        // out of rows. SQLite takes a negative limit as no limit.
        auto st = c.prepare("SELECT mtld FROM language_metrics_daily WHERE speaker_id = ?1 AND "
                            "is_reliable = 1 AND mtld IS NOT NULL "
                            "ORDER BY speech_date DESC, id DESC LIMIT ?2");
        st.bind_all(speaker_id, limit);
        std::vector<double> out;
        while (st.step())
            out.push_back(strict::real_at(st, 0));
        return out;
    });
}

std::vector<mod_types::DailyMetricsRow> fetch_daily_metrics(const db::Database &db,
                                                            std::string_view speaker_id,
                                                            std::string_view start,
                                                            std::string_view end) {
    return db.with_conn([&](Connection &c) {
        // The column order is tied to the indexes read below; a column added in the middle shifts
        // all that follow. The date range includes both ends, and rows of the same day come in no
        // fixed order.
        auto st = c.prepare(
            "SELECT id, source_id, speaker_id, speech_date, tokens, types, ttr, mattr, mtld, "
            "vocd_d, avg_word_length, avg_sentence_length, is_reliable, computed_at "
            "FROM language_metrics_daily WHERE speaker_id = ?1 AND speech_date >= ?2 AND "
            "speech_date <= ?3 ORDER BY speech_date");
        st.bind_all(speaker_id, start, end);
        std::vector<mod_types::DailyMetricsRow> out;
        while (st.step()) {
            mod_types::DailyMetricsRow r;
            r.id = strict::int_at(st, 0);
            r.source_id = strict::int_at(st, 1);
            r.speaker_id = strict::text_at(st, 2);
            r.speech_date = strict::text_at(st, 3);
            r.tokens = strict::int_at(st, 4);
            r.types = strict::int_at(st, 5);
            read_figures(st, 6, r);
            // Stored as 1 or 0 by upsert_daily_metrics. It sits at 12 because read_figures has
            // taken columns 6 to 11.
            r.is_reliable = strict::int_at(st, 12) != 0;
            r.computed_at = strict::int_at(st, 13);
            out.push_back(std::move(r));
        }
        return out;
    });
}

std::vector<mod_types::AggregatedMetricsRow> fetch_aggregated_metrics(const db::Database &db,
                                                                      std::string_view speaker_id,
                                                                      std::string_view period_type,
                                                                      std::string_view start,
                                                                      std::string_view end) {
    return db.with_conn([&](Connection &c) {
        // A period is returned only when it lies wholly within the range. With start 2024-03-10, a
        // month running from 2024-03-01 to 2024-03-31 is left out, although most of its days fall
        // after the start.
        auto st = c.prepare(
            "SELECT id, speaker_id, period_type, period_key, period_start, period_end, "
            "source_count, total_tokens, total_types, ttr, mattr, mtld, vocd_d, avg_word_length, "
            "avg_sentence_length, computed_at FROM language_metrics_aggregated "
            "WHERE speaker_id = ?1 AND period_type = ?2 AND period_start >= ?3 AND "
            "period_end <= ?4 ORDER BY period_start");
        st.bind_all(speaker_id, period_type, start, end);
        std::vector<mod_types::AggregatedMetricsRow> out;
        while (st.step()) {
            mod_types::AggregatedMetricsRow r;
            r.id = strict::int_at(st, 0);
            r.speaker_id = strict::text_at(st, 1);
            r.period_type = strict::text_at(st, 2);
            r.period_key = strict::text_at(st, 3);
            r.period_start = strict::text_at(st, 4);
            r.period_end = strict::text_at(st, 5);
            r.source_count = strict::int_at(st, 6);
            r.total_tokens = strict::int_at(st, 7);
            r.total_types = strict::int_at(st, 8);
            // Takes columns 9 to 14, which leaves 15 for computed_at.
            read_figures(st, 9, r);
            r.computed_at = strict::int_at(st, 15);
            out.push_back(std::move(r));
        }
        return out;
    });
}

std::vector<std::pair<std::string, std::optional<double>>>
fetch_trend_rows(const db::Database &db, std::string_view speaker_id, const MetricColumn &column,
                 std::string_view period_type) {
    // Any other period type reads the period table, so one that has no rows there gives an empty
    // list, not an error.
    const bool daily = period_type == "day";
    // A column name cannot be a bound parameter, so it is formatted into the statement, while
    // speaker and period type stay bound. Both texts select the date first and the metric second,
    // which lets one loop read either.
    const std::string sql =
        daily ? fmt::format("SELECT speech_date, {} FROM language_metrics_daily "
                            "WHERE speaker_id = ?1 ORDER BY speech_date",
                            column.daily)
              : fmt::format("SELECT period_start, {} FROM language_metrics_aggregated "
                            "WHERE speaker_id = ?1 AND period_type = ?2 ORDER BY period_start",
                            column.aggregated);
    return db.with_conn([&](Connection &c) {
        auto st = c.prepare(sql);
        st.bind(1, speaker_id);
        // The daily statement has no ?2, and SQLite reports an error when a parameter that does
        // not exist is bound.
        if (!daily)
            st.bind(2, period_type);
        std::vector<std::pair<std::string, std::optional<double>>> out;
        // A row whose metric is NULL is kept with an absent value, so its date stays in the
        // series.
        while (st.step())
            out.emplace_back(strict::text_at(st, 0), strict::optional_real_at(st, 1));
        return out;
    });
}

} // namespace lumora::language::repo
