// The streak status with the learner's zone fixed and the clock chosen: the rule's first day, the
// daily goal met by events and watch time, freezes bridging a gap, and the stored goal and list.
#include "progress/streak.hpp"

#include <gtest/gtest.h>

#include "progress/progress_common.hpp"
#include "support/progress_fixture.hpp"

namespace lumora::db {
namespace {

using streak::StreakStatus;

class Streak : public test::ProgressTest {
  protected:
    // An absent setting comes back as nullopt, which lets a test tell "never written" from any
    // stored text.
    std::optional<std::string> setting(std::string_view key) { return db_->setting_get(key); }
    // The goal rule in force since long before the days a test looks at.
    void rule_since(std::string_view day) { db_->setting_set(progress::kKeyStreakRuleSince, day); }
    // Writes the text directly, without limiting the value to the allowed range.
    void goal(std::int64_t goal) {
        db_->setting_set(progress::kKeyDailyGoal, std::to_string(goal));
    }
};

// With no rule start stored, one event is enough for today even under the default goal of 10.
// Today then becomes the rule's first day, from which an event alone no longer qualifies, so it is
// also put in the completed list; that entry keeps the second computation equal to the first.
TEST_F(Streak, FirstDayCountsAnyEventAndStoresTheRuleStart) {
    const std::string today = "2025-05-14";
    now_at(today);
    pron(today);
    const auto s = streak_status_data(*db_);
    EXPECT_EQ(s, (StreakStatus{1, 1, 1, 10, true, 0}));
    EXPECT_EQ(setting(progress::kKeyStreakRuleSince), today);
    EXPECT_EQ(setting(progress::kKeyStreakCompletedDays), "[\"2025-05-14\"]");
    // Computing again changes nothing.
    EXPECT_EQ(streak_status_data(*db_), s);
    EXPECT_EQ(setting(progress::kKeyStreakCompletedDays), "[\"2025-05-14\"]");
}

// Nine events and one block of five watched minutes make the goal of 10. The last millisecond
// matters: 299,999 ms count as 0 blocks and 300,000 ms as 1.
TEST_F(Streak, EventsAndWholeFiveMinutesOfWatchingMeetTheGoal) {
    const std::string today = "2025-05-14";
    rule_since("2025-01-01");
    now_at(today, 20);
    for (int i = 0; i < 9; ++i)
        i % 3 == 0 ? pron(today) : i % 3 == 1 ? dict(today) : review(today, i % 2 == 0);
    instant(today); // not a practice event
    auto s = streak_status_data(*db_);
    EXPECT_EQ(s.today_count, 9);
    EXPECT_FALSE(s.goal_met_today);
    EXPECT_EQ(s.streak_days, 0);

    watch(today, 299'999);
    EXPECT_EQ(streak_status_data(*db_).today_count, 9);
    // The completed list is not written at all until a day meets its goal.
    EXPECT_FALSE(setting(progress::kKeyStreakCompletedDays));

    watch(today, 1); // 300,000 ms in all
    s = streak_status_data(*db_);
    EXPECT_EQ(s.today_count, 10);
    EXPECT_TRUE(s.goal_met_today);
    EXPECT_EQ(s.streak_days, 1);
    EXPECT_EQ(setting(progress::kKeyStreakCompletedDays), "[\"2025-05-14\"]");

    // A recorded day stays recorded when the goal is raised.
    goal(50);
    // The count is still 10, far below the new goal of 50. The day stays met because it is in the
    // completed list.
    s = streak_status_data(*db_);
    EXPECT_EQ(s.daily_goal, 50);
    EXPECT_TRUE(s.goal_met_today);
}

// Each ten-minute chunk is worth two blocks of five minutes, so one gives a count of 2 and five
// give the 10 that the goal needs, with no practice event at all.
TEST_F(Streak, WatchTimeAloneMeetsTheGoal) {
    const std::string today = "2025-05-14";
    rule_since("2025-01-01");
    now_at(today, 21);
    watch(today, 600'000, 8);
    EXPECT_EQ(streak_status_data(*db_).today_count, 2);
    for (int i = 0; i < 4; ++i)
        watch(today, 600'000, 9 + i); // 50 minutes in all
    const auto s = streak_status_data(*db_);
    EXPECT_EQ(s.today_count, 10);
    EXPECT_TRUE(s.goal_met_today);
}

TEST_F(Streak, DaysBeforeTheRuleStartQualifyWithoutTheGoal) {
    const std::string today = "2025-05-14";
    rule_since(plus(today, -1));
    pron(plus(today, -3));
    pron(plus(today, -2));
    pron(plus(today, -1)); // on the rule's start: needs the goal, which it missed
    pron(today);
    now_at(today);
    auto s = streak_status_data(*db_);
    // Neither today nor yesterday qualifies, so no run is current. The best run is the two days
    // before the rule's start, where one event each was enough.
    EXPECT_EQ(s.streak_days, 0);
    EXPECT_EQ(s.best_streak, 2);
    EXPECT_FALSE(s.goal_met_today);

    // Today's goal met: a run of one; yesterday still does not join it.
    goal(1);
    s = streak_status_data(*db_);
    // Yesterday's single event would meet a goal of 1 too, but a day from the rule's start on
    // qualifies through the completed list, and a lower goal does not add past days to it.
    EXPECT_EQ(s.streak_days, 1);
    EXPECT_EQ(s.best_streak, 2);
}

// Days 10 and 11 are practised and, in the first three cases, days 12 and 13 are missed before day
// 14. Two freezes give the run 10 to 14, which is 5 days with 2 frozen. A single freeze cannot
// cover both days, so it is kept and the run is 1. A freeze granted on day 12 comes too late for
// the gap that starts that day.
TEST_F(Streak, FreezesBridgeTheWholeGapOrNothing) {
    struct Case {
        const char *what;
        std::vector<int> grant_days; // offsets from day 10
        std::int64_t consumed, streak, frozen_in_streak;
        int today = 4; // offset from day 10
        bool practised_today = true;
    };
    const std::string day10 = "2025-06-10";
    for (const auto &c : {
             // The numbers after the grants are the freezes consumed, the current streak and its
             // frozen days. The last case overrides the two defaults: today is day 13, and its one
             // freeze would cover the single missed day.
             Case{"two freezes granted before the gap", {-3, -1}, 2, 5, 2},
             Case{"one freeze", {-1}, 0, 1, 0},
             Case{"the second freeze granted on the first missed day", {-1, 2}, 0, 1, 0},
             // A gap is bridged only once today has earned it.
             Case{"yesterday missed and today not yet practised", {-1}, 0, 0, 0, 3, false},
         }) {
        SCOPED_TRACE(c.what);
        // Gives each case a fresh database, so grants and consumed freezes do not carry over. The
        // order pairs up with the framework's own SetUp before the test and TearDown after it.
        TearDown();
        SetUp();
        pron(day10);
        pron(plus(day10, 1));
        for (int g : c.grant_days)
            reward(plus(day10, g), rewards::kKindFreezeGrant, std::to_string(g));
        if (c.practised_today)
            pron(plus(day10, c.today));
        now_at(plus(day10, c.today));
        const auto s = streak_status_data(*db_);
        EXPECT_EQ(count("SELECT COUNT(*) FROM reward_events WHERE kind = 'freeze_consume'"),
                  c.consumed);
        EXPECT_EQ(s.streak_days, c.streak);
        EXPECT_EQ(s.frozen_in_streak, c.frozen_in_streak);
        if (c.consumed == 2) {
            // A consumed freeze is dated on the missed day it covers, not on the day of the
            // computation, and carries no XP.
            EXPECT_EQ(count("SELECT COUNT(*) FROM reward_events WHERE kind = 'freeze_consume' AND "
                            "day IN ('2025-06-12', '2025-06-13') AND xp_delta = 0 AND meta = '{}'"),
                      2);
            // A second computation bridges nothing again.
            EXPECT_EQ(streak_status_data(*db_), s);
            EXPECT_EQ(count("SELECT COUNT(*) FROM reward_events WHERE kind = 'freeze_consume'"), 2);
            EXPECT_EQ(s.best_streak, 5);
        }
    }
}

// The freeze on day 11 is stored in advance, so nothing has to be bridged. Days 10 to 12 form a
// run of 3 that stays current through day 13, because today can still be practised.
TEST_F(Streak, TodayNotYetQualifiedShowsTheRunEndingYesterday) {
    const std::string day10 = "2025-06-10";
    pron(day10);
    reward(plus(day10, 1), rewards::kKindFreezeConsume);
    pron(plus(day10, 2));
    now_at(plus(day10, 3)); // nothing today yet; the rule starts today
    const auto s = streak_status_data(*db_);
    EXPECT_EQ(s.streak_days, 3);
    EXPECT_EQ(s.frozen_in_streak, 1);
    EXPECT_FALSE(s.goal_met_today);
}

TEST_F(Streak, WatchingInTheLastHourOfTheSpringClockChangeDayCountsForIt) {
    // 2025-03-30 in Berlin has 23 hours: 02:00 never happens.
    const std::string day = "2025-03-30";
    rule_since("2025-01-01");
    const auto span = day_range::bounds(day);
    ASSERT_TRUE(span);
    // Confirms that the zone data really gives a short day; with 24 hours the rest of the test
    // would prove nothing.
    ASSERT_EQ(span->second - span->first, 23 * 3'600'000);
    // Counted back from the day's real end, which makes it 23:30 local time. Start plus 24 hours
    // would lie an hour inside the next day.
    const std::int64_t last_hour = span->second - 30 * 60'000;
    clock_.now = last_hour;
    // Uses the real insert so that the chunk's day comes from the clock. This chunk and the four
    // below make 50 minutes, a count of 10.
    insert_watch_chunk(*db_, 1, 600'000);
    for (int i = 0; i < 4; ++i)
        insert_watch_chunk(*db_, 1, 600'000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM watch_chunks WHERE day = '2025-03-30'"), 5);
    const auto s = streak_status_data(*db_);
    EXPECT_EQ(s.today_count, 10);
    EXPECT_TRUE(s.goal_met_today);
    // The next local day starts with nothing watched.
    clock_.now = span->second;
    // The end of the range is already the first instant of the next day, so the clock standing
    // exactly on it sees none of the earlier chunks.
    EXPECT_EQ(streak_status_data(*db_).today_count, 0);
}

// A readable whole number, with an optional sign, is limited to the range 1 to 999: 5000 becomes
// 999 and -3 becomes 1. Text that is not entirely a number gives the default of 10, and so does a
// number too large for 64 bits, which is not cut to 999.
TEST_F(Streak, StoredGoalTexts) {
    struct Case {
        std::optional<std::string> stored;
        std::int64_t goal;
    };
    for (const auto &c : {Case{std::nullopt, 10}, Case{"abc", 10}, Case{"0", 1}, Case{"5000", 999},
                          Case{"+25", 25}, Case{"-3", 1}, Case{"+-5", 10}, Case{"", 10},
                          Case{" 7", 10}, Case{"7.5", 10}, Case{"99999999999999999999", 10}}) {
        SCOPED_TRACE(c.stored.value_or("(absent)"));
        EXPECT_EQ(streak::goal_from_setting(c.stored), c.goal);
    }
    db_->setting_set(progress::kKeyDailyGoal, "5000");
    now_at("2025-05-14");
    EXPECT_EQ(streak_status_data(*db_).daily_goal, 999);
}

// A bad list counts as empty and is reported, but computing the status rewrites it only when there
// is a day to record. Until then the original text stays in the settings.
TEST_F(Streak, ACorruptCompletedListIsReportedAndReplacedWhenTheGoalIsMet) {
    const std::string today = "2025-05-14";
    rule_since("2025-01-01");
    db_->setting_set(progress::kKeyStreakCompletedDays, "not json");
    goal(1);
    now_at(today);
    testing::internal::CaptureStderr();
    auto s = streak_status_data(*db_);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.goal_met_today);
    EXPECT_EQ(err.rfind("[streak] resetting corrupt streak_completed_days: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(setting(progress::kKeyStreakCompletedDays), "not json"); // nothing to record yet

    pron(today);
    // Captured again and dropped, because the list is still corrupt when this computation reads
    // it.
    testing::internal::CaptureStderr();
    s = streak_status_data(*db_);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.goal_met_today);
    EXPECT_EQ(setting(progress::kKeyStreakCompletedDays), "[\"2025-05-14\"]");
}

TEST(StreakSets, MergeCurrentAndBest) {
    const std::vector<std::string> events = {"2025-01-01", "2025-01-02", "bad", "2025-01-05"};
    const std::vector<std::string> completed = {"2025-01-05", "2025-01-06", "nope"};
    const auto e = [](const char *d) { return *date_str_to_epoch_days(d); };
    // Event days count before the rule's start and completed days count regardless of it.
    // 2025-01-05 is the start itself, so it is in the result through the completed list and not
    // through its event. Unreadable dates in either list are skipped.
    EXPECT_EQ(streak::merge_qualified(events, completed, "2025-01-05"),
              (std::set<std::int64_t>{e("2025-01-01"), e("2025-01-02"), e("2025-01-05"),
                                      e("2025-01-06")}));
    // An unreadable rule start lets every event day qualify.
    EXPECT_EQ(streak::merge_qualified(events, {}, "someday").size(), 3u);

    // Two runs, 1 to 3 and 7 to 8. On day 8 or 9 the later run is current with a length of 2; on
    // day 10 a full day has been missed and it drops to 0. The best run stays 3.
    const std::set<std::int64_t> days = {1, 2, 3, 7, 8};
    EXPECT_EQ(streak::current_streak(days, 8), 2);
    EXPECT_EQ(streak::current_streak(days, 9), 2);
    EXPECT_EQ(streak::current_streak(days, 10), 0);
    EXPECT_EQ(streak::best_streak_of(days), 3);
    EXPECT_EQ(streak::best_streak_of({}), 0);
}

} // namespace
} // namespace lumora::db
