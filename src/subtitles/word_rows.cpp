/*
 * Reads and rewrites a video's rows in the words and lemma_tokens tables. A replacement holds one
 * connection, opens a transaction on it, deletes the old rows, inserts the new ones through a
 * statement prepared once, and commits last. New words arrive in seconds and pass through
 * secs_to_ms on their way to the table, while spans and direct timing edits are already in
 * milliseconds.
 */
#include "subtitles/word_rows.hpp"

#include <cmath>

namespace lumora::db {

namespace {

// Opens no transaction of its own, so the caller must hold one, or a failure partway would leave
// the earlier words stored. The speaker column is not written, so a replaced word does not hand
// its speaker on.
void insert_words(Connection &conn, std::int64_t video_id,
                  const std::vector<words::NewWord> &words) {
    auto st = conn.prepare("INSERT INTO words (video_id, start_time, end_time, text, confidence, "
                           "prosody_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const auto &w : words) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        st.reset();
        st.bind_all(video_id, words::secs_to_ms(w.start), words::secs_to_ms(w.end), w.text,
                    static_cast<double>(w.confidence), w.prosody_json);
        st.run();
    }
}

} // namespace

// 0.0625 s is 62.5 ms and becomes 63; -0.0625 s becomes -63. The input must be finite, since
// llround has no defined result for NaN or infinity.
std::int64_t words::secs_to_ms(double secs) {
    return static_cast<std::int64_t>(std::llround(secs * 1000.0));
}

std::vector<models::Word> get_words(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    // The sort uses the stored value, not the cast one, and words with equal start times come in
    // no fixed order.
    auto st = conn->prepare("SELECT id, video_id, CAST(start_time AS INTEGER), "
                            "CAST(end_time AS INTEGER), text, speaker, confidence, prosody_json "
                            "FROM words WHERE video_id = ?1 ORDER BY start_time");
    st.bind_all(video_id);
    std::vector<models::Word> out;
    while (st.step()) {
        models::Word w;
        w.id = st.get_int(0);
        w.video_id = st.get_int(1);
        w.start_time = st.get_int(2);
        w.end_time = st.get_int(3);
        w.text = st.get_text(4);
        w.speaker = st.get_optional_text(5);
        w.confidence = static_cast<float>(st.get_double(6));
        w.prosody_json = st.get_optional_text(7);
        out.push_back(std::move(w));
    }
    return out;
}

void update_word_timing(const Database &db, std::int64_t word_id, std::int64_t start_ms,
                        std::int64_t end_ms) {
    db.locked_conn()->execute("UPDATE words SET start_time = ?1, end_time = ?2 WHERE id = ?3",
                              start_ms, end_ms, word_id);
}

void delete_word(const Database &db, std::int64_t word_id) {
    auto conn = db.locked_conn();
    // A DELETE that matches nothing succeeds silently in SQL, so this lookup is what reports an
    // unknown id.
    conn->query_int("SELECT id FROM words WHERE id = ?1", word_id); // no row: the no-row error
    conn->execute("DELETE FROM words WHERE id = ?1", word_id);
}

bool has_prosody_words(const Database &db, std::int64_t video_id) {
    return db.locked_conn()->query_int("SELECT EXISTS(SELECT 1 FROM words WHERE video_id = ?1 "
                                       "AND prosody_json IS NOT NULL)",
                                       video_id) != 0;
}

void replace_words_in_span(const Database &db, std::int64_t video_id, std::int64_t span_start_ms,
                           std::int64_t span_end_ms, const std::vector<words::NewWord> &words) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    // For the span 1000 to 2000, a word at 900-1001 is deleted whole, while words at 500-1000 and
    // 2000-2300 only touch the edge and stay. This must run before the insert, or it would remove
    // the new words too.
    conn->execute("DELETE FROM words WHERE video_id = ?1 AND end_time > ?2 AND start_time < ?3",
                  video_id, span_start_ms, span_end_ms);
    insert_words(*conn, video_id, words);
    tx.commit();
}

void replace_words_with_prosody(const Database &db, std::int64_t video_id,
                                const std::vector<words::NewWord> &words) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    // Passing a Connection selects the overload that neither locks nor commits, so the commit
    // stays here.
    replace_words_with_prosody(*conn, video_id, words);
    tx.commit();
}

void replace_words_with_prosody(Connection &conn, std::int64_t video_id,
                                const std::vector<words::NewWord> &words) {
    conn.execute("DELETE FROM words WHERE video_id = ?1", video_id);
    insert_words(conn, video_id, words);
}

// An empty list still runs the delete and commits, which clears the video's tokens.
void replace_lemma_tokens(const Database &db, std::int64_t video_id,
                          const std::vector<words::LemmaTokenRow> &rows) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    conn->execute("DELETE FROM lemma_tokens WHERE video_id = ?1", video_id);
    auto st = conn->prepare("INSERT INTO lemma_tokens (video_id, subtitle_id, lemma, pos, surface, "
                            "start_ms, is_phrase, kind, source) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const auto &r : rows) {
        st.reset();
        st.bind_all(video_id, r.subtitle_id, r.lemma, r.pos, r.surface, r.start_ms,
                    std::int64_t{r.is_phrase ? 1 : 0}, r.kind, r.source);
        st.run();
    }
    tx.commit();
}

std::int64_t lemma_tokens_count(const Database &db, std::int64_t video_id) {
    return db.locked_conn()->query_int("SELECT COUNT(*) FROM lemma_tokens WHERE video_id = ?1",
                                       video_id);
}

// Without an ORDER BY, any row may be picked, so the answer speaks for the whole video only while
// its tokens share one source.
std::optional<std::string> lemma_token_source(const Database &db, std::int64_t video_id) {
    auto v = db.locked_conn()->query_optional_text(
        "SELECT source FROM lemma_tokens WHERE video_id = ?1 LIMIT 1", video_id);
    if (!v)
        return std::nullopt;
    return *v;
}

} // namespace lumora::db
