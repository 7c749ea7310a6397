// The daily challenges and the reward reconciliation, with the learner's zone fixed and the clock
// and the three draws chosen by the test.
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "progress/progress_common.hpp"
#include "progress/rewards.hpp"
#include "support/progress_fixture.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {

using rewards::CHALLENGE_TEMPLATES;

// Keeps the order in which the day shows its challenges; the tests below index the outcome by that
// order.
std::vector<std::string> challenge_ids(std::string_view day) {
    std::vector<std::string> out;
    for (auto i : rewards::challenge_indices_for_day(day))
        out.emplace_back(CHALLENGE_TEMPLATES[i].id);
    return out;
}

TEST(Challenges, TheDaysThreeDependOnTheDateAlone) {
    using V = std::vector<std::string>;
    // This day's choice is also what complete_new_year and the expected reward rows rest on, so a
    // change to the templates or the selection shows here first.
    EXPECT_EQ(challenge_ids("2025-01-01"), (V{"pron_score", "dictation", "shadow_lines"}));
    EXPECT_EQ(challenge_ids("2025-06-15"), (V{"dictation", "shadow_lines", "earn_xp"}));
    EXPECT_EQ(challenge_ids("2026-02-28"), (V{"watch_minutes", "earn_xp", "shadow_lines"}));
}

// Adds to the shared progress fixture a way to reconcile a day and read back the reward rows it
// left, so that tests compare whole rows in the order written.
class Reconcile : public test::ProgressTest {
  protected:
    struct Row {
        std::string kind, ref;
        std::int64_t xp;
        std::string meta;
        bool operator==(const Row &) const = default;
    };
    // The day's rewards (of one kind, when given) in the order written.
    std::vector<Row> rows(std::string_view day, std::string_view kind = "") {
        std::vector<Row> out;
        auto conn = db_->locked_conn();
        // An empty kind makes the second condition true for every row, so one statement serves
        // both uses. Ordering by id gives the order of insertion.
        auto st = conn->prepare("SELECT kind, ref, xp_delta, meta FROM reward_events "
                                "WHERE day = ?1 AND (?2 = '' OR kind = ?2) ORDER BY id");
        st.bind_all(day, kind);
        while (st.step())
            out.push_back({st.get_text(0), st.get_text(1), st.get_int(2), st.get_text(3)});
        return out;
    }
    // 2025-01-01's three: pron_score, dictation, shadow_lines, all done.
    void complete_new_year() {
        // Five attempts at 90 finish two challenges together: shadow_lines needs five lines and
        // pron_score three good scores.
        for (int i = 0; i < 5; ++i)
            pron(kNewYear, 90.0);
        for (int i = 0; i < 3; ++i)
            dict(kNewYear);
    }
    rewards::ReconcileOutcome reconcile(std::string_view day) {
        return reconcile_with(*db_, day, at(day, 18));
    }
    static constexpr const char *kNewYear = "2025-01-01";
};

