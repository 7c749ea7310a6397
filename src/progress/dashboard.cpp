/*
 * Builds the dashboard snapshot from the attempt, review, watch and reward tables. The streak is
 * worked out first, through the database object; then one locked connection serves all the
 * remaining queries. A single reading of the clock fixes today, the heat map's start and the
 * period's start, so these agree even around midnight.
 */
#include "progress/dashboard.hpp"

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "db/day_range.hpp"
#include "db/strict_row.hpp"
#include "progress/progress_common.hpp"
#include "progress/rewards.hpp"
#include "progress/streak.hpp"

namespace lumora::db {

namespace {

// Both averages of the scored attempts created at or after `since`, per day; a day with scores of
// one kind only is left out of the other kind's trend.
void trends(Connection &conn, std::int64_t since, models::DashboardData &out) {
    // Days up to `below` are dropped and days from `from` on are accepted by the day column alone;
    // only for days in between does `created_at` decide.
    const auto around = progress::days_around(since);
    auto st = conn.prepare("SELECT day, AVG(pron_score), AVG(composite_score) "
                           "FROM pronunciation_attempts WHERE day > ?3 AND "
                           "(day >= ?2 OR created_at >= ?1) AND "
                           "(pron_score IS NOT NULL OR composite_score IS NOT NULL) "
                           "GROUP BY day ORDER BY day");
    st.bind_all(since, around.from, around.below);
    while (st.step()) {
        // AVG skips NULL scores and is NULL when a day has none of that kind, so each trend tests
        // its own column.
        const std::string day = strict::text_at(st, 0);
        if (auto v = strict::optional_real_at(st, 1))
            out.pron_trend.push_back({day, *v});
        if (auto v = strict::optional_real_at(st, 2))
            out.composite_trend.push_back({day, *v});
    }
}

} // namespace

models::DashboardData dashboard_data(const Database &db, std::int64_t days) {
    const std::int64_t now = rewards::now_ms();
    // Seven days give now minus 604,800,000 ms. A day count whose product would overflow becomes
    // INT64_MAX before the subtraction, which saturates as well.
    const std::int64_t period_start =
        days > 0
            ? saturating::sub(now, days > INT64_MAX / 86'400'000 ? INT64_MAX : days * 86'400'000)
            : 0;

    models::DashboardData out;
    const auto streak = streak_status_data(db);
    out.streak_days = streak.streak_days;
    out.best_streak = streak.best_streak;

    auto conn = db.locked_conn();
    // A table name cannot be a bound parameter, so it is formatted into the text; pass only fixed
    // names, as the calls below do.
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
    const auto span = day_range::bounds(today);
    if (!span)
        throw Error(rewards::malformed_local_day(today));
    out.watch_today_ms = streak::watched_ms_in(*conn, span->first, span->second);
    out.watch_total_ms = conn->query_int("SELECT COALESCE(SUM(active_ms), 0) FROM watch_chunks");
    try {
        out.today_count = progress::events_on_day(*conn, today);
    } catch (const std::exception &) {
        // A figure of the day's summary, not worth failing the whole snapshot for.
        out.today_count = 0;
    }

    {
        auto st = conn->prepare("SELECT AVG(pron_score), AVG(composite_score) "
                                "FROM pronunciation_attempts");
        // An aggregate without GROUP BY yields exactly one row even for an empty table, so the
        // result of the step needs no check; the averages are then absent.
        st.step();
        out.avg_pron_score = strict::optional_real_at(st, 0);
        out.avg_composite = strict::optional_real_at(st, 1);
    }
    out.activity_heatmap =
        progress::events_per_day_since(*conn, saturating::sub(now, dashboard::kHeatmapSpanMs));
    out.daily_activity = progress::events_per_day_since(*conn, period_start);
    trends(*conn, period_start, out);

    // Not limited to the period: freeze days of all time are returned.
    auto st = conn->prepare("SELECT day FROM reward_events WHERE kind = ?1 ORDER BY day");
    st.bind(1, rewards::kKindFreezeConsume);
    while (st.step())
        out.frozen_days.push_back(strict::text_at(st, 0));
    return out;
}

} // namespace lumora::db
