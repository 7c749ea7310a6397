#pragma once
// Content the system writes on vocabulary cards (transcriptions per accent, grammar readings, the
// cached LLM answer, the generated example sentence with its audio) and the queue of cards
// waiting for an example sentence ("vocab_example_queue"), which outlives a restart.
//
// Each writer changes only its own columns (storing a generated sentence also clears the cached
// answer) and nothing for an unknown card; the two the learner sets by hand refuse one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace lumora::db {

// The learner's own settings: an unknown card fails with "Query returned no rows" (the command
// would otherwise answer success for nothing stored). The IPA fails with "unknown accent: {}"
// before any access for an accent other than "us" or "uk".
void vocab_set_ipa(const Database &db, std::string_view card_id, std::string_view accent,
                   const std::optional<std::string> &ipa);
void vocab_set_grammar(const Database &db, std::string_view card_id,
                       const std::optional<std::string> &readings_json);
void vocab_set_cached_answer(const Database &db, std::string_view card_id,
                             std::string_view answer_json);
void vocab_set_generated_sentence(const Database &db, std::string_view card_id,
                                  std::string_view sentence,
                                  const std::optional<std::string> &audio_path,
                                  std::int64_t generated_at_ms);
// The guarded writers of content made from a card as it stood earlier (a model call runs in
// between): one statement each, changing the row only while it still holds what the content was
// made for, so an edit or a second writer in the meantime is never overwritten. True when the
// row was changed; a card deleted meanwhile gives false.
//
// The answer is stored while the card keeps `target_word` and `sentence`.
bool vocab_set_cached_answer_if_unchanged(const Database &db, std::string_view card_id,
                                          std::string_view answer_json,
                                          std::string_view target_word, std::string_view sentence);
// The sentence is stored (as vocab_set_generated_sentence does) while the card keeps
// `target_word`, `sentence` and the generated sentence `previous` (none: still none).
bool vocab_set_generated_sentence_if_unchanged(const Database &db, std::string_view card_id,
                                               std::string_view generated,
                                               const std::optional<std::string> &audio_path,
                                               std::int64_t generated_at_ms,
                                               std::string_view target_word,
                                               std::string_view sentence,
                                               const std::optional<std::string> &previous);

// Queues every id in one transaction with the same time, or none of them: an id naming no card
// (or a media id naming no video) fails the whole push. A card already queued keeps its first
// time. Answers how many were newly queued.
std::uint64_t vocab_example_queue_push(const Database &db, std::int64_t media_id,
                                       const std::vector<std::string> &card_ids,
                                       std::int64_t enqueued_at_ms);
// The media's queued cards, earliest first, then by id; reading removes nothing.
std::vector<std::string> vocab_example_queue_take(const Database &db, std::int64_t media_id);
// The media ids with cards queued, the one queued earliest first.
std::vector<std::int64_t> vocab_example_queue_media(const Database &db);
// Removes the card's entry; a card not queued is no failure.
void vocab_example_queue_resolve(const Database &db, std::string_view card_id);
// The media's cards whose generated sentence is NULL (an empty one counts as present), oldest
// first.
std::vector<std::string> vocab_cards_missing_example(const Database &db, std::int64_t media_id);

} // namespace lumora::db
