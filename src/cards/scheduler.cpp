/*
 * Turns a card's schedule, its learning state and a rating into the next state, due time and
 * memory values. step_card picks the path: new and learning cards walk through short delays until
 * they graduate, review cards either grow their interval or lapse, and relearning cards return to
 * review on Good or Easy. The memory model has two numbers, stability in days and difficulty from
 * 1 to 10; learning and relearning steps carry them along unchanged. Nothing is stored here, and
 * time comes only from the clock passed in, so a preview can run the same code as a real rating.
 */
#include "cards/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "cards/card.hpp"

namespace lumora::vocabulary::scheduler {

std::string_view learning_state_text(LearningState state) {
    // The enum value is the index into the table, so the order of the enumerators and of the texts
    // must stay the same; the rating texts follow the same rule.
    return kLearningStateTexts[static_cast<std::size_t>(state)];
}

LearningState learning_state_from_text(std::string_view text) {
    // The search skips index 0, because its text ends in the same New that any unknown text gets.
    for (std::size_t i = 1; i < kLearningStateTexts.size(); ++i)
        if (text == kLearningStateTexts[i])
            return static_cast<LearningState>(i);
    return LearningState::New;
}

std::string_view rating_text(Rating rating) {
    return kRatingTexts[static_cast<std::size_t>(rating)];
}

std::optional<Rating> rating_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kRatingTexts.size(); ++i)
        if (text == kRatingTexts[i])
            return static_cast<Rating>(i);
    return std::nullopt;
}

std::int64_t system_clock_ms() { return card::now_ms(); }

namespace {

constexpr float W(std::size_t i) { return kWeights[i]; }

// Chosen together with the decay so that recall is 0.9 when the elapsed days equal the stability:
// 1 + 19/81 is 100/81, and its power of -0.5 is 9/10.
const float kF = 19.0f / 81.0f;
const float kDecay = -0.5f;
const float kDesiredRetention = 0.9f;
// 0.9^(1/DECAY) - 1, which equals F: an interval is its stability in whole days.
const float kIntervalFactor = ::powf(kDesiredRetention, 1.0f / kDecay) - 1.0f;
const float kMinStability = 0.1f;
const float kMaxStability = 36'500.0f;
const float kLapseDefaultStability = 1.0f;
const float kLapseDefaultDifficulty = 5.0f;
const float kEasyGrowth = 1.3f;
// The largest whole number of days a float can hold below 2^32.
const float kMaxDays = 4'294'967'040.0f;

Rating parse_rating(std::string_view rating) {
    auto r = rating_from_text(rating);
    if (!r)
        throw Error("Unknown rating: " + std::string(rating));
    return *r;
}

// The grade G of the formulas: 1 to 4.
float grade(Rating r) { return static_cast<float>(static_cast<int>(r) + 1); }

// Recall divides by the stability and the growth formula raises it to a power, so zero, negative,
// infinite and NaN values are treated as absent.
std::optional<float> usable_stability(const std::optional<float> &s) {
    if (s && std::isfinite(*s) && *s > 0.0f)
        return s;
    return std::nullopt;
}

std::optional<float> usable_difficulty(const std::optional<float> &d) {
    if (d && std::isfinite(*d))
        return d;
    return std::nullopt;
}

// Whole days in 1 .. kMaxDays, so the count always fits the stored column.
std::uint32_t whole_days(float days) {
    // Written as a negation so that NaN also gives 1. The bound below matters as well, since
    // converting a float outside the range of the integer type is undefined behaviour.
    if (!(days >= 1.0f))
        return 1;
    if (days >= kMaxDays)
        return static_cast<std::uint32_t>(kMaxDays);
    return static_cast<std::uint32_t>(days);
}

std::uint32_t interval(float stability) {
    return whole_days(::roundf(stability / kF * kIntervalFactor));
}

// Rounds up, so even the shortest interval gets longer: 1 day becomes 2, and 7 days become 9.1 and
// then 10.
std::uint32_t grown(std::uint32_t days) {
    return whole_days(::ceilf(static_cast<float>(days) * kEasyGrowth));
}

float clamp_difficulty(float d) { return ::fminf(::fmaxf(d, 1.0f), 10.0f); }

// Shifts the difficulty by the grade's distance from 3, then blends the result with W(4) by the
// share W(7). Grade 3 causes no shift. The clamp keeps the factor 11 - d2 in successful_review at
// 1 or more.
float next_difficulty(float d, float g) {
    return clamp_difficulty(W(7) * W(4) + (1.0f - W(7)) * (d - W(6) * (g - 3.0f)));
}

float initial_difficulty(float g) {
    return clamp_difficulty(W(4) - ::expf(W(5) * (g - 1.0f)) + 1.0f);
}

float initial_stability(Rating r) { return W(static_cast<std::size_t>(r)); }

// Whole days from the last review to `now`, rounded down; 0 without a review or for one after now.
float elapsed_days(const std::optional<std::int64_t> &last_review_ms, std::int64_t now) {
    if (!last_review_ms || *last_review_ms > now)
        return 0.0f;
    // Unsigned: the difference of any two instants in order fits, however far apart.
    const std::uint64_t diff =
        static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*last_review_ms);
    return static_cast<float>(diff / static_cast<std::uint64_t>(kDayMs));
}

