/*
 * Builds one snapshot of the learner's activity: streak, totals, watch time, averages, per-day
 * series and frozen days. The streak is read through the Database handle first; then one pooled
 * connection is borrowed and handed to the small query helpers for the rest. The figures come from
 * separate statements, and the local day and the period's start both derive from a single reading
 * of the clock.
 */
#include "db/dashboard.hpp"

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "db/day_range.hpp"
#include "db/progress_common.hpp"
#include "db/rewards.hpp"
#include "db/streak.hpp"
#include "db/strict_row.hpp"

namespace lumora::db {

namespace {

std::vector<models::DayStat> events_per_day(Connection &conn, std::int64_t since) {
    // The `ev` table of this query comes from the shared prefix. The text is built on the first
    // call and then reused.
    static const std::string sql = progress::ev_cte() +
                                   "SELECT day, COUNT(*) AS cnt FROM ev WHERE created_at >= ?1 "
                                   "GROUP BY day ORDER BY day";
    auto st = conn.prepare(sql);
    st.bind(1, since);
    std::vector<models::DayStat> out;
    // A day without events has no row, so the result has gaps rather than zeros.
    while (st.step())
        out.push_back({strict::text_at(st, 0), strict::int_at(st, 1)});
    return out;
}

// Column names cannot be bound as parameters, so the name is formatted into the SQL; pass only
// fixed names from the code, as the callers below do.
std::optional<double> average(Connection &conn, std::string_view column) {
    auto st = conn.prepare(fmt::format("SELECT AVG({0}) FROM pronunciation_attempts "
                                       "WHERE {0} IS NOT NULL",
                                       column));
    // An aggregate without GROUP BY yields one row even from an empty table; AVG over no values is
    // then NULL, which becomes none.
    st.step();
    return strict::optional_real_at(st, 0);
}

std::vector<models::DayValue> trend(Connection &conn, std::string_view column, std::int64_t since) {
    // Without the NULL filter, a day whose attempts all lack this score would form a group with a
    // NULL average.
    auto st = conn.prepare(fmt::format("SELECT day, AVG({0}) FROM pronunciation_attempts "
                                       "WHERE {0} IS NOT NULL AND created_at >= ?1 "
                                       "GROUP BY day ORDER BY day",
                                       column));
    st.bind(1, since);
    std::vector<models::DayValue> out;
    while (st.step())
        out.push_back({strict::text_at(st, 0), strict::real_at(st, 1)});
    return out;
}

} // namespace

models::DashboardData dashboard_data(const Database &db, std::int64_t days) {
    const std::int64_t now = rewards::now_ms();
    // For 7 days this is now minus 604,800,000 ms; zero or a negative count means everything since
    // 1970. Above 106,751,991,167 days the product would overflow, so the span is pinned to
    // INT64_MAX.
    const std::int64_t period_start =
        days > 0 ? saturating::sub(now, days > INT64_MAX / 86'400'000 ? INT64_MAX
                                                                      : days * 86'400'000)
                 : 0;

    models::DashboardData out;
    // Done before this function borrows its own connection, so that anything borrowed inside does
    // not come on top of it.
    const auto streak = streak_status_data(db);
    out.streak_days = streak.streak_days;
    out.best_streak = streak.best_streak;

    auto conn = db.locked_conn();
    auto count = [&](std::string_view table) {
        return conn->query_int(fmt::format("SELECT COUNT(*) FROM {}", table));
    };
    out.pron_count = count("pronunciation_attempts");
    out.dictation_count = count("dictation_attempts");
    out.vocab_review_count = count("review_logs");
    out.shadow_review_count = count("sentence_review_logs");
    out.total_events =
        out.pron_count + out.dictation_count + out.vocab_review_count + out.shadow_review_count;

    const std::string today = rewards::local_day_of(now);
    // A day without usable bounds fails the whole snapshot, unlike the event count further down.
    const auto span = day_range::bounds(today);
    if (!span)
        throw Error(rewards::malformed_local_day(today));
    out.watch_today_ms = streak::watched_ms_in(*conn, span->first, span->second);
    // SUM over an empty table is NULL, hence the COALESCE to 0.
    out.watch_total_ms = conn->query_int("SELECT COALESCE(SUM(active_ms), 0) FROM watch_chunks");
    try {
        out.today_count = progress::events_on_day(*conn, today);
    } catch (const std::exception &) {
        // A figure of the day's summary, not worth failing the whole snapshot for.
        out.today_count = 0;
    }

    out.avg_pron_score = average(*conn, "pron_score");
    // The heatmap has a fixed span; only the daily activity and the two trends follow `days`.
    out.activity_heatmap =
        events_per_day(*conn, saturating::sub(now, dashboard::kHeatmapSpanMs));
    out.daily_activity = events_per_day(*conn, period_start);
    out.pron_trend = trend(*conn, "pron_score", period_start);
    out.avg_composite = average(*conn, "composite_score");
    out.composite_trend = trend(*conn, "composite_score", period_start);

    auto st = conn->prepare("SELECT day FROM reward_events WHERE kind = ?1 ORDER BY day");
    st.bind(1, rewards::kKindFreezeConsume);
    while (st.step())
        out.frozen_days.push_back(strict::text_at(st, 0));
    return out;
}

} // namespace lumora::db
