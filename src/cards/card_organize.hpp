#pragma once
// The organising edits of both card kinds ("vocab_cards" and "sentence_cards"): tags held as a
// JSON array of texts on each card, suspension (a time stamp, NULL while active), moves of many
// cards to a deck, and the card type of vocabulary cards.
//
// The operations come in twins, one per kind, that behave alike. Tags are compared byte for byte.
// The tag operations write card by card, with no transaction, so a failure leaves the cards
// written before it changed; the bulk deck, suspension and type writes are one transaction each,
// all ids or none. Ids that match no card are skipped and not counted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cards/card_type.hpp"
#include "db/database.hpp"

namespace lumora::db {

// "unknown card type: {}"
inline constexpr const char *kUnknownCardTypePrefix = "unknown card type: ";

// Adds (or removes) the tag, trimmed of white space, on each listed card; answers the number of
// cards written. An empty list or a blank tag answers 0 without touching the database. Every card
// is looked up before the first write, so an id given twice is written and counted twice.
std::uint32_t vocab_set_cards_tag(const Database &db, const std::vector<std::string> &card_ids,
                                  std::string_view tag, bool add);
std::uint32_t sentence_set_cards_tag(const Database &db, const std::vector<std::string> &card_ids,
                                     std::string_view tag, bool add);

// (card id, tag text; "" for NULL) of every card of the kind, in no particular order.
std::vector<std::pair<std::string, std::string>> vocab_tags_map_all(const Database &db);
std::vector<std::pair<std::string, std::string>> sentence_tags_map_all(const Database &db);

// Every entry equal to `old_tag` becomes `new_tag`, and the list comes out free of duplicates,
// first occurrence first; cards without `old_tag` are left alone. Both names are used as given
// (the commands trim the new one). Answers the number of cards written.
std::uint32_t vocab_tag_rename(const Database &db, std::string_view old_tag,
                               std::string_view new_tag);
std::uint32_t sentence_tag_rename(const Database &db, std::string_view old_tag,
                                  std::string_view new_tag);
// Removes every entry equal to `tag` (used as given, "" included).
std::uint32_t vocab_tag_delete(const Database &db, std::string_view tag);
std::uint32_t sentence_tag_delete(const Database &db, std::string_view tag);

// None stores NULL; the deck id is not checked against the decks.
void vocab_set_cards_deck(const Database &db, const std::vector<std::string> &card_ids,
                          const std::optional<std::string> &deck_id);
void sentence_set_cards_deck(const Database &db, const std::vector<std::string> &card_ids,
                             const std::optional<std::string> &deck_id);
// Suspending stamps the current time (read once for the call), replacing an earlier stamp;
// reactivating stores NULL.
void vocab_set_cards_suspended(const Database &db, const std::vector<std::string> &card_ids,
                               bool suspended);
void sentence_set_cards_suspended(const Database &db, const std::vector<std::string> &card_ids,
                                  bool suspended);

// One card's deck and whole tag list (JSON text stored as given), one statement.
void vocab_card_set_organization(const Database &db, std::string_view card_id,
                                 const std::optional<std::string> &deck_id,
                                 std::string_view tags_json);

// Every card type by position, then creation time.
std::vector<vocabulary::CardTypeInfo> card_type_list(const Database &db);
// An empty list succeeds at once. A type id that is not listed fails with "unknown card type:
// {}" and changes nothing; "classic" and none store NULL.
void vocab_set_cards_type(const Database &db, const std::vector<std::string> &card_ids,
                          const std::optional<std::string> &card_type_id);

} // namespace lumora::db