float recall(float t, float s) { return ::powf(1.0f + kF * t / s, kDecay); }

std::int64_t after_days(std::int64_t now, std::uint32_t days) {
    return now + static_cast<std::int64_t>(days) * kDayMs;
}

// Copies the memory fields only; the caller still has to set state, step and due time.
ScheduleOutcome unchanged_memory(const CardSchedule &card) {
    ScheduleOutcome o;
    o.last_review_ms = card.last_review_ms;
    o.stability = card.stability;
    o.difficulty = card.difficulty;
    o.interval_days = card.interval_days;
    return o;
}

std::int64_t learning_delay(std::uint64_t step) {
    // A step beyond the table, as a stored row may hold, gets the first delay, so the table is not
    // read out of bounds.
    return step < kLearningStepsMs.size() ? kLearningStepsMs[step] : kLearningStepsMs[0];
}

ScheduleOutcome learning(const CardSchedule &card, std::uint32_t step, Rating r, std::int64_t now) {
    ScheduleOutcome o = unchanged_memory(card);
    o.state = LearningState::Learning;
    o.interval_days = 0;
    // 64-bit, so the last step index a column can hold does not wrap round to the first.
    const std::uint64_t next = static_cast<std::uint64_t>(step) + 1;
    switch (r) {
    case Rating::Again:
        o.step = 0;
        o.due_ms = now + kLearningStepsMs[0];
        return o;
    case Rating::Hard:
        o.step = step;
        o.due_ms = now + learning_delay(step);
        return o;
    case Rating::Good:
        // Good moves on while a further step exists and otherwise leaves the switch to graduate. A
        // step of 4294967295 makes next 4294967296 and graduates; in 32 bits it would become 0 and
        // restart the steps.
        if (next < kLearningStepsMs.size()) {
            o.step = static_cast<std::uint32_t>(next);
            o.due_ms = now + learning_delay(next);
            return o;
        }
        break;
    case Rating::Easy:
        break;
    }
    // Graduation.
    const float g = grade(r);
    o.state = LearningState::Review;
    o.step = 0;
    o.stability = initial_stability(r);
    o.difficulty = initial_difficulty(g);
    // The first interval after graduation is fixed and not worked out from the stability set
    // above; that stability takes effect at the next review.
    o.interval_days = r == Rating::Easy ? 7 : 3;
    o.last_review_ms = now;
    o.due_ms = after_days(now, o.interval_days);
    return o;
}

// Handles Again on a review card. The due time counts from now, while elapsed_now is a separate
// clock reading used only for the recall estimate.
ScheduleOutcome lapse(const CardSchedule &card, std::int64_t now, std::int64_t elapsed_now) {
    const float s = usable_stability(card.stability).value_or(kLapseDefaultStability);
    const float d = usable_difficulty(card.difficulty).value_or(kLapseDefaultDifficulty);
    const float r = recall(elapsed_days(card.last_review_ms, elapsed_now), s);
    const float d2 = next_difficulty(d, grade(Rating::Again));
    const float sf =
        W(11) * ::powf(d2, -W(12)) * (::powf(s + 1.0f, W(13)) - 1.0f) * ::expf(W(14) * (1.0f - r));
    // The outer minimum is applied last, so forgetting never raises the stability. A card at 0.05
    // stays at 0.05 even though the lower bound is 0.1.
    const float s2 = ::fminf(::fmaxf(sf, kMinStability), s);
    ScheduleOutcome o;
    o.state = LearningState::Relearning;
    o.step = 0;
    o.due_ms = now + kRelearningStepMs;
    // Kept for the record while the card is due after the short relearning delay. Good in
    // relearning works out the same number again from the stored stability.
    o.interval_days = interval(s2);
    o.stability = s2;
    o.difficulty = d2;
    o.last_review_ms = now;
    return o;
}

ScheduleOutcome relearning(const CardSchedule &card, std::uint32_t step, Rating r,
                           std::int64_t now) {
    ScheduleOutcome o = unchanged_memory(card);
    o.state = LearningState::Relearning;
    o.step = r == Rating::Hard ? step : 0;
    if (r == Rating::Again || r == Rating::Hard) {
        o.due_ms = now + kRelearningStepMs;
        return o;
    }
    // Leaving relearning does not change the stability, since the lapse has already lowered it. A
    // stability of 7 gives 7 days for Good and 10 for Easy; without a usable one they give 1 and
    // 2.
    const auto s = usable_stability(card.stability);
    std::uint32_t days = 0;
    if (r == Rating::Good)
        days = s ? interval(*s) : 1;
    else
        days = s ? grown(interval(*s)) : 2;
    o.state = LearningState::Review;
    o.step = 0;
    o.interval_days = days;
    o.last_review_ms = now;
    o.due_ms = after_days(now, days);
    return o;
}

