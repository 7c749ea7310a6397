/*
 * Puts the results of the db layer's vocabulary queries into the form callers receive: media paths
 * go through resolved_media_path, and two result records become JSON. The due-card list fetches
 * its rows first, then hands each one to resolved_study_card to be converted and resolved. Failed
 * queries are tolerated when counting, but in the due-card list their exceptions reach the caller.
 */
#include "cards/cards.hpp"

#include <exception>

#include "cards/media.hpp"
#include "cards/vocab_rows.hpp"

namespace lumora::vocabulary {

void to_json(nlohmann::ordered_json &j, const AddCardResult &r) {
    j = nlohmann::ordered_json::object();
    // Appending to the underlying ordered object skips the search for an existing key, so each key
    // must be appended only once. `j` has to be an object by now, or get_ref throws.
    auto &m = j.get_ref<nlohmann::ordered_json::object_t &>();
    m.emplace_back("cardId", r.card_id);
    m.emplace_back("created", r.created);
}

void to_json(nlohmann::ordered_json &j, const RateResult &r) {
    j = nlohmann::ordered_json::object();
    auto &m = j.get_ref<nlohmann::ordered_json::object_t &>();
    m.emplace_back("learningState", r.learning_state);
    m.emplace_back("currentStepIndex", r.current_step_index);
    m.emplace_back("dueAtMs", r.due_at_ms);
}

card::StudyCard resolved_study_card(card::VocabCard &&card) {
    auto study = std::move(card).to_study_card();
    study.media_path = resolved_media_path(study.media_path);
    return study;
}

std::vector<card::CardListItem> resolved_list(std::vector<card::CardListItem> items) {
    for (auto &item : items)
        item.media_path = resolved_media_path(item.media_path);
    return items;
}

std::pair<std::int64_t, std::int64_t> vocab_count_all(const db::Database &db) {
    try {
        return db::vocab_count_due_and_all(db);
    } catch (const std::exception &) {
    }
    // The halves apart, so one that can still be read is answered.
    std::int64_t due = 0, total = 0;
    try {
        due = db::vocab_count_due(db);
    } catch (const std::exception &) {
    }
    try {
        total = db::vocab_count_all_cards(db);
    } catch (const std::exception &) {
    }
    // A half whose query failed keeps its 0: if only the due count fails and there are 40 cards,
    // the answer is {0, 40}, which looks the same as no cards due.
    return {due, total};
}

std::vector<card::StudyCard> vocab_get_all_due_cards(const db::Database &db,
                                                     const std::optional<std::string> &deck_id,
                                                     bool default_only) {
    auto cards = db::vocab_get_all_due_cards(db, deck_id, default_only);
    std::vector<card::StudyCard> out;
    out.reserve(cards.size());
    for (auto &c : cards)
        out.push_back(resolved_study_card(std::move(c)));
    return out;
}

} // namespace lumora::vocabulary
