// The reward ledger, local days, activity XP and the lucky roll, with the clock and the draws
// chosen by the test and the learner's zone one whose midnight is not UTC's.
#include "progress/rewards.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "progress/practice.hpp"
#include "support/database_fixture.hpp"
#include "support/reward_sources.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;

// 2024-03-09 23:30 and 2024-03-10 00:30 in New York: one UTC day, two local ones.
constexpr std::int64_t kBeforeNyMidnight = 1'710'045'000'000;
constexpr std::int64_t kAfterNyMidnight = 1'710'048'600'000;
// The largest double below the chance. Together with a draw of exactly the chance it pins the
// comparison as strict: a draw wins when it is less than the chance.
const double kJustUnderChance = std::nextafter(rewards::kLuckyChance, 0.0);

// Each test gets a database with one video and one subtitle, which the attempt helpers refer to by
// id 1. The zone is New York and the clock starts half an hour before its midnight, so a test can
// cross into the next local day without leaving the UTC one.
class Rewards : public test::DatabaseTest {
  protected:
    Rewards() : DatabaseTest("lumora-rewards") {}
    void SetUp() override {
        DatabaseTest::SetUp();
        sql("INSERT INTO videos (path, title) VALUES ('/v.mp4', 'v');"
            "INSERT INTO subtitles (id, video_id, start_time, end_time, text) "
            "VALUES (1, 1, 0, 1, 'a')");
    }
    void sql(const std::string &text) { db_->locked_conn()->execute_batch(text); }
    std::int64_t count(const std::string &query) { return db_->locked_conn()->query_int(query); }
    // Goes through the real insert, which also makes the lucky roll. The returned row id is what a
    // reward's ref is built from.
    std::int64_t pron() {
        return insert_pronunciation_attempt(*db_,
                                            {1, 1, "en", "hello", {}, {}, {}, {}, 90.0f, "{}"});
    }
    std::int64_t dict() { return insert_dictation_attempt(*db_, 1, 1, "a", "a", 100.0f, "{}"); }

    test::ScopedEnv tz_{"TZ", "America/New_York"};
    test::ChosenSources clock_{kBeforeNyMidnight};
};

// The defaulted comparison covers every field, so comparing two vectors of rows checks their
// number, order and full content.
struct LuckyRow {
    std::int64_t ts;
    std::string day, ref, meta;
    std::int64_t xp_delta;
    bool operator==(const LuckyRow &) const = default;
};

TEST_F(Rewards, LuckyRollWithChosenDrawsAndTheDailyCap) {
    clock_.draws({rewards::kLuckyChance, 0.0}); // exactly the chance: no bonus
    pron();
    EXPECT_EQ(count("SELECT COUNT(*) FROM reward_events"), 0);

    clock_.draws({kJustUnderChance, 0.6999});
    const auto a = pron();
    clock_.draws({kJustUnderChance, 0.7});
    const auto b = dict();
    clock_.draws({kJustUnderChance, 0.95});
    const auto c = pron();
    // Three wins a day are the limit, and pronunciation and dictation share it. This one would win
    // by its draw but must leave no row, so it is missing from the expected list.
    clock_.draws({kJustUnderChance, 0.0}); // a fourth win on the same local day
    pron();

    const std::string day = "2024-03-09";
    std::vector<LuckyRow> want = {
        {kBeforeNyMidnight, day, "pron:" + std::to_string(a), "{\"mult\":2}", 15},
        {kBeforeNyMidnight, day, "dict:" + std::to_string(b), "{\"mult\":3}", 20},
        {kBeforeNyMidnight, day, "pron:" + std::to_string(c), "{\"mult\":5}", 60},
    };
    // Read in insertion order. The connection is held just while the rows are collected and is
    // released before the next attempt is inserted.
    auto rows = [&] {
        std::vector<LuckyRow> out;
        auto conn = db_->locked_conn();
        auto st = conn->prepare("SELECT ts, day, ref, meta, xp_delta FROM reward_events WHERE kind "
                                "= 'lucky' ORDER BY id");
        while (st.step())
            out.push_back(
                {st.get_int(0), st.get_text(1), st.get_text(2), st.get_text(3), st.get_int(4)});
        return out;
    };
    EXPECT_EQ(rows(), want);

    // The next local midnight resets the cap, although the UTC date has not changed.
    clock_.now = kAfterNyMidnight;
    clock_.draws({kJustUnderChance, 0.0});
    const auto d = pron();
    want.push_back(
        {kAfterNyMidnight, "2024-03-10", "pron:" + std::to_string(d), "{\"mult\":2}", 15});
    EXPECT_EQ(rows(), want);
    // The attempt itself is filed under the same local day as its reward.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pronunciation_attempts WHERE day = '2024-03-10'"), 1);
}

