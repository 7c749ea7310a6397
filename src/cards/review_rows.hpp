#pragma once
// The two writes of a vocabulary review: the card's new schedule, and the log of the rating with
// its lucky-bonus roll. The rating command writes the schedule first; a log that fails after it
// leaves the card advanced without a log row or a reward chance.
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/database.hpp"

namespace lumora::db {

// Where the review of one card kind is written: its card table, its log table and the lucky roll
// of its reviews. Fixed names only, never outside text.
struct ReviewTables {
    const char *cards;
    const char *logs;
    std::string_view activity;
    std::int64_t xp;
};
extern const ReviewTables kVocabReviewTables;

// The UPDATE of the seven scheduling columns and the log with its roll, for either card kind.
void update_card_state_in(const Database &db, const ReviewTables &tables, std::string_view card_id,
                          std::optional<float> stability, std::optional<float> difficulty,
                          std::uint32_t interval_days, std::optional<std::int64_t> last_review_ms,
                          std::string_view learning_state, std::uint32_t step,
                          std::int64_t due_at_ms);
void log_review_in(const Database &db, const ReviewTables &tables, std::string_view card_id,
                   std::string_view rating, std::string_view learning_state,
                   std::int64_t created_at);

// One UPDATE of the seven scheduling columns (absent values as NULL; the floats widened). An
// unknown card changes nothing and is no failure.
void vocab_update_card_state(const Database &db, std::string_view card_id,
                             std::optional<float> stability, std::optional<float> difficulty,
                             std::uint32_t interval_days,
                             std::optional<std::int64_t> last_review_ms,
                             std::string_view learning_state, std::uint32_t step,
                             std::int64_t due_at_ms);

// One "BEGIN IMMEDIATE" transaction: the review_logs row, filed under the local day of
// `created_at`, and the lucky roll for it ("rev", 5 XP). Any failure rolls both back and is
// thrown, so a log row never exists without its roll.
void vocab_log_review(const Database &db, std::string_view card_id, std::string_view rating,
                      std::string_view learning_state, std::int64_t created_at);

} // namespace lumora::db
