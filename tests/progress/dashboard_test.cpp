// The dashboard snapshot over a fixed zone and a chosen clock: counts, averages, the heat map and
// the period's lists, and what is not a practice event.
#include "progress/dashboard.hpp"

#include <gtest/gtest.h>

#include "support/progress_fixture.hpp"

namespace lumora::db {
namespace {

class Dashboard : public test::ProgressTest {};

std::vector<std::string> days_of(const std::vector<models::DayStat> &list) {
    std::vector<std::string> out;
    for (const auto &d : list)
        out.push_back(d.day);
    return out;
}

TEST_F(Dashboard, EmptyDatabase) {
    now_at("2025-05-14");
    const auto d = dashboard_data(*db_, 30);
    // The dumped text fixes the key order as well as the values; with nothing scored, the averages
    // are null and not 0.
    models::Json j = d;
    EXPECT_EQ(j.dump(),
              "{\"streakDays\":0,\"bestStreak\":0,\"todayCount\":0,\"totalEvents\":0,"
              "\"watchTodayMs\":0,\"watchTotalMs\":0,\"pronCount\":0,\"dictationCount\":0,"
              "\"vocabReviewCount\":0,\"shadowReviewCount\":0,\"avgPronScore\":null,"
              "\"avgComposite\":null,\"activityHeatmap\":[],\"dailyActivity\":[],"
              "\"pronTrend\":[],\"compositeTrend\":[],\"frozenDays\":[]}");
}

TEST_F(Dashboard, TodayCountsPracticeEventsOnly) {
    const std::string today = "2025-05-14";
    now_at(today, 20);
    // i = 0, 2 and 4 pass true and make the three shadow reviews, 1 and 3 the two vocabulary
    // reviews; with two dictations the total is 7, and neither instant nor watch adds to it.
    for (int i = 0; i < 5; ++i)
        review(today, i % 2 == 0);
    dict(today);
    dict(today);
    instant(today);
    watch(today, 900'000);
    // One minute before midnight still belongs to yesterday: it adds to the total watch time but
    // not to today's, and gives yesterday no place in the streak.
    watch(plus(today, -1), 60'000, 23, 59);
    const auto d = dashboard_data(*db_, 30);
    EXPECT_EQ(d.today_count, 7);
    EXPECT_EQ(d.total_events, 7);
    EXPECT_EQ(d.vocab_review_count, 2);
    EXPECT_EQ(d.shadow_review_count, 3);
    EXPECT_EQ(d.dictation_count, 2);
    EXPECT_EQ(d.watch_today_ms, 900'000);
    EXPECT_EQ(d.watch_total_ms, 960'000);
    EXPECT_EQ(d.streak_days, 1);
    EXPECT_EQ(d.best_streak, 1);
}

TEST_F(Dashboard, ScoresAverageOnlyWhereTheyExist) {
    const std::string today = "2025-05-14";
    now_at(today, 20);
    pron(today);             // no score: counted, not averaged
    pron(today, 80.0);       // pronunciation score only
    pron(today, 60.0, 90.0); // both
    pron(plus(today, -2), 70.0, 50.0);
    const auto d = dashboard_data(*db_, 30);
    EXPECT_EQ(d.pron_count, 4);
    EXPECT_EQ(d.today_count, 3);
    // (80 + 60 + 70) / 3 and (90 + 50) / 2 both give 70, so missing scores are left out of the
    // divisor and not taken as 0.
    EXPECT_EQ(d.avg_pron_score, 70.0);
    EXPECT_EQ(d.avg_composite, 70.0);
    ASSERT_EQ(d.pron_trend.size(), 2u);
    EXPECT_EQ(d.pron_trend[0].day, plus(today, -2));
    // Today's two scored attempts average (80 + 60) / 2 = 70, while the unscored one still counts
    // in the day's activity of 3.
    EXPECT_EQ(d.pron_trend[1].value, 70.0);
    ASSERT_EQ(d.composite_trend.size(), 2u);
    EXPECT_EQ(d.composite_trend[1].value, 90.0);
    ASSERT_EQ(d.daily_activity.size(), 2u);
    EXPECT_EQ(d.daily_activity[1].count, 3);
}

TEST_F(Dashboard, ThePeriodMovesTheListsButNotTheHeatMap) {
    const std::string today = "2025-05-14";
    pron(today, 80.0);
    pron(plus(today, -31), 70.0);
    pron(plus(today, -400), 60.0);
    reward(plus(today, -3), rewards::kKindFreezeConsume);
    reward(plus(today, -40), rewards::kKindFreezeConsume);
    now_at(today, 20);
    struct Case {
        std::int64_t days;
        std::vector<std::string> period_days;
    };
    // At 31 days back, the middle attempt is outside a period of 30 and inside one of 32; zero and
    // negative periods set no lower bound.
    for (const auto &c : {Case{30, {today}}, Case{32, {plus(today, -31), today}},
                          Case{0, {plus(today, -400), plus(today, -31), today}},
                          Case{-5, {plus(today, -400), plus(today, -31), today}}}) {
        SCOPED_TRACE(c.days);
        const auto d = dashboard_data(*db_, c.days);
        EXPECT_EQ(days_of(d.daily_activity), c.period_days);
        EXPECT_EQ(d.pron_trend.size(), c.period_days.size());
        // The heat map keeps its own span, which reaches 31 but not 400 days back, and the frozen
        // day 40 days back is listed even for a period of 30.
        EXPECT_EQ(days_of(d.activity_heatmap), (std::vector<std::string>{plus(today, -31), today}));
        EXPECT_EQ(d.frozen_days, (std::vector<std::string>{plus(today, -40), plus(today, -3)}));
        EXPECT_EQ(d.pron_count, 3);
    }
}

TEST_F(Dashboard, WindowsStartAtTheirInstantNotAtAMidnight) {
    now_at("2025-05-14", 20);
    // The clock stands at 20:00, so the period starts at 20:00 thirty days earlier and cuts that
    // day in two.
    const std::int64_t period_start = clock_.now - 30 * 86'400'000LL;
    const std::int64_t heat_start = clock_.now - dashboard::kHeatmapSpanMs;
    auto pron_at = [&](std::int64_t at, double score) {
        db_->locked_conn()->execute(
            "INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, language, "
            "reference_text, raw_json, pron_score, day) VALUES (1, 1, ?1, 'en', 'x', '{}', ?2, ?3)",
            at, score, rewards::local_day_of(at));
    };
    for (std::int64_t start : {period_start, heat_start}) {
        // The row one millisecond early carries a score of 10 as a telltale: counting it would
        // turn the mean of 60 and 80 from 70 into 50 and the day's count from 2 into 3.
        pron_at(start - 1, 10.0);
        pron_at(start, 60.0);
        pron_at(start + 3'600'000, 80.0);
    }
    const auto d = dashboard_data(*db_, 30);
    const std::string period_day = rewards::local_day_of(period_start);
    const std::string heat_day = rewards::local_day_of(heat_start);
    ASSERT_EQ(d.daily_activity.size(), 1u);
    EXPECT_EQ(d.daily_activity[0].day, period_day);
    EXPECT_EQ(d.daily_activity[0].count, 2);
    ASSERT_EQ(d.pron_trend.size(), 1u);
    EXPECT_EQ(d.pron_trend[0].value, 70.0);
    ASSERT_EQ(d.activity_heatmap.size(), 2u);
    EXPECT_EQ(d.activity_heatmap[0].day, heat_day);
    EXPECT_EQ(d.activity_heatmap[0].count, 2);
    EXPECT_EQ(d.activity_heatmap[1].count, 3); // the period's day, all three inside the year
}

} // namespace
} // namespace lumora::db
