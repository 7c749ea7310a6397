#pragma once
// What the vocabulary card commands answer and the two of their bodies other areas call: the
// count of due and all cards and the due list as study cards (the study queue reads both). Study
// cards and list items leave here with their media names resolved to full paths.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cards/card.hpp"
#include "db/database.hpp"

namespace lumora::vocabulary {

// The reply of adding a card from a cue and of adding one by hand: false when an existing card
// was found instead. {"cardId", "created"}
struct AddCardResult {
    std::string card_id;
    bool created = false;
};
using AddManualCardResult = AddCardResult;
void to_json(nlohmann::ordered_json &j, const AddCardResult &r);

// The reply of a rating, for both card kinds. {"learningState", "currentStepIndex", "dueAtMs"}
struct RateResult {
    std::string learning_state;
    std::uint32_t current_step_index = 0;
    std::int64_t due_at_ms = 0;
};
void to_json(nlohmann::ordered_json &j, const RateResult &r);

// The card's study form with its media path resolved (null when it cannot be).
card::StudyCard resolved_study_card(card::VocabCard &&card);
// The list items with their media paths resolved, in place.
std::vector<card::CardListItem> resolved_list(std::vector<card::CardListItem> items);

// (due, total): the cards due now in every deck, and all cards; a count that cannot be read is 0.
std::pair<std::int64_t, std::int64_t> vocab_count_all(const db::Database &db);
// The cards due now, in due order, as study cards; `default_only` (the cards without a deck)
// wins over `deck_id`. A failing read is thrown.
std::vector<card::StudyCard> vocab_get_all_due_cards(const db::Database &db,
                                                     const std::optional<std::string> &deck_id,
                                                     bool default_only);

} // namespace lumora::vocabulary