// The attempt and its roll share one transaction. When the reward insert fails, the attempt must
// be rolled back too and the error must reach the caller.
TEST_F(Rewards, AFailingRollLeavesNoAttempt) {
    sql("CREATE TRIGGER refuse BEFORE INSERT ON reward_events "
        "BEGIN SELECT RAISE(ABORT, 'rewards refused'); END;");
    // Two winning pairs, one for each insert below. Without a win no reward row would be written
    // and the trigger would not fire.
    clock_.draws({kJustUnderChance, 0.0, kJustUnderChance, 0.0});
    EXPECT_EQ(test::error_of([&] { pron(); }), "rewards refused");
    EXPECT_EQ(test::error_of([&] { dict(); }), "rewards refused");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pronunciation_attempts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dictation_attempts"), 0);
    // A losing roll writes no reward, so the trigger never fires and the attempt stays.
    pron();
    EXPECT_EQ(count("SELECT COUNT(*) FROM pronunciation_attempts"), 1);

    // Outside a transaction the day's count and the insert could interleave with another writer.
    auto conn = db_->locked_conn();
    EXPECT_EQ(test::error_of([&] { rewards::roll_lucky_in_tx(*conn, "pron", 1, 15); }),
              "lucky roll outside a transaction");
}

// Checks one day's activity XP and the best total of any day before it. Rows are written by SQL
// because the normal inserts take the day from the clock. Their creation time is 0 throughout, so
// the results can come from the day column alone.
TEST_F(Rewards, DailyActivityXpPerDay) {
    const std::string d = "2024-03-10";
    struct Case {
        const char *what;
        std::string rows; // SQL inserting the activity
        std::int64_t today, best_before;
    };
    auto pron_on = [](const std::string &day, std::int64_t cue) {
        return "INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, language, "
               "reference_text, raw_json, day) VALUES (" +
               std::to_string(cue) + ", 1, 0, 'en', 'x', '{}', '" + day + "');";
    };
    // The cue matters here: repeats of one cue on a day score 2 XP once, while three different
    // cues score 6.
    auto shadow_on = [](const std::string &day, std::int64_t cue) {
        return "INSERT INTO instant_shadow_attempts (subtitle_id, video_id, created_at, "
               "accuracy_score, transcript, day) VALUES (" +
               std::to_string(cue) + ", 1, 0, 50, 'x', '" + day + "');";
    };
    auto watch_on = [](const std::string &day, std::int64_t ms) {
        return "INSERT INTO watch_chunks (video_id, active_ms, created_at, day) VALUES (1, " +
               std::to_string(ms) + ", 0, '" + day + "');";
    };
    // Both review tables have these columns, so the table name is the one thing that varies.
    auto review_on = [](const std::string &table, const std::string &day) {
        return "INSERT INTO " + table + " (card_id, rating, learning_state, created_at, day) " +
               "VALUES ('c', 'Good', 'New', 0, '" + day + "');";
    };
    const std::string dict_on_d =
        "INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, reference_text, "
        "typed_text, accuracy_score, word_diff_json, day) VALUES (1, 1, 0, 'a', 'a', 100, '{}', '" +
        d + "');";
    // Watching is added up over the day before it is cut to whole minutes: two 30 s chunks make
    // one minute and 2 XP, and 150 s make two minutes and 4 XP. One of each scored kind gives 15 +
    // 10 + 5 + 5 = 35. In the case with later days, the best earlier day has 2 * 15 = 30, and the
    // 45 of the day after is ignored.
    const Case cases[] = {
        {"nothing", "", 0, 0},
        {"59 s of watching", watch_on(d, 59'000), 0, 0},
        {"two 30 s chunks on the day", watch_on(d, 30'000) + watch_on(d, 30'000), 2, 0},
        {"150 s of watching", watch_on(d, 150'000), 4, 0},
        {"five attempts of one cue",
         shadow_on(d, 7) + shadow_on(d, 7) + shadow_on(d, 7) + shadow_on(d, 7) + shadow_on(d, 7), 2,
         0},
        {"three cues", shadow_on(d, 1) + shadow_on(d, 2) + shadow_on(d, 3), 6, 0},
        {"one of each scored kind",
         pron_on(d, 1) + dict_on_d + review_on("review_logs", d) +
             review_on("sentence_review_logs", d),
         35, 0},
        {"the best earlier day; later days do not count",
         pron_on("2024-03-01", 1) + pron_on("2024-03-01", 2) + watch_on("2024-03-09", 60'000) +
             review_on("review_logs", d) + pron_on("2024-03-11", 1) + pron_on("2024-03-11", 2) +
             pron_on("2024-03-11", 3),
         5, 30},
        {"a day without activity after active ones", shadow_on("2024-03-09", 1), 0, 2},
    };
    for (const auto &c : cases) {
        // All cases share one database, so each starts by emptying the six activity tables;
        // otherwise its totals would include the rows of the case before.
        sql("DELETE FROM pronunciation_attempts; DELETE FROM dictation_attempts; "
            "DELETE FROM instant_shadow_attempts; DELETE FROM watch_chunks; "
            "DELETE FROM review_logs; DELETE FROM sentence_review_logs;" +
            c.rows);
        auto conn = db_->locked_conn();
        const auto xp = rewards::daily_activity_xp(*conn, d);
        EXPECT_EQ(xp.today_xp, c.today) << c.what;
        EXPECT_EQ(xp.best_before, c.best_before) << c.what;
    }
}

TEST_F(Rewards, LedgerPrimitivesFreezesAndSums) {
    auto conn = db_->locked_conn();
    EXPECT_TRUE(rewards::insert_reward(*conn, 100, "2024-01-01", "freeze_grant", "", 0, "{}"));
    // Day, kind and ref identify a reward. A second insert with the same three returns false and
    // adds nothing, even with another timestamp.
    EXPECT_FALSE(rewards::insert_reward(*conn, 200, "2024-01-01", "freeze_grant", "", 0, "{}"));
    EXPECT_TRUE(rewards::award_exists(*conn, "2024-01-01", "freeze_grant", ""));
    EXPECT_FALSE(rewards::award_exists(*conn, "2024-01-01", "freeze_grant", "x"));
    rewards::insert_reward(*conn, 300, "2024-01-02", "freeze_grant", "", 0, "{}");
    rewards::insert_reward(*conn, 400, "2024-01-03", "freeze_grant", "", 0, "{}");
    rewards::insert_reward(*conn, 500, "2024-01-01", "freeze_consume", "", 0, "{}");
    // A consumed freeze with an unreadable day still uses up a grant but cannot be shown as a
    // frozen day. Three grants less two consumed leave a balance of 1, while the set of frozen
    // days holds just 2024-01-01, day 19723.
    rewards::insert_reward(*conn, 600, "not a day", "freeze_consume", "", 0, "{}");
    rewards::insert_reward(*conn, 700, "2024-01-01", "challenge", "listen", 20, "{}");
    rewards::insert_reward(*conn, 800, "2024-01-01", "pr", "best_daily_xp", 15, "{\"value\":90}");
    EXPECT_EQ(rewards::freeze_balance(*conn), 1);
    EXPECT_EQ(rewards::frozen_epoch_days(*conn), (std::set<std::int64_t>{19723}));

    // The total covers the whole ledger, 20 + 15. The recent sum starts from the given time: at
    // 750 it leaves out the challenge stamped 700 and keeps the record stamped 800.
    auto sums = reward_xp_sums(*db_, 750);
    EXPECT_EQ(sums.total, 35);
    EXPECT_EQ(sums.recent, 15);
    sums = reward_xp_sums(*db_, 10'000);
    EXPECT_EQ(sums.recent, 0);
}

TEST_F(Rewards, DaysMetaAndDraws) {
    EXPECT_EQ(rewards::epoch_days_to_date_str(0), "1970-01-01");
    EXPECT_EQ(rewards::epoch_days_to_date_str(-1), "1969-12-31");
    EXPECT_EQ(rewards::epoch_days_to_date_str(19723), "2024-01-01");
    // A day number beyond the calendar gives the epoch date instead of failing.
    EXPECT_EQ(rewards::epoch_days_to_date_str(std::numeric_limits<std::int64_t>::max()),
              "1970-01-01");
    EXPECT_EQ(rewards::local_day_of(kBeforeNyMidnight), "2024-03-09");
    EXPECT_EQ(rewards::local_day_of(kAfterNyMidnight), "2024-03-10");
    // An instant beyond the calendar is filed under today.
    EXPECT_EQ(rewards::local_day_of(std::numeric_limits<std::int64_t>::min()), "2024-03-09");
    {
        // The zone is looked up at each call, so changing the variable within this block moves the
        // same instant to the next date.
        test::ScopedEnv utc("TZ", "UTC");
        EXPECT_EQ(rewards::local_day_of(kBeforeNyMidnight), "2024-03-10");
    }

    EXPECT_EQ(rewards::meta_json(), "{}");
    EXPECT_EQ(rewards::meta_json("mult", std::int64_t{3}), "{\"mult\":3}");
    // A whole number loses its fraction and other values use their shortest form, so the stored
    // text is predictable. NaN becomes null to keep the JSON valid.
    EXPECT_EQ(rewards::meta_json("value", 90.0), "{\"value\":90}");
    EXPECT_EQ(rewards::meta_json("value", 87.5), "{\"value\":87.5}");
    EXPECT_EQ(rewards::meta_json("value", 0.1), "{\"value\":0.1}");
    EXPECT_EQ(rewards::meta_json("freeze", std::string("granted")), "{\"freeze\":\"granted\"}");
    EXPECT_EQ(rewards::meta_json("value", std::nan("")), "{\"value\":null}");

    EXPECT_EQ(rewards::unit_interval(0), 0.0);
    EXPECT_EQ(rewards::unit_interval(1ULL << 63), 0.5);
    // The upper 53 bits are scaled by 2 to the power -53, as many as a double holds exactly. Even
    // with all bits set the result stays below 1, so a draw lies in the range from 0 up to but not
    // including 1.
    EXPECT_EQ(rewards::unit_interval(~0ULL), 1.0 - 0x1.0p-53);
    EXPECT_EQ(rewards::unit_interval(0x7ff), 0.0); // the lower 11 bits do not count
}

} // namespace
} // namespace lumora::db
