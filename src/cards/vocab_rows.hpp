#pragma once
// Vocabulary card records (table "vocab_cards"): insertion, the whole-card query and its row
// reader, edits, deletion, the two card lists, the due list, the count, the typed card on the
// notebook item, the deck of one card and the stamp of the job that made a card.
//
// Each operation takes one pooled connection for its duration and opens no transaction; SQLite's
// failures pass as their own text, a card asked for by id that does not exist as "Query returned
// no rows".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cards/card.hpp"
#include "cards/extractor.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace lumora::db {

namespace vocab {

inline constexpr const char *kDuplicateWord = "A card for this word already exists.";

// The 33 values of a whole card, in the order of `VocabCard`'s fields, from "vocab_cards vc" with
// "videos v" joined on the left; callers append their WHERE and ORDER BY.
extern const std::string_view kCardQuery;

// One row of kCardQuery. Required columns must hold their type (a NULL or another type fails
// with the column's type error); a NULL learning state reads as "New".
vocabulary::card::VocabCard map_vocab_card_row(const Statement &row);

} // namespace vocab

// INSERT OR IGNORE of the card's 32 stored values (its media title is not stored; deck, tags and
// suspension take their defaults). True when the row was added, false when a card with its id or
// with its (media, word, cue) already existed, which is no failure.
bool vocab_insert_card(const Database &db, const vocabulary::card::VocabCard &card);
vocabulary::card::VocabCard vocab_get_card(const Database &db, std::string_view card_id);
// The card with exactly this media, word (byte for byte) and cue, if any.
std::optional<std::string> vocab_existing_card_id(const Database &db, std::int64_t media_id,
                                                  std::string_view target_word,
                                                  std::int64_t subtitle_id);
// Fails with vocab::kDuplicateWord, writing nothing, when another card of the same media and cue
// has the new word. Sets the word, its form and span, the sentence and the note, and clears the
// cached answer, the generated sentence and its audio; the rest of the card stays.
void vocab_update_card_fields(const Database &db, std::string_view card_id,
                              std::string_view target_word, std::string_view surface_form,
                              std::string_view sentence, std::int64_t target_start,
                              std::int64_t target_end, const std::optional<std::string> &note);
// A missing card is no failure; review logs and media files are left to the caller.
void vocab_delete_card(const Database &db, std::string_view card_id);
// One media item's cards, newest first, with no deck and no tags.
std::vector<vocabulary::card::CardListItem> vocab_list_all_cards(const Database &db,
                                                                 std::int64_t media_id);
// Every card, newest first, with its deck's name and its tags.
std::vector<vocabulary::card::CardListItem> vocab_list_all_cards_global(const Database &db);
// The cards due now in due order. `default_only` (the cards without a deck) wins over `deck_id`.
std::vector<vocabulary::card::VocabCard>
vocab_get_all_due_cards(const Database &db, const std::optional<std::string> &deck_id,
                        bool default_only);
std::int64_t vocab_count_all_cards(const Database &db);
// (due now in every deck, all cards), counted by the database in one pass over the table; the
// due count equals the length of the unfiltered due list. A failing read is thrown.
std::pair<std::int64_t, std::int64_t> vocab_count_due_and_all(const Database &db);
// The cards due now in every deck, counted by the database. A failing read is thrown.
std::int64_t vocab_count_due(const Database &db);
// A card typed by the learner, on the notebook item with cue 0. An existing card of that word
// answers (its id, false) and is left as it is. "classic" as card type means none; the note is
// kept only when it is not blank; a given deck id (any text) is set on the new card.
std::pair<std::string, bool> vocab_add_manual_card(const Database &db,
                                                   const vocabulary::extractor::CardEdit &edit,
                                                   const std::string &sentence,
                                                   const std::optional<std::string> &note,
                                                   const std::optional<std::string> &deck_id,
                                                   const std::optional<std::string> &card_type_id);
// None writes NULL. The deck id is not checked against the decks.
void vocab_card_set_deck(const Database &db, std::string_view card_id,
                         const std::optional<std::string> &deck_id);
// Records the scheduled job that made the card; answers the number of rows changed (0 for an
// unknown card).
int vocab_stamp_origin_job(const Database &db, std::string_view card_id, std::string_view job_id);

} // namespace lumora::db
