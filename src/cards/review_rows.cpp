/*
 * Writes the results of a review to the tables a ReviewTables names. The two functions ending in
 * _in do the work for any card kind, and the vocab functions call them with the vocabulary tables.
 * The schedule is one UPDATE, while the log needs a transaction because its row and the lucky roll
 * must stand or fall together.
 */
#include "cards/review_rows.hpp"

#include <fmt/format.h>

#include "progress/rewards.hpp"

namespace lumora::db {

// The header's extern declaration gives this constant external linkage; without it a const at
// namespace scope would be private to this source.
const ReviewTables kVocabReviewTables{"vocab_cards", "review_logs", rewards::kActivityReview,
                                      rewards::kXpReview};

void update_card_state_in(const Database &db, const ReviewTables &tables, std::string_view card_id,
                          std::optional<float> stability, std::optional<float> difficulty,
                          std::uint32_t interval_days, std::optional<std::int64_t> last_review_ms,
                          std::string_view learning_state, std::uint32_t step,
                          std::int64_t due_at_ms) {
    // Arguments are bound by position, so their order must follow ?1 to ?8. Stability and
    // difficulty share a type, and swapping them would compile and store the wrong values.
    db.locked_conn()->execute(
        fmt::format("UPDATE {} SET stability = ?1, difficulty = ?2, interval_days = ?3, "
                    "last_review_ms = ?4, learning_state = ?5, current_step_index = ?6, "
                    "due_at_ms = ?7 WHERE card_id = ?8",
                    tables.cards),
        // A float binds as the double it widens to exactly.
        stability, difficulty, interval_days, last_review_ms, learning_state, step, due_at_ms,
        card_id);
}

void log_review_in(const Database &db, const ReviewTables &tables, std::string_view card_id,
                   std::string_view rating, std::string_view learning_state,
                   std::int64_t created_at) {
    auto conn = db.locked_conn();
    // BEGIN IMMEDIATE takes SQLite's write lock at the start, so a competing writer is met here
    // and not halfway through. The connection stays held in conn until the function ends, so
    // insert, id and roll use the same one.
    Transaction tx(*conn, "BEGIN IMMEDIATE");
    conn->execute(fmt::format("INSERT INTO {} (card_id, rating, learning_state, created_at, day) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              tables.logs),
                  card_id, rating, learning_state, created_at, rewards::local_day_of(created_at));
    // Read straight after the insert, because any later insert on this connection would change the
    // answer, and the roll must be tied to this log row.
    const std::int64_t id = conn->last_insert_rowid();
    rewards::roll_lucky_in_tx(*conn, tables.activity, id, tables.xp);
    tx.commit();
}

void vocab_update_card_state(const Database &db, std::string_view card_id,
                             std::optional<float> stability, std::optional<float> difficulty,
                             std::uint32_t interval_days,
                             std::optional<std::int64_t> last_review_ms,
                             std::string_view learning_state, std::uint32_t step,
                             std::int64_t due_at_ms) {
    update_card_state_in(db, kVocabReviewTables, card_id, stability, difficulty, interval_days,
                         last_review_ms, learning_state, step, due_at_ms);
}

void vocab_log_review(const Database &db, std::string_view card_id, std::string_view rating,
                      std::string_view learning_state, std::int64_t created_at) {
    log_review_in(db, kVocabReviewTables, card_id, rating, learning_state, created_at);
}

} // namespace lumora::db
