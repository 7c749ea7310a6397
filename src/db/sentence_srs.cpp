/*
 * Looks up one sentence card by its id and fills a record from the row through the strict readers.
 */
#include "db/sentence_srs.hpp"

#include "db/sqlite.hpp"
#include "db/strict_row.hpp"

namespace lumora::db {

sentence_srs::SentenceCard sentence_get_card(const Database &db, std::string_view card_id) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT card_id, video_id, subtitle_id, text, start_ms, end_ms, "
                            "clip_audio_path FROM sentence_cards WHERE card_id = ?1");
    st.bind(1, card_id);
    if (!st.step())
        throw no_rows_error();
    sentence_srs::SentenceCard c;
    // Column numbers follow the order of the SELECT list, so the two must change together.
    c.card_id = strict::text_at(st, 0);
    // A NULL video_id leaves the field as the new card had it.
    if (!st.is_null(1))
        c.video_id = strict::int_at(st, 1);
    c.subtitle_id = strict::int_at(st, 2);
    c.text = strict::text_at(st, 3);
    c.start_ms = strict::int_at(st, 4);
    c.end_ms = strict::int_at(st, 5);
    c.clip_audio_path = strict::optional_text_at(st, 6);
    return c;
}

} // namespace lumora::db
