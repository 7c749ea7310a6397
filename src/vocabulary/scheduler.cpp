/*
 * Turns learning states and ratings into text and back, using the enumerator's value as the index
 * into the text table. Enumerators and texts must therefore stay in the same order.
 */
#include "vocabulary/scheduler.hpp"

#include <cstddef>

namespace lumora::vocabulary::scheduler {

std::string_view learning_state_text(LearningState state) {
    return kLearningStateTexts[static_cast<std::size_t>(state)];
}

LearningState learning_state_from_text(std::string_view text) {
    // Starts at 1 because "New" and unknown texts share the return below.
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

} // namespace lumora::vocabulary::scheduler
