#pragma once
// The spaced-repetition step shared by vocabulary and sentence cards: the learning states and
// ratings with the texts they are stored and sent as, and the scheduler that turns a card's
// memory state, learning state, step and rating into its next schedule. Pure apart from reading
// the clock; all arithmetic is single precision, as the stored schedules were computed.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace lumora::vocabulary::scheduler {

enum class LearningState { New, Learning, Review, Relearning };

inline constexpr std::array<std::string_view, 4> kLearningStateTexts = {"New", "Learning", "Review",
                                                                        "Relearning"};

std::string_view learning_state_text(LearningState state);
// A stored text other than "Learning", "Review" or "Relearning" reads as New.
LearningState learning_state_from_text(std::string_view text);

enum class Rating { Again, Hard, Good, Easy };

inline constexpr std::array<std::string_view, 4> kRatingTexts = {"Again", "Hard", "Good", "Easy"};

std::string_view rating_text(Rating rating);
// Exactly one of the four texts; none for anything else.
std::optional<Rating> rating_from_text(std::string_view text);

// ---- the scheduler -------------------------------------------------------------------------

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::array<std::int64_t, 2> kLearningStepsMs = {60'000, 600'000};
inline constexpr std::int64_t kRelearningStepMs = 600'000;

// The memory model's 19 weights, W0 to W18 (W0, W17 and W18 are reached by no rule).
inline constexpr std::array<float, 19> kWeights = {
    0.4072f, 1.1829f, 3.1262f, 7.4634f, 5.1043f, 1.1303f, 0.8971f, 0.0339f, 1.065f, 0.1544f,
    1.0071f, 1.9395f, 0.11f,   0.29f,   2.27f,   0.24f,   2.9898f, 0.51f,   0.432f};

// A card's memory state as stored: stability in days, difficulty in [1, 10].
struct CardSchedule {
    std::optional<std::int64_t> last_review_ms;
    std::optional<float> stability;
    std::optional<float> difficulty;
    std::uint32_t interval_days = 0;
    bool operator==(const CardSchedule &) const = default;
};

struct ScheduleOutcome {
    std::optional<std::int64_t> last_review_ms;
    std::optional<float> stability;
    std::optional<float> difficulty;
    std::int64_t due_ms = 0;
    std::uint32_t interval_days = 0;
    std::uint32_t step = 0;
    LearningState state = LearningState::New;
    bool operator==(const ScheduleOutcome &) const = default;
};

// Unix milliseconds. The program reads the system clock (0 before 1970); tests pass their own.
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_ms();

// The next schedule of a card rated `rating`. "Unknown rating: {rating}" for anything but the
// four texts, before anything is computed. Due times and review stamps come from one reading of
// the clock at the start; a Review card's elapsed days from a second reading taken when they are
// computed.
//
// A stored stability that is not a positive finite number, or a difficulty that is not finite,
// counts as absent: no formula is fed a value it would turn into NaN or infinity. Values the
// outcome keeps unchanged are passed through as stored.
ScheduleOutcome schedule_card(const CardSchedule &card, LearningState state, std::uint32_t step,
                              std::string_view rating, const Clock &clock = system_clock_ms);

// The successful-review step of a Review card ("Hard", "Good" or "Easy"; any other text, "Again"
// included, is "Unknown rating: {}"): the new stability, difficulty and interval, stamped with
// the clock's time.
CardSchedule schedule_rating(const CardSchedule &card, std::string_view rating,
                             const Clock &clock = system_clock_ms);

// For Again, Hard, Good and Easy in that order, how long after now schedule_card would make the
// card due. One reading of the clock; never fails.
std::array<std::int64_t, 4> preview_intervals(const CardSchedule &card, LearningState state,
                                              std::uint32_t step,
                                              const Clock &clock = system_clock_ms);

} // namespace lumora::vocabulary::scheduler
