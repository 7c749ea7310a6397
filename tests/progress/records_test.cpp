/*
 * Fills a dashboard and a pronunciation attempt with awkward values, turns each into JSON text and
 * compares it with the exact expected string, so key order, key spelling and number format are all
 * pinned. Absent, infinite and NaN values must come out as null, because JSON has no way to write
 * the last two.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "progress/records.hpp"
#include "support/record_text.hpp"

namespace lumora::db::models {
namespace {

TEST(ProgressRecords, FormsKeepKeyOrderAndNulls) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    DashboardData dash;
    dash.avg_pron_score = std::nullopt;
    dash.avg_composite = inf;
    dash.pron_trend = {{"2024-01-01", nan}};
    dash.frozen_days = {"2024-01-02"};

    PronunciationAttemptRow attempt;
    // A 32-bit score must be written in its own shortest form. Widened to a double first, 87.3f
    // would print as 87.30000305175781.
    attempt.accuracy_score = 87.3f;
    attempt.fluency_score = -std::numeric_limits<float>::infinity();

    const test::FormCase cases[] = {
        {"dashboard averages absent and infinite", to_text(dash),
         R"({"streakDays":0,"bestStreak":0,"todayCount":0,"totalEvents":0,"watchTodayMs":0,)"
         R"("watchTotalMs":0,"pronCount":0,"dictationCount":0,"vocabReviewCount":0,)"
         R"("shadowReviewCount":0,"avgPronScore":null,"avgComposite":null,"activityHeatmap":[],)"
         R"("dailyActivity":[],"pronTrend":[{"day":"2024-01-01","value":null}],)"
         R"("compositeTrend":[],"frozenDays":["2024-01-02"]})"},
        {"attempt with 32-bit scores", to_text(attempt),
         R"({"id":0,"subtitle_id":0,"video_id":0,"created_at":0,"language":"",)"
         R"("reference_text":"","audio_path":null,"accuracy_score":87.3,"fluency_score":null,)"
         R"("completeness_score":null,"pron_score":null,"raw_json":"","fidelity_json":null,)"
         R"("composite_score":null})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, c.expected) << c.name;
}

} // namespace
} // namespace lumora::db::models
