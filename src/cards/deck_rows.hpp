#pragma once
// Decks (table "vocab_decks"), one table for both card kinds: the two deck lists with their card
// counts, creation, renaming and deletion. Membership lives on the cards ("deck_id", NULL for the
// default deck) and is not tied to this table, so a card may name a deck that does not exist;
// such a card counts in no list entry.
#include <cstdint>
#include <string_view>
#include <vector>

#include "cards/deck.hpp"
#include "db/database.hpp"

namespace lumora::db {

// The default deck first (every vocabulary card without a deck in its total, suspended ones
// included), then each deck by position and creation time. Due: as the due list counts.
std::vector<vocabulary::DeckInfo> vocab_deck_list(const Database &db);
// The same decks in the same order, counting sentence cards; only cards whose status is 'ready'
// count at all.
std::vector<sentence_srs::DeckInfo> sentence_deck_list(const Database &db);
// Placed after the last deck (position 1 when none, or when the largest cannot be read).
void vocab_deck_create(const Database &db, std::string_view id, std::string_view name,
                       std::int64_t created_at);
void vocab_deck_rename(const Database &db, std::string_view id, std::string_view name);
// In one transaction: both card kinds of the deck move to the default deck, then the deck row
// goes. Any failure leaves every card in its deck.
void vocab_deck_delete(const Database &db, std::string_view id);

} // namespace lumora::db