TEST_F(Reconcile, ProgressPerTemplateIsCappedAtTheTarget) {
    const std::string day = "2025-03-12";
    const auto span = *day_range::bounds(day);
    // Seven attempts today, the first four scored 86. The first also has a composite of 10, which
    // counts in place of its 86, so three good scores remain.
    for (int i = 0; i < 7; ++i)
        pron(day, i < 4 ? 86.0 : 50.0, i == 0 ? std::optional(10.0) : std::nullopt, 1);
    // Activity on the neighbouring days must stay out of today's counts, yet the earlier attempt
    // and dictation make videos 2 and 1 no longer new.
    pron(plus(day, -1), 99.0, std::nullopt, 2);
    dict(plus(day, -5), 1);
    dict(day, 2);
    dict(day, 3);
    dict(plus(day, 1), 1);
    review(day);
    review(day, true);
    // One millisecond short of two minutes, so whole minutes round down to 1; yesterday's ten
    // minutes add nothing.
    watch(day, 119'999);
    watch(plus(day, -1), 600'000);
    {
        auto conn = db_->locked_conn();
        auto progress = [&](std::string_view id) {
            return rewards::challenge_progress(*conn, id, day, span.first, span.second,
                                               std::nullopt);
        };
        // Seven is above this challenge's target of five: challenge_progress returns the raw
        // count, and the cap shows only in the reconciled status below.
        EXPECT_EQ(progress("shadow_lines"), 7);
        EXPECT_EQ(progress("pron_score"), 3); // the first has a composite score of 10
        EXPECT_EQ(progress("review_cards"), 2);
        EXPECT_EQ(progress("dictation"), 2);
        // Video 3 only: video 1 had a dictation and video 2 an attempt on earlier days.
        EXPECT_EQ(progress("new_video"), 1);
        // Comes to 137, of which the seven attempts give 105 at 15 each.
        EXPECT_EQ(progress("earn_xp"), 7 * 15 + 2 * 10 + 2 * 5 + 2 * 1);
        // An activity XP the caller already has is used as given: the empty span from 0 to 0 still
        // yields 42.
        EXPECT_EQ(rewards::challenge_progress(*conn, "earn_xp", day, 0, 0, 42), 42);
        EXPECT_EQ(progress("watch_minutes"), 1);
        EXPECT_EQ(test::error_of([&] { progress("jump"); }), "unknown challenge jump");
    }

    // 2025-01-01 with eight shadowed lines: progress shows the target.
    for (int i = 0; i < 8; ++i)
        pron(kNewYear, 40.0);
    const auto out = reconcile(kNewYear);
    ASSERT_EQ(out.challenges.size(), 3u);
    EXPECT_EQ(out.challenges[2], (rewards::ChallengeStatus{"shadow_lines", 5, 5, 25, true, true}));
    // Scores of 40 are too low for pron_score, so the same eight attempts that finish shadow_lines
    // leave it at 0 of 3.
    EXPECT_EQ(out.challenges[0], (rewards::ChallengeStatus{"pron_score", 0, 3, 40, false, false}));
}

TEST_F(Reconcile, RunTwiceAwardsOnceAndKeepsTheFirstBonus) {
    complete_new_year();
    // The draws are used in a fixed order: the size of the bonus, the freeze, then the goal
    // jackpot.
    clock_.draws({0.6, 0.1, 0.0}); // bonus 50, a freeze granted
    auto out = reconcile(kNewYear);
    for (const auto &c : out.challenges)
        EXPECT_TRUE(c.completed && c.awarded) << c.id;
    const std::vector<Row> want = {
        {"challenge", "pron_score", 40, "{}"},
        {"challenge", "dictation", 30, "{}"},
        {"challenge", "shadow_lines", 25, "{}"},
        {"daily_complete", "", 50, "{\"freeze\":\"granted\"}"},
        {"freeze_grant", "", 0, "{}"},
    };
    EXPECT_EQ(rows(kNewYear), want);

    // Nothing is due any more: the check phase writes nothing and draws nothing.
    clock_.draws({0.97});
    reconcile(kNewYear);
    EXPECT_EQ(rows(kNewYear), want);
    // The 0.97 is still next in line, which proves the second run took no draw.
    EXPECT_EQ(rewards::uniform01(), 0.97);

    // A record due later runs the award phase again; what exists stays as it was.
    db_->setting_set(progress::kKeyStreakCompletedDays, "[\"2025-01-01\"]");
    // Taken alone, a first draw of 0.0 would mean a bonus of 25, but the stored 50 stays. The
    // jackpot reads the third draw, 0.5, and pays 20, so the first two are used up even when their
    // reward already exists.
    clock_.draws({0.0, 0.0, 0.5});
    reconcile(kNewYear);
    auto after = want;
    after.push_back({"goal_jackpot", "", 20, "{}"});
    EXPECT_EQ(rows(kNewYear), after);
}

// The freeze is won by a second draw below 0.2. The draw of 0.19 wins, but with two freezes
// already held the status is "full" and no grant is written; 0.2 itself does not win.
TEST_F(Reconcile, FreezeStatusOfTheDailyComplete) {
    struct Case {
        int freezes_held;
        double r1, r2;
        std::int64_t bonus;
        const char *meta;
        std::int64_t grants;
    };
    for (const auto &c : {Case{2, 0.0, 0.19, 25, "{\"freeze\":\"full\"}", 0},
                          Case{1, 0.8, 0.1, 75, "{\"freeze\":\"granted\"}", 1},
                          Case{0, 0.95, 0.2, 150, "{\"freeze\":\"none\"}", 0}}) {
        SCOPED_TRACE(c.meta);
        // Each case needs a fresh database, since a daily_complete left by the case before would
        // keep its own bonus.
        TearDown();
        SetUp();
        // Dated in December, so these count as held but stay out of the rows read for the new
        // year's day.
        for (int i = 0; i < c.freezes_held; ++i)
            reward("2024-12-0" + std::to_string(i + 1), rewards::kKindFreezeGrant);
        complete_new_year();
        clock_.draws({c.r1, c.r2, 0.0});
        reconcile(kNewYear);
        EXPECT_EQ(count("SELECT COUNT(*) FROM reward_events WHERE day = '2025-01-01' AND "
                        "kind = 'freeze_grant'"),
                  c.grants);
        const auto got = rows(kNewYear);
        // Three challenges come first, so daily_complete is at index 3, followed by the grant if
        // there is one.
        ASSERT_EQ(got.size(), 4u + c.grants);
        EXPECT_EQ(got[3], (Row{"daily_complete", "", c.bonus, c.meta}));
    }
}

TEST_F(Reconcile, GoalJackpotFollowsTheCompletedList) {
    struct Case {
        const char *stored;
        double r3;
        std::optional<std::int64_t> jackpot;
    };
    // The third draw sets the amount, higher draws paying more. A list that holds only the day
    // before, or text that does not parse, counts as goal not met.
    for (const auto &c :
         {Case{"[\"2025-03-12\"]", 0.39, 10}, Case{"[\"2025-03-12\"]", 0.7, 30},
          Case{"[\"2025-03-12\"]", 0.85, 50}, Case{"[\"2025-03-12\"]", 0.95, 100},
          Case{"[\"2025-03-11\"]", 0.0, std::nullopt}, Case{"not json", 0.0, std::nullopt}}) {
        SCOPED_TRACE(std::string(c.stored) + " " + std::to_string(c.r3));
        TearDown();
        SetUp();
        db_->setting_set(progress::kKeyStreakCompletedDays, c.stored);
        clock_.draws({0.0, 0.0, c.r3});
        reconcile("2025-03-12");
        // The day has no activity, so no challenge or record can add a row beside the jackpot.
        const auto got = rows("2025-03-12");
        if (c.jackpot)
            EXPECT_EQ(got, (std::vector<Row>{{"goal_jackpot", "", *c.jackpot, "{}"}}));
        else
            EXPECT_TRUE(got.empty());
    }
}

TEST_F(Reconcile, PersonalRecordsNeedAnEarlierDayToBeat) {
    const std::string first = "2025-03-10", second = "2025-03-11", third = "2025-03-12";
    pron(first, 80.0);
    dict(first);
    reconcile(first);
    EXPECT_TRUE(rows(first, "pr").empty()); // the first day has nothing earlier to beat

    pron(second, 90.0);
    pron(second, 70.0);
    reconcile(second);
    // The 90 beats the first day's 80, and two attempts at 15 XP make 30, above the first day's 25
    // from one attempt and one dictation.
    EXPECT_EQ(rows(second, "pr"),
              (std::vector<Row>{{"pr", "best_shadow_score", 15, "{\"value\":90}"},
                                {"pr", "best_daily_xp", 15, "{\"value\":30}"}}));
    // More activity later that day: the record keeps the value first seen.
    pron(second, 95.5);
    reconcile(second);
    // Still two rows: the 95.5 writes no second record for the day, though it is the score the
    // third day has to beat.
    EXPECT_EQ(rows(second, "pr").size(), 2u);

    pron(third, 90.0); // not above 95.5, and 15 XP is no record
    reconcile(third);
    EXPECT_TRUE(rows(third, "pr").empty());
}

TEST_F(Reconcile, TwoAtOnceAwardEverythingOnce) {
    for (int round = 0; round < 8; ++round) {
        // All rounds share one database, so each takes its own day, a week apart, and has to beat
        // the records of the rounds before.
        const std::string day = plus("2025-01-01", round * 7);
        SCOPED_TRACE(day);
        // Every template done, whichever three the day shows: a video new today, a score above
        // yesterday's, more activity XP than any earlier day, and the goal met.
        sql("INSERT INTO videos (path, title) VALUES ('/r" + std::to_string(round) + ".mp4', 'r')");
        const std::int64_t video = count("SELECT MAX(id) FROM videos");
        // Gives even the first round an earlier day, without which no personal record would be
        // due.
        pron(plus(day, -1), 50.0);
        // The score and the number of reviews below grow with the round, so both records fall
        // again each time.
        for (int i = 0; i < 6; ++i)
            pron(day, 90.0 + round, std::nullopt, video);
        for (int i = 0; i < 15 + round; ++i)
            review(day, i % 2 == 0);
        for (int i = 0; i < 3; ++i)
            dict(day);
        watch(day, 15 * 60'000);
        db_->setting_set(progress::kKeyStreakCompletedDays, "[\"" + day + "\"]");

        // Releases both threads together, so that the two runs are likely to find the same rewards
        // due at the same moment.
        std::barrier start(2);
        std::vector<std::string> errors(2);
        auto run = [&](int i) {
            start.arrive_and_wait();
            try {
                reconcile(day);
            } catch (const std::exception &e) {
                // An exception leaving a thread function would end the whole test program. Each
                // thread writes only its own slot, and the slots are read after both joins.
                errors[i] = e.what();
            }
        };
        std::thread a(run, 0), b(run, 1);
        a.join();
        b.join();
        EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
        auto n = [&](const char *kind) {
            return count("SELECT COUNT(*) FROM reward_events WHERE day = '" + day +
                         "' AND kind = '" + kind + "'");
        };
        EXPECT_EQ(n("challenge"), 3);
        EXPECT_EQ(n("daily_complete"), 1);
        // The draws are not fixed here, and a full holding also prevents a grant, so none is as
        // valid as one.
        EXPECT_LE(n("freeze_grant"), 1);
        EXPECT_EQ(n("goal_jackpot"), 1);
        EXPECT_EQ(n("pr"), 2);
    }
}

TEST_F(Reconcile, ABadDayIsRefused) {
    // Well formed but not in the calendar, so checking the shape of the text alone would let it
    // through.
    EXPECT_EQ(test::error_of([&] { reconcile_with(*db_, "2025-02-30", 0); }),
              "malformed local day 2025-02-30");
}

TEST_F(Reconcile, RewardsBlockShowsTheNewestTwentyOldestFirst) {
    auto empty = rewards_block_at(*db_, {});
    EXPECT_TRUE(empty.recent.empty());
    EXPECT_FALSE(empty.best_shadow_score);
    nlohmann::ordered_json j = empty;
    // With no attempts the best score is null, not 0, while the best daily XP is a plain 0.
    EXPECT_EQ(j.dump(), "{\"challenges\":[],\"freezeBalance\":0,\"bestShadowScore\":null,"
                        "\"bestDailyXp\":0,\"recent\":[]}");

    // These take ids 1 to 25 and the three freeze events 26 to 28. The newest twenty are thus ids
    // 9 to 28: "pron:9" comes first, "pron:25" is at index 16 and the consumed freeze is last.
    for (int i = 1; i <= 25; ++i)
        reward("2025-01-01", "lucky", "pron:" + std::to_string(i), i);
    reward("2025-01-01", rewards::kKindFreezeGrant);
    reward("2025-01-02", rewards::kKindFreezeGrant);
    reward("2025-01-03", rewards::kKindFreezeConsume);
    pron("2025-01-01", 70.0, 88.5);
    pron("2025-01-01", 91.0);
    const auto block = rewards_block_at(*db_, {{}, 40, 55});
    ASSERT_EQ(block.recent.size(), 20u);
    EXPECT_EQ(block.recent.front().ref, "pron:9");
    EXPECT_EQ(block.recent[16].ref, "pron:25");
    EXPECT_EQ(block.recent.back().kind, "freeze_consume");
    // Two grants less one consumed.
    EXPECT_EQ(block.freeze_balance, 1);
    EXPECT_EQ(block.best_shadow_score, 91.0);
    // Taken from the outcome passed in, not worked out from the two attempts above.
    EXPECT_EQ(block.best_daily_xp, 55);
    j = block.recent.back();
    EXPECT_EQ(j.dump(), "{\"id\":28,\"day\":\"2025-01-03\",\"kind\":\"freeze_consume\","
                        "\"refKey\":\"\",\"xpDelta\":0,\"meta\":\"{}\"}");
}

} // namespace
} // namespace lumora::db
