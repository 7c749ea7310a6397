/*
 * Checks what a review of a vocabulary card writes: the new schedule on the card row, and a log
 * row together with the bonus it may win. The fixture stores one card and fixes the clock and the
 * random draws behind the rewards, so the outcome of a roll is known in advance.
 */
#include "cards/review_rows.hpp"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "cards/vocab_rows.hpp"
#include "progress/rewards.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"
#include "support/reward_sources.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;

class VocabReview : public test::DatabaseTest {
  protected:
    VocabReview() : DatabaseTest("lumora-vocab-review") {}
    void SetUp() override {
        DatabaseTest::SetUp();
        card_ = test::store(*db_, test::new_card(test::add_video(*db_, "/m.mp4"), "run"));
    }

    test::ChosenSources sources_{1'700'000'000'000};
    std::string card_;
};

TEST_F(VocabReview, ScheduleIsWrittenWhole) {
    // A stability with no difficulty is an unusual pair, chosen to show that each value is written
    // as given and that an absent one is stored as NULL.
    vocab_update_card_state(*db_, card_, 12.652f, std::nullopt, 13, 1'000, "Review", 0, 9'000);
    auto card = vocab_get_card(*db_, card_);
    EXPECT_EQ(card.stability, 12.652f);
    EXPECT_EQ(card.difficulty, std::nullopt);
    EXPECT_EQ(card.interval_days, 13u);
    EXPECT_EQ(card.last_review_ms, 1'000);
    EXPECT_EQ(card.learning_state, "Review");
    EXPECT_EQ(card.current_step_index, 0u);
    EXPECT_EQ(card.due_at_ms, 9'000);
    // The float is stored widened, not rounded to a shorter decimal.
    EXPECT_EQ(db_->locked_conn()->query_optional_text(
                  "SELECT CAST(stability = ?1 AS TEXT) FROM vocab_cards", double{12.652f}),
              std::optional<std::optional<std::string>>("1"));
    // An unknown card id must pass without an exception; an escaping one would fail the test.
    vocab_update_card_state(*db_, "vc_none", std::nullopt, std::nullopt, 1, std::nullopt, "New", 0,
                            1);
}

// The log row and its winning roll commit together, the reward naming the row.
TEST_F(VocabReview, LogAndRollShareOneTransaction) {
    // Draws that make the roll win, here with a doubling worth 5 XP.
    sources_.draws({0.01, 0.5});
    const std::int64_t at = 1'700'000'123'456;
    vocab_log_review(*db_, card_, "Easy", "Review", at);
    auto conn = db_->locked_conn();
    // The join has no condition linking the tables, so exactly one result row means exactly one
    // log row and one lucky event.
    auto st = conn->prepare("SELECT l.id, l.day, r.ref, r.xp_delta, r.meta FROM review_logs l, "
                            "reward_events r WHERE r.kind = 'lucky'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(1), rewards::local_day_of(at));
    EXPECT_EQ(st.get_text(2), "rev:" + std::to_string(st.get_int(0)));
    EXPECT_EQ(st.get_int(3), 5);
    EXPECT_EQ(st.get_text(4), R"({"mult":2})");
    EXPECT_FALSE(st.step());
}

} // namespace
} // namespace lumora::db
