#pragma once
// The learning states and ratings shared by vocabulary and sentence cards, with the texts they are
// stored and sent as. Every card kind reads and writes these texts through here.
#include <array>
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

} // namespace lumora::vocabulary::scheduler
