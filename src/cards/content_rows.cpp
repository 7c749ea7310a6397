/*
 * Runs the SQL behind vocabulary card content and the queue of cards waiting for an example
 * sentence. The plain writers update a row by card id alone, while the two guarded ones also put
 * the values their content was made from into the WHERE clause and report whether a row still
 * matched. A queue entry is added by the push, seen through the media list and the per-media read,
 * and stays until the resolve call deletes it. Reading therefore claims nothing, and a caller that
 * stops halfway finds the same entries again.
 */
#include "cards/content_rows.hpp"

#include "cards/accent.hpp"

namespace lumora::db {
namespace {

// The card ids a query over one media item answers, in its order.
std::vector<std::string> card_ids(const Database &db, const char *sql, std::int64_t media_id) {
    // The handle is declared before the statement, so the statement is destroyed first and the
    // connection is held until the last row is read. The SQL must take the media id as ?1 and give
    // the card id as column 0.
    auto conn = db.locked_conn();
    auto st = conn->prepare(sql);
    st.bind(1, media_id);
    std::vector<std::string> out;
    while (st.step())
        out.push_back(st.get_text(0));
    return out;
}

} // namespace

// An accent other than the two known ones is refused while the SQL is being chosen, so the second
// branch stands for "uk" alone. No transcription stores NULL, which clears the column.
void vocab_set_ipa(const Database &db, std::string_view card_id, std::string_view accent,
                   const std::optional<std::string> &ipa) {
    // The column is chosen from the parsed accent, never from the text itself.
    const char *sql = vocabulary::parse_accent(accent) == vocabulary::Accent::Us
                          ? "UPDATE vocab_cards SET ipa_us = ?1 WHERE card_id = ?2"
                          : "UPDATE vocab_cards SET ipa_uk = ?1 WHERE card_id = ?2";
    // SQLite counts the rows matched, not the values that differ, so storing the same
    // transcription again still gives 1. Only an unknown card gives 0.
    if (db.locked_conn()->execute(sql, ipa, card_id) == 0)
        throw no_rows_error();
}

void vocab_set_grammar(const Database &db, std::string_view card_id,
                       const std::optional<std::string> &readings_json) {
    // As with the transcription, the count of matched rows is the only sign that the card exists.
    if (db.locked_conn()->execute("UPDATE vocab_cards SET grammar = ?1 WHERE card_id = ?2",
                                  readings_json, card_id) == 0)
        throw no_rows_error();
}

// The row count is dropped here, so a card deleted in the meantime passes without an error.
void vocab_set_cached_answer(const Database &db, std::string_view card_id,
                             std::string_view answer_json) {
    db.locked_conn()->execute("UPDATE vocab_cards SET cached_answer = ?1 WHERE card_id = ?2",
                              answer_json, card_id);
}

void vocab_set_generated_sentence(const Database &db, std::string_view card_id,
                                  std::string_view sentence,
                                  const std::optional<std::string> &audio_path,
                                  std::int64_t generated_at_ms) {
    // Clearing the answer in the same UPDATE means the new sentence is never stored beside the old
    // answer. Without an audio path the old path is cleared too, yet audio_generated_at still
    // takes the given time.
    db.locked_conn()->execute(
        "UPDATE vocab_cards\n"
        "             SET generated_sentence = ?1, audio_path = ?2, audio_generated_at = ?3,\n"
        "                 cached_answer = NULL\n"
        "             WHERE card_id = ?4",
        sentence, audio_path, generated_at_ms, card_id);
}

bool vocab_set_cached_answer_if_unchanged(const Database &db, std::string_view card_id,
                                          std::string_view answer_json,
                                          std::string_view target_word, std::string_view sentence) {
    // Check and write are one statement, so no edit can slip in between. If the card's word was
    // "run" when the answer was asked for and is "ran" now, no row matches, the result is false
    // and the row keeps what it had.
    return db.locked_conn()->execute("UPDATE vocab_cards SET cached_answer = ?1\n"
                                     "             WHERE card_id = ?2 AND target_word = ?3 AND "
                                     "sentence = ?4",
                                     answer_json, card_id, target_word, sentence) > 0;
}

// The previous sentence works like a version number. If two writers both start from a card with
// none, the first stores its sentence, and the second, still expecting NULL, matches no row and
// gets false.
bool vocab_set_generated_sentence_if_unchanged(const Database &db, std::string_view card_id,
                                               std::string_view generated,
                                               const std::optional<std::string> &audio_path,
                                               std::int64_t generated_at_ms,
                                               std::string_view target_word,
                                               std::string_view sentence,
                                               const std::optional<std::string> &previous) {
    // IS compares NULL with NULL as equal, which "still none" needs.
    return db.locked_conn()->execute(
               "UPDATE vocab_cards\n"
               "             SET generated_sentence = ?1, audio_path = ?2, audio_generated_at = "
               "?3,\n"
               "                 cached_answer = NULL\n"
               "             WHERE card_id = ?4 AND target_word = ?5 AND sentence = ?6\n"
               "               AND generated_sentence IS ?7",
               generated, audio_path, generated_at_ms, card_id, target_word, sentence,
               previous) > 0;
}

std::uint64_t vocab_example_queue_push(const Database &db, std::int64_t media_id,
                                       const std::vector<std::string> &card_ids,
                                       std::int64_t enqueued_at_ms) {
    auto conn = db.locked_conn();
    // A deferred transaction takes the write lock at the first INSERT, so an empty id list commits
    // without ever asking for it. An exception before the commit leaves none of the ids queued.
    Transaction tx(*conn, "BEGIN DEFERRED");
    // OR IGNORE skips a row that breaks a uniqueness rule, which is how an already queued card
    // keeps its first time. It does not cover foreign keys, so an unknown card or video still
    // raises an error.
    auto st = conn->prepare("INSERT OR IGNORE INTO vocab_example_queue (card_id, media_id, "
                            "enqueued_at)\n                 VALUES (?1, ?2, ?3)");
    std::uint64_t added = 0;
    for (const auto &id : card_ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        st.reset();
        st.bind_all(id, media_id, enqueued_at_ms);
        st.run();
        // An inserted row adds 1 and an ignored one 0. Pushing a, b and a again while b is already
        // queued gives 1 + 0 + 0 = 1.
        added += static_cast<std::uint64_t>(conn->changes());
    }
    // Lets go of the insert before the commit, because SQLite will not commit while a write
    // statement is pending.
    st = Statement();
    tx.commit();
    return added;
}

// Cards of one push share their time, so among them the card id decides the order, not their order
// in the pushed list.
std::vector<std::string> vocab_example_queue_take(const Database &db, std::int64_t media_id) {
    return card_ids(db,
                    "SELECT card_id FROM vocab_example_queue\n"
                    "             WHERE media_id = ?1\n"
                    "             ORDER BY enqueued_at ASC, card_id ASC",
                    media_id);
}

std::vector<std::int64_t> vocab_example_queue_media(const Database &db) {
    auto conn = db.locked_conn();
    // The earliest entry of each media item ranks it: with media 7 queued at 100 and 900 and media
    // 3 at 500, the answer is 7, 3. The media id settles equal times.
    auto st = conn->prepare("SELECT media_id FROM vocab_example_queue\n"
                            "             GROUP BY media_id ORDER BY MIN(enqueued_at), media_id");
    std::vector<std::int64_t> out;
    while (st.step())
        out.push_back(st.get_int(0));
    return out;
}

void vocab_example_queue_resolve(const Database &db, std::string_view card_id) {
    db.locked_conn()->execute("DELETE FROM vocab_example_queue WHERE card_id = ?1", card_id);
}

// This looks at the cards and not at the queue, so it can name cards that are already queued;
// pushing those again adds nothing.
std::vector<std::string> vocab_cards_missing_example(const Database &db, std::int64_t media_id) {
    return card_ids(db,
                    "SELECT card_id FROM vocab_cards\n"
                    "             WHERE media_id = ?1 AND generated_sentence IS NULL\n"
                    "             ORDER BY created_at ASC",
                    media_id);
}

} // namespace lumora::db
