// The progression status: XP and levels, badges and their celebration, the introduction flag and
// the week, with the learner's zone fixed and the clock chosen by the test.
#include "progress/progression.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "progress/progress_common.hpp"
#include "support/progress_fixture.hpp"

namespace lumora::db {
namespace {

using progression::BadgeStatus;

// 2025-01-05 is a Sunday, 2025-01-06 a Monday (UTC instants).
constexpr std::int64_t kSunday2330Utc = 1'736'119'800'000;
// Half an hour after kSunday2330Utc. In Berlin the two instants are 00:30 and 01:00 on the same
// Monday, so they share a local day but fall in different UTC weeks.
constexpr std::int64_t kMonday0000Utc = 1'736'121'600'000;

// Level n starts at 50 * n * n XP, and progress is the share of the way to the next threshold. For
// 199 XP the level is 1 (50 reached, 200 not), and progress is (199 - 50) / (200 - 50) = 149 /
// 150. A negative total counts as zero.
TEST(Progression, LevelCurve) {
    struct Case {
        std::int64_t xp, level;
        double progress;
    };
    for (const auto &c : {Case{-5, 0, 0.0}, Case{0, 0, 0.0}, Case{49, 0, 0.98}, Case{50, 1, 0.0},
                          Case{199, 1, 149.0 / 150.0}, Case{200, 2, 0.0}, Case{449, 2, 249.0 / 250},
                          Case{5'000, 10, 0.0}}) {
        SCOPED_TRACE(c.xp);
        const auto l = progression::level_of(c.xp);
        EXPECT_EQ(l.level, c.level);
        EXPECT_DOUBLE_EQ(l.progress, c.progress);
    }
    // The largest total still lands on the level whose threshold it reaches.
    const auto top = progression::level_of(std::numeric_limits<std::int64_t>::max());
    // The leading 50.0 makes each product a double, since in 64-bit integers the second one would
    // overflow. A double cannot hold the largest total (about 9.22e18) exactly, so the limits
    // leave a small margin on both sides.
    EXPECT_LE(50.0 * top.level * top.level, 9.3e18);
    EXPECT_GT(50.0 * (top.level + 1) * (top.level + 1), 9.2e18);
}

// A week belongs to the ISO year that holds its Thursday. Monday 2024-12-30 is therefore in
// 2025-W01 (Thursday 2025-01-02), and Sunday 2021-01-03 is still in 2020-W53 (Thursday
// 2020-12-31). An instant beyond the calendar falls back to 1970-W01.
TEST(Progression, IsoWeeksTurnAtMondayMidnightUtc) {
    // Gives UTC midnight of a date in milliseconds. The parsed result is dereferenced unchecked,
    // so the argument must be a valid date.
    const auto day = [](const char *d) { return *date_str_to_epoch_days(d) * 86'400'000; };
    EXPECT_EQ(progression::iso_week_key(day("2024-12-30")), "2025-W01");
    EXPECT_EQ(progression::iso_week_key(day("2021-01-03")), "2020-W53");
    EXPECT_EQ(progression::iso_week_key(kSunday2330Utc), "2025-W01");
    EXPECT_EQ(progression::iso_week_key(kMonday0000Utc), "2025-W02");
    EXPECT_EQ(progression::iso_week_key(std::numeric_limits<std::int64_t>::min()), "1970-W01");
    EXPECT_EQ(progression::week_start_ms(kSunday2330Utc), day("2024-12-30"));
    EXPECT_EQ(progression::week_start_ms(kMonday0000Utc), kMonday0000Utc);
    // One millisecond before the epoch is Wednesday 1969-12-31, so its week starts two days
    // earlier.
    EXPECT_EQ(progression::week_start_ms(-1), day("1969-12-29"));
}

class ProgressionStatus : public test::ProgressTest {
  protected:
    // Returns a reference into the status, which must outlive its use; a temporary status lasts
    // until the end of the full expression. An unknown id fails the test and yields the first
    // badge so that the caller can go on, which needs a non-empty list.
    const BadgeStatus &badge(const progression::ProgressionStatus &s, std::string_view id) {
        for (const auto &b : s.badges)
            if (b.id == id)
                return b;
        ADD_FAILURE() << "no badge " << id;
        return s.badges.front();
    }
    // Computing the status also writes: it can store the introduction flag and award the day's
    // rewards. Tests therefore set the clock and the activity before calling it.
    progression::ProgressionStatus status() { return progression_status_data(*db_); }
};

TEST_F(ProgressionStatus, NoActivityMarksTheIntroductionDone) {
    now_at("2025-05-14");
    const auto s = status();
    EXPECT_EQ(s.xp, 0);
    EXPECT_EQ(s.level, 0);
    EXPECT_EQ(s.level_progress, 0.0);
    // An assertion rather than an expectation, because front() and back() below must not be called
    // on an empty list.
    ASSERT_EQ(s.badges.size(), 17u);
    EXPECT_EQ(s.badges.front().id, "streak_7");
    EXPECT_EQ(s.badges.back().id, "goal_days_50");
    for (const auto &b : s.badges) {
        EXPECT_FALSE(b.earned) << b.id;
        EXPECT_EQ(b.progress, 0) << b.id;
        EXPECT_FALSE(b.celebrated_at) << b.id;
    }
    // With nothing earned there is nothing to introduce, so the first status stores the flag as
    // done instead of leaving it pending.
    EXPECT_FALSE(s.intro_pending);
    EXPECT_EQ(db_->setting_get(progress::kKeyBadgesIntroDone), "true");
    EXPECT_EQ(s.week_key, "2025-W20");
    // The ordered JSON type keeps insertion order, so the comparison below pins the order of the
    // keys as well as their names. An uncelebrated badge still writes its key, with null.
    nlohmann::ordered_json j = s;
    std::vector<std::string> keys;
    for (const auto &[k, v] : j.items())
        keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"xp", "level", "levelProgress", "xpBySource", "weeklyXp",
                                        "weekKey", "badges", "introPending", "rewards"}));
    EXPECT_EQ(j["badges"][0].dump(), "{\"id\":\"streak_7\",\"earned\":false,\"progress\":0,"
                                     "\"threshold\":7,\"celebratedAt\":null}");
}

// Rates seen here: 15 XP for a pronunciation attempt, 10 for a dictation, 5 for a review of either
// sort, 2 for a whole minute watched and 2 for a distinct cue per day in instant shadowing. The
// sum is 201, just past the 200 that level 2 needs.
TEST_F(ProgressionStatus, XpBySourceAndWatchBadge) {
    const std::string day = "2025-05-14";
    now_at(day, 22);
    pron(day);
    dict(day);
    review(day);
    review(day, true);
    instant(day, 1);
    instant(day, 1); // the same cue on the same day counts once
    instant(day, 2);
    instant(plus(day, -1), 1);
    watch(day, 3'599'999);
    reward(day, "lucky", "pron:1", 7);
    // The status also settles the day: "watch_minutes" is one of its challenges (20 XP), and it
    // beats the day before's 2 XP (a record of 15).
    auto s = status();
    EXPECT_EQ(s.xp_by_source.pron, 15);
    EXPECT_EQ(s.xp_by_source.dictation, 10);
    EXPECT_EQ(s.xp_by_source.reviews, 10);
    // 3,599,999 ms is one millisecond short of an hour, so 59 whole minutes score. The badge below
    // reads the same time in milliseconds, without rounding to minutes.
    EXPECT_EQ(s.xp_by_source.watch, 2 * 59);
    EXPECT_EQ(s.xp_by_source.instant, 2 * 3);
    EXPECT_EQ(s.xp_by_source.bonus, 7 + 20 + 15);
    EXPECT_EQ(s.xp, 15 + 10 + 10 + 118 + 6 + 42);
    EXPECT_EQ(s.level, 2);
    EXPECT_FALSE(badge(s, "watch_1h").earned);
    EXPECT_EQ(badge(s, "watch_1h").progress, 3'599'999);

    // The missing millisecond brings the total to exactly 3,600,000, which shows that reaching the
    // threshold is enough.
    watch(day, 1);
    s = status();
    EXPECT_TRUE(badge(s, "watch_1h").earned);
    EXPECT_EQ(badge(s, "watch_10h").progress, 3'600'000);
}

// Offsets 0 to 4 and 6 are practised and offset 5 is frozen, giving a run of 7. Goal days leave
// the frozen one out: 5 + 1 + 3 = 9. The clock stands at offset 20, long after both runs, so the
// streak badge follows the best run and not the current one.
TEST_F(ProgressionStatus, FreezesBridgeStreakBadgesButAreNoGoalDays) {
    const std::string day1 = "2025-04-01";
    for (int i = 0; i < 5; ++i)
        pron(plus(day1, i));
    reward(plus(day1, 5), rewards::kKindFreezeConsume);
    dict(plus(day1, 6));
    // A longer gap, then three more days.
    for (int i = 10; i < 13; ++i)
        review(plus(day1, i));
    now_at(plus(day1, 20));
    const auto s = status();
    EXPECT_EQ(badge(s, "streak_7").progress, 7);
    EXPECT_TRUE(badge(s, "streak_7").earned);
    EXPECT_EQ(badge(s, "goal_days_10").progress, 9);
    EXPECT_TRUE(s.intro_pending); // earned before the introduction was ever shown
}

// The rule starts at offset 1. Offset 0 lies before it and qualifies by its event; offset 1 has an
// event but is not in the completed list; offset 2 is in the list; offset 3 has only instant
// shadowing and is not listed.
TEST_F(ProgressionStatus, OnlyCompletedDaysQualifyFromTheRuleStart) {
    const std::string day = "2025-04-01";
    pron(day);
    pron(plus(day, 1));
    watch(plus(day, 2), 60 * 60'000);
    instant(plus(day, 3));
    db_->setting_set(progress::kKeyStreakRuleSince, plus(day, 1));
    db_->setting_set(progress::kKeyStreakCompletedDays, "[\"" + plus(day, 2) + "\"]");
    now_at(plus(day, 5));
    EXPECT_EQ(badge(status(), "goal_days_10").progress, 2); // day 1 by its event, day 3 completed
}

TEST_F(ProgressionStatus, CelebrationsKeepTheFirstTime) {
    const std::string day = "2025-05-14";
    for (int i = 0; i < 10; ++i)
        pron(day);
    now_at(day, 9);
    auto s = status();
    EXPECT_TRUE(badge(s, "pron_10").earned);
    EXPECT_TRUE(s.intro_pending);

    const std::int64_t first = clock_.now;
    mark_badges_celebrated(*db_, {"streak_7"});
    // A later time makes it visible which call set each entry: streak_7 is given twice and must
    // keep the first. It need not be earned to be marked.
    clock_.now = first + 60'000;
    mark_badges_celebrated(*db_, {"streak_7", "pron_10"});
    s = status();
    EXPECT_FALSE(s.intro_pending);
    EXPECT_EQ(badge(s, "streak_7").celebrated_at, first);
    EXPECT_EQ(badge(s, "pron_10").celebrated_at, first + 60'000);
    EXPECT_FALSE(badge(s, "pron_100").celebrated_at);
    // The stored keys are in alphabetical order, not in the order of celebration.
    EXPECT_EQ(db_->setting_get(progress::kKeyBadgesCelebrated),
              "{\"pron_10\":" + std::to_string(first + 60'000) +
                  ",\"streak_7\":" + std::to_string(first) + "}");
}

TEST_F(ProgressionStatus, ACorruptCelebratedMapIsReportedAndIgnored) {
    now_at("2025-05-14");
    // Three ways to be corrupt: valid JSON that is not an object, a time that is not an integer,
    // and text that does not parse.
    for (const char *stored : {"[1,2]", "{\"streak_7\":1.5}", "{oops"}) {
        SCOPED_TRACE(stored);
        db_->setting_set(progress::kKeyBadgesCelebrated, stored);
        testing::internal::CaptureStderr();
        const auto s = status();
        const std::string err = testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that leaves the rest of the message open.
        EXPECT_EQ(err.rfind("[progression] resetting corrupt badges_celebrated: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        for (const auto &b : s.badges)
            EXPECT_FALSE(b.celebrated_at) << b.id;
        // Reading leaves the bad text in place; the write further down is what replaces it.
        EXPECT_EQ(db_->setting_get(progress::kKeyBadgesCelebrated), stored);
    }
    // Celebrating replaces it with the ids given.
    mark_badges_celebrated(*db_, {"pron_10"});
    EXPECT_EQ(db_->setting_get(progress::kKeyBadgesCelebrated),
              "{\"pron_10\":" + std::to_string(clock_.now.load()) + "}");
}

TEST_F(ProgressionStatus, WeeklyXpStartsAtMondayMidnightUtc) {
    const std::string sunday = rewards::local_day_of(kSunday2330Utc);
    const std::string monday = rewards::local_day_of(kMonday0000Utc);
    ASSERT_EQ(sunday, monday); // both 2025-01-06 in Berlin
    reward(sunday, "lucky", "a", 11, kSunday2330Utc);
    reward(monday, "lucky", "b", 13, kMonday0000Utc);
    // Inserted directly so that the creation time is exactly the Sunday instant while the stored
    // day is the Monday.
    sql("INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, reference_text, "
        "typed_text, accuracy_score, word_diff_json, day) VALUES (1, 1, " +
        std::to_string(kSunday2330Utc) + ", 'x', 'x', 100, '{}', '2025-01-06')");
    auto s = progression_status_at(*db_, kSunday2330Utc);
    EXPECT_EQ(s.week_key, "2025-W01");
    // The sum runs from the week's start without an upper end at the given instant, so the 13 XP
    // stamped half an hour later are included.
    EXPECT_EQ(s.weekly_xp, 11 + 13 + 10);
    s = progression_status_at(*db_, kMonday0000Utc);
    EXPECT_EQ(s.week_key, "2025-W02");
    // The reward and the dictation of Sunday 23:30 UTC drop out although their stored day is
    // Monday: the timestamp decides the week, not the day column.
    EXPECT_EQ(s.weekly_xp, 13);
    EXPECT_EQ(s.xp, 11 + 13 + 10);
}

TEST_F(ProgressionStatus, ComputingTheStatusAwardsTheDaysRewards) {
    const std::string day = "2025-01-01"; // pron_score, dictation, shadow_lines
    for (int i = 0; i < 5; ++i)
        pron(day, 90.0);
    for (int i = 0; i < 3; ++i)
        dict(day);
    now_at(day, 20);
    // Set after the activity is stored and just before the status, whose awards are meant to use
    // these draws.
    clock_.draws({0.0, 0.5, 0.0}); // bonus 25, no freeze
    const auto s = status();
    EXPECT_EQ(s.xp_by_source.bonus, 40 + 30 + 25 + 25);
    ASSERT_EQ(s.rewards.challenges.size(), 3u);
    for (const auto &c : s.rewards.challenges)
        EXPECT_TRUE(c.awarded) << c.id;
    EXPECT_EQ(s.rewards.recent.size(), 4u);
    // The record counts activity XP alone, 75 + 30 = 105, without the 120 of bonuses. No 15 XP for
    // a beaten record appears among those, since there is no earlier active day.
    EXPECT_EQ(s.rewards.best_daily_xp, 5 * 15 + 3 * 10);
}

} // namespace
} // namespace lumora::db
