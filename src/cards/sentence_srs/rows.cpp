/*
 * Reads and writes sentence cards as rows of sentence_cards. Reading rests on one pair:
 * kSentenceCardQuery fixes the column order and map_sentence_card picks the columns by number,
 * while query and due_query add the WHERE and ORDER BY tail. File paths pass through
 * data_files::stored_form on the way in and data_files::resolved on the way out, so code that
 * reads the path columns by itself must convert them too. Schedule updates and review logs go to
 * shared helpers together with kSentenceReviewTables.
 */
#include "cards/sentence_srs/rows.hpp"

#include <string>

#include "base/data_files.hpp"
#include "cards/due_conditions.hpp"
#include "cards/review_rows.hpp"
#include "db/sqlite.hpp"
#include "db/strict_row.hpp"
#include "progress/rewards.hpp"

namespace lumora::db {

// The position of each column is what map_sentence_card relies on, so a new column belongs at the
// end, with its number added there. The LEFT JOINs keep a card whose video or deck row is absent:
// its title then reads as '' and its deck name as NULL. Tails added by query use the aliases sc, v
// and d.
const std::string_view kSentenceCardQuery =
    "SELECT sc.card_id, sc.video_id, COALESCE(v.title,''), sc.subtitle_id, sc.text, sc.start_ms, "
    "sc.end_ms, sc.source, sc.last_score, sc.stability, sc.difficulty, sc.interval_days, "
    "sc.last_review_ms, sc.learning_state, sc.current_step_index, sc.due_at_ms, sc.created_at, "
    "sc.clip_audio_path, sc.clip_image_path, sc.status, sc.segments_json, "
    "sc.context_audio_path, sc.context_text, sc.deck_id, d.name, sc.note, sc.tags, "
    "sc.suspended_at, sc.card_kind "
    "FROM sentence_cards sc LEFT JOIN videos v ON v.id = sc.video_id "
    "LEFT JOIN vocab_decks d ON d.id = sc.deck_id";

namespace {

using sentence_srs::SentenceCard;

const ReviewTables kSentenceReviewTables{"sentence_cards", "sentence_review_logs",
                                         rewards::kActivitySentenceReview,
                                         rewards::kXpSentenceReview};

// Keeps the order the statement gives and answers an empty list for no rows. A row that fails to
// map throws, so the caller gets no partial list.
std::vector<SentenceCard> read_cards(Statement &st) {
    std::vector<SentenceCard> out;
    while (st.step())
        out.push_back(map_sentence_card(st));
    return out;
}

std::string query(std::string_view tail) {
    return std::string(kSentenceCardQuery) + " " + std::string(tail);
}

// deck_filter is pasted directly after the due condition, so it must bring its own leading " AND".
// A card with no due time but a last review at 500 sorts at 500; one with neither sorts at 0,
// ahead of cards with later times.
std::string due_query(std::string_view deck_filter) {
    return query(std::string("WHERE ") + vocabulary::kSentenceDueCondition +
                 std::string(deck_filter) +
                 " ORDER BY COALESCE(sc.due_at_ms, sc.last_review_ms, 0) ASC");
}

} // namespace

// The numbers follow the select list of kSentenceCardQuery, from 0 for card_id to 28 for
// card_kind; st must already stand on a row of that query.
SentenceCard map_sentence_card(const Statement &st) {
    const strict::Row r(st);
    SentenceCard c;
    c.card_id = r.text(0);
    c.video_id = r.opt_int(1);
    c.media_title = r.text(2);
    c.subtitle_id = r.integer(3);
    c.text = r.text(4);
    c.start_ms = r.integer(5);
    c.end_ms = r.integer(6);
    c.source = r.text(7);
    c.last_score = r.opt_real32(8);
    c.stability = r.opt_real32(9);
    c.difficulty = r.opt_real32(10);
    c.interval_days = r.low32(11);
    c.last_review_ms = r.opt_int(12);
    c.learning_state = r.opt_text(13).value_or("New");
    c.current_step_index = r.low32(14);
    c.due_at_ms = r.opt_int(15);
    c.created_at = r.integer(16);
    // Mined files are kept by their place in the data folder, which may have moved since.
    c.clip_audio_path = data_files::resolved(r.opt_text(17));
    c.clip_image_path = data_files::resolved(r.opt_text(18));
    c.status = r.opt_text(19).value_or(std::string(sentence_srs::kStatusReady));
    c.segments_json = r.opt_text(20);
    c.context_audio_path = data_files::resolved(r.opt_text(21));
    c.context_text = r.opt_text(22);
    c.deck_id = r.opt_text(23);
    c.deck_name = r.opt_text(24);
    c.note = r.opt_text(25);
    // Tags of any other storage class are as unreadable as text that is no array: none.
    c.tags = strict::parse_tags(st.get_optional_text(26));
    c.suspended_at = r.opt_int(27);
    c.card_kind = r.opt_text(28).value_or(std::string(sentence_srs::kKindVuverodiv));
    return c;
}

// The arguments follow the order of the column list, ?1 to ?23. The media title and deck name of
// the card are not written, as reading takes them from the joined tables. Nothing is returned, so
// a caller cannot tell an ignored insert from a stored one.
void sentence_insert_card(const Database &db, const SentenceCard &c) {
    db.locked_conn()->execute(
        "INSERT OR IGNORE INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, "
        "end_ms, source, last_score, stability, difficulty, interval_days, last_review_ms, "
        "learning_state, current_step_index, due_at_ms, created_at, clip_audio_path, "
        "clip_image_path, status, segments_json, context_audio_path, context_text, card_kind) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
        "?19, ?20, ?21, ?22, ?23)",
        c.card_id, c.video_id, c.subtitle_id, c.text, c.start_ms, c.end_ms, c.source, c.last_score,
        c.stability, c.difficulty, c.interval_days, c.last_review_ms, c.learning_state,
        c.current_step_index, c.due_at_ms, c.created_at, data_files::stored_form(c.clip_audio_path),
        data_files::stored_form(c.clip_image_path), c.status, c.segments_json,
        data_files::stored_form(c.context_audio_path), c.context_text, c.card_kind);
}

// The SQL text is built at the first call and reused. st is declared after conn and so is
// destroyed before it, which ends the statement while the connection is still held.
SentenceCard sentence_get_card(const Database &db, std::string_view card_id) {
    static const std::string sql = query("WHERE sc.card_id = ?1");
    auto conn = db.locked_conn();
    auto st = conn->prepare(sql);
    st.bind(1, card_id);
    if (!st.step())
        throw no_rows_error();
    return map_sentence_card(st);
}

std::vector<SentenceCard> sentence_list_cards(const Database &db) {
    // The status test is what leaves pending drafts out of the list.
    static const std::string sql = query("WHERE sc.status = 'ready' ORDER BY sc.created_at DESC");
    auto conn = db.locked_conn();
    auto st = conn->prepare(sql);
    return read_cards(st);
}

std::vector<SentenceCard> sentence_get_all_due_cards(const Database &db,
                                                     const std::optional<std::string> &deck_id,
                                                     bool default_only) {
    static const std::string all = due_query("");
    static const std::string default_deck = due_query(" AND sc.deck_id IS NULL");
    static const std::string one_deck = due_query(" AND sc.deck_id = ?2");

    const std::int64_t now = chrono_now_ms();
    auto conn = db.locked_conn();
    // default_only is tested first: with default_only set and deck_id "d1", the text for cards
    // without a deck is run and "d1" is ignored.
    auto st = conn->prepare(default_only ? default_deck : deck_id ? one_deck : all);
    st.bind(1, now);
    // This test mirrors the choice above, because ?2 exists in one_deck alone and SQLite refuses
    // to bind a parameter the statement does not have.
    if (!default_only && deck_id)
        st.bind(2, *deck_id);
    return read_cards(st);
}

std::pair<std::int64_t, std::int64_t> sentence_count_all(const Database &db) {
    // Both counts in one pass over the table: the due condition holds only for ready cards.
    static const std::string sql =
        std::string("SELECT COALESCE(SUM(CASE WHEN ") + vocabulary::kSentenceDueCondition +
        " THEN 1 ELSE 0 END), 0), COUNT(*) FROM sentence_cards sc WHERE sc.status = 'ready'";
    return vocabulary::due_and_all_counts(db, sql);
}

// The status is not tested, so a draft still pending counts as a card of the cue as well.
bool sentence_card_exists(const Database &db, std::int64_t subtitle_id) {
    return db.locked_conn()->query_int(
               "SELECT COUNT(*) FROM sentence_cards WHERE subtitle_id = ?1 AND source != 'drill'",
               subtitle_id) > 0;
}

void sentence_update_card_state(const Database &db, std::string_view card_id,
                                std::optional<float> stability, std::optional<float> difficulty,
                                std::uint32_t interval_days,
                                std::optional<std::int64_t> last_review_ms,
                                std::string_view learning_state, std::uint32_t step,
                                std::int64_t due_at_ms) {
    update_card_state_in(db, kSentenceReviewTables, card_id, stability, difficulty, interval_days,
                         last_review_ms, learning_state, step, due_at_ms);
}

// All four columns are overwritten, so the caller must pass the present value of a field that is
// to stay. An id that matches no row changes nothing and raises no error here.
void sentence_update_card_fields(const Database &db, std::string_view card_id,
                                 std::string_view text, const std::optional<std::string> &note,
                                 const std::optional<std::string> &deck_id,
                                 std::string_view tags_json) {
    db.locked_conn()->execute("UPDATE sentence_cards SET text = ?1, note = ?2, deck_id = ?3, "
                              "tags = ?4 WHERE card_id = ?5",
                              text, note, deck_id, tags_json, card_id);
}

// Removes the row alone; the clip and image files it names are not touched here.
void sentence_delete_card(const Database &db, std::string_view card_id) {
    db.locked_conn()->execute("DELETE FROM sentence_cards WHERE card_id = ?1", card_id);
}

void sentence_log_review(const Database &db, std::string_view card_id, std::string_view rating,
                         std::string_view learning_state, std::int64_t created_at) {
    log_review_in(db, kSentenceReviewTables, card_id, rating, learning_state, created_at);
}

} // namespace lumora::db
