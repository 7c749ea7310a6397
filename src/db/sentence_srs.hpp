#pragma once
// Sentence card records (table "sentence_cards"): reading one card by id.
#include <string_view>

#include "db/database.hpp"
#include "sentence_srs/card.hpp"

namespace lumora::db {

// The card with this id, drafts included; no row fails with "Query returned no rows". Required
// columns must hold their type (the strict reader's conversion error otherwise).
sentence_srs::SentenceCard sentence_get_card(const Database &db, std::string_view card_id);

} // namespace lumora::db
