/*
 * Tests the scheduling arithmetic without a database: a card's memory values, state, step and
 * rating go in, and a new state, due time and interval come out. The clock is passed in as a
 * function, which lets every expected time be written as an offset from kNow. Worked examples fix
 * the numbers, and the preview is then compared with the schedule it promises. The remaining tests
 * cover how the clock is read, how ratings and states are parsed, and what happens to stored
 * values outside the usual ranges.
 */
#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "cards/scheduler.hpp"

namespace lumora::vocabulary::scheduler {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
const Clock kFixed = [] { return kNow; };

using State = LearningState;

// What a case expects; a stability or difficulty of -1 means absent.
struct Want {
    State state;
    std::uint32_t step;
    std::int64_t due_after;
    std::uint32_t interval;
    float stability;
    float difficulty;
    std::optional<std::int64_t> last_review;
};

// One row of the table: the card as stored, its state and step, the rating given, and the expected
// outcome.
struct Case {
    const char *name;
    CardSchedule card;
    State state;
    std::uint32_t step;
    const char *rating;
    Want want;
};

std::optional<float> none() { return std::nullopt; }

// Equal, with NaN equal to itself: a value passed through unchanged.
bool same(const std::optional<float> &a, const std::optional<float> &b) {
    if (!a || !b)
        return a.has_value() == b.has_value();
    return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

void expect_outcome(const ScheduleOutcome &got, const Want &want, const char *name) {
    // Adds the case name to each failure reported below, which would otherwise point only at this
    // shared function.
    SCOPED_TRACE(name);
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.step, want.step);
    EXPECT_EQ(got.due_ms - kNow, want.due_after);
    EXPECT_EQ(got.interval_days, want.interval);
    EXPECT_EQ(got.last_review_ms, want.last_review);
    for (auto [value, expected] :
         {std::pair{got.stability, want.stability}, std::pair{got.difficulty, want.difficulty}}) {
        if (expected < 0) {
            EXPECT_EQ(value, std::nullopt);
        } else {
            // A fatal failure leaves only this function, so the missing value is not dereferenced
            // and the remaining cases still run.
            ASSERT_TRUE(value.has_value());
            // The expected values are written to three or four decimals, hence the tolerance.
            EXPECT_NEAR(*value, expected, 0.0005);
        }
    }
}

TEST(Scheduler, WorkedExamples) {
    const std::int64_t ten_days_ago = kNow - 10 * kDayMs;
    const CardSchedule fresh{};
    const CardSchedule reviewed{ten_days_ago, 10.0f, 5.0f, 10};
    // Same card without a difficulty. Its Again row expects the same stability, 1.982, as the card
    // with difficulty 5.0.
    const CardSchedule no_difficulty{ten_days_ago, 10.0f, none(), 10};
    // Reviewed at kNow itself, so no whole day has elapsed. Good and Easy then give 4 days while
    // the stability stays at 3.1262, which rounds to 3: the interval does not follow from the
    // stability alone.
    const CardSchedule same_day{kNow, 3.1262f, 1.0f, 3};
    // The rows using this card leave stability 2.4 and difficulty 6.0 as they are. Good returns it
    // to Review for 2 days and Easy for 3, whereas Hard stays in Relearning and keeps the old
    // review time.
    const CardSchedule relearning{ten_days_ago, 2.4f, 6.0f, 2};
    // Long overdue on a weak memory: the formula alone would give 1.503 days.
    const CardSchedule overdue_weak{kNow - 100 * kDayMs, 0.5f, 1.0f, 1};
    // Elsewhere in Review the interval is mostly the stability rounded to whole days: 12.652 gives
    // 13, 22.916 gives 23 and 54.199 gives 54. Learning and relearning steps are due in minutes
    // instead. A lapse has both, due in 10 minutes while its interval field holds the rounded
    // stability, 1.982 giving 2.
    const Case cases[] = {
        {"new, good",
         fresh,
         State::New,
         0,
         "Good",
         {State::Learning, 1, 10 * kMinute, 0, -1, -1, std::nullopt}},
        {"learning step 1, good",
         fresh,
         State::Learning,
         1,
         "Good",
         {State::Review, 0, 3 * kDayMs, 3, 3.1262f, 1.0f, kNow}},
        {"new, again",
         fresh,
         State::New,
         0,
         "Again",
         {State::Learning, 0, kMinute, 0, -1, -1, std::nullopt}},
        {"new, easy",
         fresh,
         State::New,
         0,
         "Easy",
         {State::Review, 0, 7 * kDayMs, 7, 7.4634f, 1.0f, kNow}},
        {"review, hard",
         reviewed,
         State::Review,
         0,
         "Hard",
         {State::Review, 0, 13 * kDayMs, 13, 12.652f, 5.870f, kNow}},
        {"review, good",
         reviewed,
         State::Review,
         0,
         "Good",
         {State::Review, 0, 23 * kDayMs, 23, 22.916f, 5.004f, kNow}},
        {"review, easy",
         reviewed,
         State::Review,
         0,
         "Easy",
         {State::Review, 0, 54 * kDayMs, 54, 54.199f, 4.137f, kNow}},
        {"review, again",
         reviewed,
         State::Review,
         0,
         "Again",
         {State::Relearning, 0, 10 * kMinute, 2, 1.982f, 6.737f, kNow}},
        {"review without difficulty, again",
         no_difficulty,
         State::Review,
         0,
         "Again",
         {State::Relearning, 0, 10 * kMinute, 2, 1.982f, 6.7369f, kNow}},
        {"overdue weak review, again: a lapse never raises the stability",
         overdue_weak,
         State::Review,
         0,
         "Again",
         {State::Relearning, 0, 10 * kMinute, 1, 0.5f, 2.8725f, kNow}},
        {"same day, good",
         same_day,
         State::Review,
         0,
         "Good",
         {State::Review, 0, 4 * kDayMs, 4, 3.1262f, 1.1391f, kNow}},
        {"same day, easy",
         same_day,
         State::Review,
         0,
         "Easy",
         {State::Review, 0, 4 * kDayMs, 4, 3.1262f, 1.0f, kNow}},
        {"same day, hard",
         same_day,
         State::Review,
         0,
         "Hard",
         {State::Review, 0, 3 * kDayMs, 3, 3.1262f, 2.0058f, kNow}},
        {"review afresh, hard",
         fresh,
         State::Review,
         0,
         "Hard",
         {State::Review, 0, kDayMs, 1, 1.1829f, 3.0077f, kNow}},
        {"review afresh, good",
         fresh,
         State::Review,
         0,
         "Good",
         {State::Review, 0, 3 * kDayMs, 3, 3.1262f, 1.0f, kNow}},
        {"review afresh, easy",
         fresh,
         State::Review,
         0,
         "Easy",
         {State::Review, 0, 7 * kDayMs, 7, 7.4634f, 1.0f, kNow}},
        {"relearning, good",
         relearning,
         State::Relearning,
         0,
         "Good",
         {State::Review, 0, 2 * kDayMs, 2, 2.4f, 6.0f, kNow}},
        {"relearning, easy",
         relearning,
         State::Relearning,
         0,
         "Easy",
         {State::Review, 0, 3 * kDayMs, 3, 2.4f, 6.0f, kNow}},
        {"relearning, hard",
         relearning,
         State::Relearning,
         0,
         "Hard",
         {State::Relearning, 0, 10 * kMinute, 2, 2.4f, 6.0f, ten_days_ago}},
        {"relearning step 1, hard keeps the step",
         relearning,
         State::Relearning,
         1,
         "Hard",
         {State::Relearning, 1, 10 * kMinute, 2, 2.4f, 6.0f, ten_days_ago}},
    };
    for (const auto &c : cases)
        expect_outcome(schedule_card(c.card, c.state, c.step, c.rating, kFixed), c.want, c.name);
}

// Due times and stamps come from the first reading, elapsed days from the second.
TEST(Scheduler, ElapsedDaysComeFromTheSecondReading) {
    int reads = 0;
    // The first call returns kNow and later ones a day more, so a result shows which reading it
    // was built from.
    const Clock advancing = [&reads] { return kNow + (reads++ == 0 ? 0 : kDayMs); };
    // Nine and a half days back: nine whole days at the first reading, but ten and a half, counted
    // as ten, at the second.
    const CardSchedule card{kNow - 9 * kDayMs - kDayMs / 2, 10.0f, 5.0f, 10};
    auto got = schedule_card(card, State::Review, 0, "Good", advancing);
    EXPECT_EQ(reads, 2);
    // Ten whole days at the second reading: the worked example's Good.
    expect_outcome(got, {State::Review, 0, 23 * kDayMs, 23, 22.916f, 5.004f, kNow}, "advancing");
}

TEST(Scheduler, PreviewIsWhatEachRatingWouldAdd) {
    // Besides an empty and an ordinary card, these include a very long interval, a last review in
    // the future, and a card with a difficulty but no stability.
    const CardSchedule cards[] = {
        {},
        {kNow - 10 * kDayMs, 10.0f, 5.0f, 10},
        {kNow - 400 * kDayMs, 36'500.0f, 9.5f, 36'500},
        {kNow + kDayMs, 2.4f, none(), 2},
        {kNow - 3 * kDayMs, none(), 4.0f, 0},
    };
    for (const auto &card : cards)
        for (State state : {State::New, State::Learning, State::Review, State::Relearning})
            for (std::uint32_t step : {0u, 1u, 2u, 7u}) {
                // Preview and schedule must agree for each combination, including steps 2 and 7,
                // which lie beyond those used in the worked examples.
                auto preview = preview_intervals(card, state, step, kFixed);
                for (std::size_t r = 0; r < 4; ++r) {
                    auto out = schedule_card(card, state, step, kRatingTexts[r], kFixed);
                    EXPECT_EQ(preview[r], out.due_ms - kNow)
                        << learning_state_text(state) << " step " << step << " " << kRatingTexts[r];
                }
            }

    using P = std::array<std::int64_t, 4>;
    // One minute, one minute, ten minutes and seven days, in the order Again, Hard, Good, Easy.
    EXPECT_EQ(preview_intervals({}, State::New, 0, kFixed),
              (P{60'000, 60'000, 600'000, 604'800'000}));
    // From step 1, Hard waits ten minutes rather than one, and Good graduates to three days.
    EXPECT_EQ(preview_intervals({}, State::Learning, 1, kFixed),
              (P{60'000, 600'000, 259'200'000, 604'800'000}));
    // With no stored stability, Good still gives one day and Easy two, so a card never leaves
    // relearning with a zero interval here.
    EXPECT_EQ(preview_intervals({}, State::Relearning, 0, kFixed),
              (P{600'000, 600'000, 86'400'000, 172'800'000}));
}

TEST(Scheduler, RatingsAndStatesAreReadExactly) {
    // Case and surrounding whitespace count: nothing is trimmed or folded before the comparison,
    // and the message repeats the text as it was given.
    for (const char *rating : {"good", "GOOD", "", "Good ", "Again\n"}) {
        try {
            schedule_card({}, State::New, 0, rating, kFixed);
            ADD_FAILURE() << "accepted " << rating;
        } catch (const Error &e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown rating: ") + rating);
        }
    }
    // The successful-review step knows no Again.
    EXPECT_THROW(
        {
            try {
                schedule_rating({}, "Again", kFixed);
            } catch (const Error &e) {
                EXPECT_STREQ(e.what(), "Unknown rating: Again");
                throw;
            }
        },
        Error);
    // Unlike an unknown rating, an unknown state is no error: it reads as New, and a lower-case
    // name is already unknown.
    EXPECT_EQ(learning_state_from_text("review"), State::New);
    EXPECT_EQ(learning_state_from_text(""), State::New);
    EXPECT_EQ(learning_state_from_text("Relearning"), State::Relearning);
}

// Stored values no rating ever writes (from a foreign or damaged database) still give a schedule
// that can be stored: finite memory values, an interval the column holds, a due time after now.
TEST(Scheduler, StoredValuesOutsideTheModelStayContained) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Subtracting this from the present time would overflow a signed 64-bit integer, so the
    // elapsed days need care.
    const std::int64_t oldest = std::numeric_limits<std::int64_t>::min();
    // The rows cover values that are not finite, negative or zero stability, a difficulty above
    // 10, extremes of float size, and an interval that fits 32 unsigned bits but not 32 signed
    // ones.
    const CardSchedule cards[] = {
        {kNow - kDayMs, nan, nan, 3},
        {kNow - kDayMs, inf, -inf, 3},
        {kNow - kDayMs, -4.0f, 50.0f, 3},
        {kNow - kDayMs, 0.0f, 5.0f, 3},
        {oldest, FLT_MAX, 5.0f, 3},
        {oldest, 1e-30f, 1.0f, 0},
        {kNow + 100 * kDayMs, 5.0f, 5.0f, 4'000'000'000u},
    };
    for (const auto &card : cards)
        for (State state : {State::New, State::Learning, State::Review, State::Relearning})
            for (std::uint32_t step : {0u, std::numeric_limits<std::uint32_t>::max()})
                for (auto rating : kRatingTexts) {
                    auto out = schedule_card(card, state, step, rating, kFixed);
                    SCOPED_TRACE(::testing::Message() << learning_state_text(state) << " " << rating
                                                      << " S " << card.stability.value_or(-9));
                    EXPECT_GT(out.due_ms, kNow);
                    // A value handed through unchanged is exempt, since a learning step may return
                    // the stored one as it was. A changed one must be finite and positive.
                    if (!same(out.stability, card.stability) && out.stability)
                        EXPECT_TRUE(std::isfinite(*out.stability) && *out.stability > 0.0f);
                    // The range test also rejects NaN, as any comparison with NaN is false.
                    if (!same(out.difficulty, card.difficulty) && out.difficulty)
                        EXPECT_TRUE(*out.difficulty >= 1.0f && *out.difficulty <= 10.0f);
                    // In Review the due time and the interval must describe the same span; the
                    // short steps are not held to this.
                    if (out.state == State::Review)
                        EXPECT_EQ(out.due_ms - kNow,
                                  static_cast<std::int64_t>(out.interval_days) * kDayMs);
                }
    // The last step index a column can hold graduates instead of wrapping round to the first.
    auto out = schedule_card({}, State::Learning, std::numeric_limits<std::uint32_t>::max(), "Good",
                             kFixed);
    EXPECT_EQ(out.state, State::Review);
    // Three days is what Good gives from step 1 too, so a huge index is treated like any step past
    // the end.
    EXPECT_EQ(out.interval_days, 3u);
}

} // namespace
} // namespace lumora::vocabulary::scheduler
