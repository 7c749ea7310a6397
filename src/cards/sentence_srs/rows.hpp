#pragma once
// Sentence card records (tables "sentence_cards" and "sentence_review_logs"): storing, reading,
// listing, counting and selecting due cards, the existence check of a cue, the schedule and field
// updates, deletion and the review log with its lucky roll. Every card query selects the same 29
// columns and maps them with map_sentence_card, so all apply the same defaults. Failures are the
// database layer's errors, passed on unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cards/sentence_srs/card.hpp"
#include "db/database.hpp"

namespace lumora::db {

// The 29 columns of a card, FROM sentence_cards sc with its video and deck joined.
extern const std::string_view kSentenceCardQuery;

// One row of kSentenceCardQuery. Required columns must hold their type; a NULL learning state,
// status or kind reads as "New", "ready", "vuverodiv", and tags that are not a JSON array of texts
// as none.
sentence_srs::SentenceCard map_sentence_card(const Statement &st);

// INSERT OR IGNORE of the 23 columns a card is made with; deck, note, tags and suspension take
// the table's defaults. An id already stored changes nothing.
void sentence_insert_card(const Database &db, const sentence_srs::SentenceCard &card);
// The card with this id, drafts included; no row fails with "Query returned no rows".
sentence_srs::SentenceCard sentence_get_card(const Database &db, std::string_view card_id);
// Every ready card (suspended ones too), newest first.
std::vector<sentence_srs::SentenceCard> sentence_list_cards(const Database &db);
// The cards due now, by their due time, else last review, else 0; `default_only` (the cards
// without a deck) wins over `deck_id`.
std::vector<sentence_srs::SentenceCard>
sentence_get_all_due_cards(const Database &db, const std::optional<std::string> &deck_id,
                           bool default_only);
// (due now, all ready cards).
std::pair<std::int64_t, std::int64_t> sentence_count_all(const Database &db);
// Whether the cue has a card; the old 'drill' rows do not count.
bool sentence_card_exists(const Database &db, std::int64_t subtitle_id);
void sentence_update_card_state(const Database &db, std::string_view card_id,
                                std::optional<float> stability, std::optional<float> difficulty,
                                std::uint32_t interval_days,
                                std::optional<std::int64_t> last_review_ms,
                                std::string_view learning_state, std::uint32_t step,
                                std::int64_t due_at_ms);
// An absent note or deck writes NULL; `tags_json` is stored as given.
void sentence_update_card_fields(const Database &db, std::string_view card_id,
                                 std::string_view text, const std::optional<std::string> &note,
                                 const std::optional<std::string> &deck_id,
                                 std::string_view tags_json);
// Its review log rows stay.
void sentence_delete_card(const Database &db, std::string_view card_id);
// One "BEGIN IMMEDIATE" transaction: the log row, filed under the local day of `created_at`, and
// its lucky roll ("srev", 5 XP). Any failure rolls both back and is thrown.
void sentence_log_review(const Database &db, std::string_view card_id, std::string_view rating,
                         std::string_view learning_state, std::int64_t created_at);

} // namespace lumora::db