// Expects Hard, Good or Easy; both callers keep Again away from it. If either memory value is
// unusable, both are set anew from the rating, as the growth formula needs the pair.
CardSchedule successful_review(const CardSchedule &card, Rating r, std::int64_t now) {
    const float g = grade(r);
    const auto s = usable_stability(card.stability);
    const auto d = usable_difficulty(card.difficulty);
    CardSchedule out;
    out.last_review_ms = now;
    if (!s || !d) {
        // Starting afresh.
        const float s2 = initial_stability(r);
        out.stability = s2;
        out.difficulty = initial_difficulty(g);
        out.interval_days = r == Rating::Hard ? 1 : interval(s2);
        return out;
    }
    const float rec = recall(elapsed_days(card.last_review_ms, now), *s);
    const float d2 = next_difficulty(*d, g);
    const float hard = r == Rating::Hard ? W(15) : 1.0f;
    const float easy = r == Rating::Easy ? W(16) : 1.0f;
    const float sr = *s * (1.0f + ::expf(W(8)) * (11.0f - d2) * ::powf(*s, -W(9)) *
                                      (::expf(W(10) * (1.0f - rec)) - 1.0f) * hard * easy);
    // The old stability is a floor, so a successful answer does not lower it unless it was already
    // above the upper limit, which is applied last.
    const float s2 = ::fminf(::fmaxf(::fmaxf(sr, *s), kMinStability), kMaxStability);
    const std::uint32_t fresh = interval(s2);
    const std::uint32_t old = interval(*s);
    // Rounding can hide a small gain, so Good and Easy get a minimum. If stability goes from 10 to
    // 10.3, both round to 10 days, but Good still gives 11 and Easy gives 13. Hard may stay at 10.
    std::uint32_t least = 1;
    if (r == Rating::Good)
        least = old + 1; // old is at most kMaxDays, below 2^32 - 1
    else if (r == Rating::Easy)
        least = grown(old);
    out.stability = s2;
    out.difficulty = d2;
    out.interval_days = std::max(fresh, least);
    return out;
}

ScheduleOutcome review(const CardSchedule &card, Rating r, std::int64_t now,
                       const Clock &elapsed_clock) {
    if (r == Rating::Again)
        return lapse(card, now, elapsed_clock());
    // Reads the clock again for the elapsed days. The last_review_ms of that result is not used;
    // the one below is now, so review time and due time share one instant.
    const CardSchedule next = schedule_rating(card, rating_text(r), elapsed_clock);
    ScheduleOutcome o;
    o.state = LearningState::Review;
    o.step = 0;
    o.interval_days = next.interval_days;
    o.stability = next.stability;
    o.difficulty = next.difficulty;
    o.last_review_ms = now;
    o.due_ms = after_days(now, next.interval_days);
    return o;
}

ScheduleOutcome step_card(const CardSchedule &card, LearningState state, std::uint32_t step,
                          Rating r, std::int64_t now, const Clock &elapsed_clock) {
    switch (state) {
    case LearningState::New:
    case LearningState::Learning:
        return learning(card, step, r, now);
    case LearningState::Review:
        return review(card, r, now, elapsed_clock);
    case LearningState::Relearning:
        return relearning(card, step, r, now);
    }
    // Reached only by a state value outside the enumerators, for instance from a cast; such a card
    // is treated as a learning card.
    return learning(card, step, r, now);
}

} // namespace

ScheduleOutcome schedule_card(const CardSchedule &card, LearningState state, std::uint32_t step,
                              std::string_view rating, const Clock &clock) {
    // Parsed before the clock is read, so an unknown rating throws first. The clock may be called
    // a second time on the review path, so it must be reusable.
    const Rating r = parse_rating(rating);
    const std::int64_t now = clock();
    return step_card(card, state, step, r, now, clock);
}

CardSchedule schedule_rating(const CardSchedule &card, std::string_view rating,
                             const Clock &clock) {
    const Rating r = parse_rating(rating);
    // Again is refused with the same message as an unknown text, because it needs the state and
    // short delay that lapse sets and a CardSchedule cannot carry.
    if (r == Rating::Again)
        throw Error("Unknown rating: " + std::string(rating));
    return successful_review(card, r, clock());
}

std::array<std::int64_t, 4> preview_intervals(const CardSchedule &card, LearningState state,
                                              std::uint32_t step, const Clock &clock) {
    const std::int64_t now = clock();
    // A frozen clock gives all four ratings the same instant, so subtracting now leaves the pure
    // delay. The results are in the order of the Rating values, and the card itself is not
    // changed.
    const Clock same = [now] { return now; };
    std::array<std::int64_t, 4> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = step_card(card, state, step, static_cast<Rating>(i), now, same).due_ms - now;
    return out;
}

} // namespace lumora::vocabulary::scheduler
