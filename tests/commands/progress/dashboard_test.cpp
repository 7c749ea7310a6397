// The progress commands through the command table: range checks answered as plain text with
// nothing stored, the dashboard's default period, and the answers' shapes.
#include "commands/progress/dashboard.hpp"

#include <gtest/gtest.h>

#include "progress/progress_common.hpp"
#include "support/command_fixture.hpp"
#include "support/reward_sources.hpp"
#include "support/scoped_env.hpp"

namespace lumora::commands {
namespace {

using nlohmann::json;

// Zone and clock are fixed for each test, because days and weeks are counted in local time from
// the current moment. 10:00 UTC is 12:00 in Berlin's summer time, far from a day change.
class DashboardCommands : public test::CommandTest {
  protected:
    std::int64_t count(const std::string &sql) { return db().locked_conn()->query_int(sql); }
    test::ScopedEnv tz_{"TZ", "Europe/Berlin"};
    test::ChosenSources clock_{1'747'216'800'000}; // 2025-05-14 12:00 in Berlin
};

TEST_F(DashboardCommands, RangeChecksAnswerTextAndStoreNothing) {
    struct Case {
        const char *command;
        json args;
        const char *error; // none: accepted
    };
    // Each bound is tried one step outside: 0 and 1000 for the goal, 0 and 600,001 for the time.
    // Accepted values at the bounds follow after the loop.
    for (const auto &c : {
             Case{"streak_set_goal", {{"goal", 0}}, "daily goal must be between 1 and 999, got 0"},
             Case{"streak_set_goal",
                  {{"goal", 1000}},
                  "daily goal must be between 1 and 999, got 1000"},
             Case{"watch_accrue",
                  {{"videoId", 1}, {"activeMs", 0}},
                  "active_ms must be between 1 and 600000, got 0"},
             Case{"watch_accrue",
                  {{"videoId", 1}, {"activeMs", 600'001}},
                  "active_ms must be between 1 and 600000, got 600001"},
         }) {
        SCOPED_TRACE(c.args.dump());
        const auto o = call(c.command, c.args);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.value, c.error);
    }
    EXPECT_FALSE(db().setting_get(db::progress::kKeyDailyGoal));
    EXPECT_EQ(count("SELECT COUNT(*) FROM watch_chunks"), 0);

    EXPECT_EQ(ok("streak_set_goal", {{"goal", 1}})["dailyGoal"], 1);
    EXPECT_EQ(ok("streak_set_goal", {{"goal", 999}})["dailyGoal"], 999);
    EXPECT_EQ(db().setting_get(db::progress::kKeyDailyGoal), "999");
    // Ten minutes, the largest accepted chunk, bring the day's count to 2, far short of the goal
    // of 999, so the streak stays 0. The dump fixes the order of the fields as well as their
    // values.
    const auto s = call("watch_accrue", json{{"videoId", 42}, {"activeMs", 600'000}}).value;
    EXPECT_EQ(s.dump(), "{\"streakDays\":0,\"bestStreak\":0,\"todayCount\":2,\"dailyGoal\":999,"
                        "\"goalMetToday\":false,\"frozenInStreak\":0}");
    EXPECT_EQ(count("SELECT COUNT(*) FROM watch_chunks WHERE video_id = 42 AND active_ms = 600000 "
                    "AND day = '2025-05-14'"),
              1);
    // Asking for the status afterwards must agree with what the accrual answered.
    EXPECT_EQ(call("streak_status").value, s);
}

TEST_F(DashboardCommands, DashboardPeriodDefaultsToThirtyDays) {
    {
        // The block gives the connection back before the commands below run.
        auto conn = db().locked_conn();
        conn->execute_batch("INSERT INTO videos (path, title) VALUES ('/a.mp4', 'a')");
        // One attempt today and one 31 days back: the default period misses the older, 32 days
        // reach it, and a zero or negative range sets no limit.
        for (int days_ago : {0, 31}) {
            const std::int64_t at = clock_.now - days_ago * 86'400'000LL;
            conn->execute("INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, "
                          "reference_text, typed_text, accuracy_score, word_diff_json, day) "
                          "VALUES (1, 1, ?1, 'x', 'x', 100, '{}', ?2)",
                          at, db::rewards::local_day_of(at));
        }
    }
    auto days = [&](const json &args) {
        return ok("dashboard_get_data", args)["dailyActivity"].size();
    };
    EXPECT_EQ(days(json::object()), 1u);
    EXPECT_EQ(days({{"rangeDays", 32}}), 2u);
    EXPECT_EQ(days({{"rangeDays", 0}}), 2u);
    EXPECT_EQ(days({{"rangeDays", -3}}), 2u);
    // The heatmap shows both days although no range is given, so the default period does not
    // narrow it.
    EXPECT_EQ(ok("dashboard_get_data")["activityHeatmap"].size(), 2u);
}

TEST_F(DashboardCommands, ProgressionAndCelebration) {
    auto s = ok("progression_status");
    // Wednesday 14 May 2025 falls in ISO week 20.
    EXPECT_EQ(s["weekKey"], "2025-W20");
    EXPECT_EQ(s["badges"].size(), 17u);
    EXPECT_FALSE(s["introPending"]);
    EXPECT_EQ(s["rewards"]["challenges"].size(), 3u);
    s = ok("badges_mark_celebrated", {{"ids", {"streak_7"}}});
    // Marking stamps the badge with the fixed clock's time. The ids must come as a list; a bare
    // string is refused below.
    EXPECT_EQ(s["badges"][0]["celebratedAt"], clock_.now.load());
    EXPECT_FALSE(call("badges_mark_celebrated", json{{"ids", "streak_7"}}).ok);
}

} // namespace
} // namespace lumora::commands
