/*
 * Turns a deck and its counts into a JSON object and makes the ids of new decks.
 */
#include "cards/deck.hpp"

#include "base/random_id.hpp"

namespace lumora::vocabulary {

void to_json(nlohmann::ordered_json &j, const DeckInfo &d) {
    j = nlohmann::ordered_json::object();
    // Members are appended to the underlying vector in order, without a search for an equal key,
    // so each key must be added just once.
    auto &m = j.get_ref<nlohmann::ordered_json::object_t &>();
    m.emplace_back("id", d.id ? nlohmann::ordered_json(*d.id) : nlohmann::ordered_json(nullptr));
    m.emplace_back("name", d.name);
    m.emplace_back("total", d.total);
    m.emplace_back("due", d.due);
}

std::string new_deck_id() { return "vd_" + random_id::uuid_v4(); }

} // namespace lumora::vocabulary
