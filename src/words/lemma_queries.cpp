/*
 * Runs the word analysis's lookups and copies each result out before returning, so no statement
 * stays open behind a caller. The per-video and per-media lookups take their own connection; the
 * repair lookups use the one passed in, and so see its uncommitted changes. Rows fill the result
 * structs by position, so a SELECT's column order must follow the order of the fields.
 */
#include "words/lemma_queries.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "db/strict_row.hpp"
#include "library/content_lang.hpp"
#include "subtitles/cue_markup.hpp"

namespace lumora::db {

std::vector<lemmas::Occurrence> lemma_occurrences(const Database &db, std::int64_t video_id,
                                                  const std::vector<std::string> &lemmas) {
    if (lemmas.empty())
        return {};
    nlohmann::json list = nlohmann::json::array();
    for (const auto &l : lemmas)
        list.push_back(unicode::to_lower(l));
    // A lemma that is not valid UTF-8 is passed with replacement characters and matches nothing.
    const auto json = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    auto conn = db.locked_conn();
    // IN only tests membership, so a lemma given twice, or as "Run" and "run", does not repeat a
    // token. The inner join drops tokens that have no cue row.
    auto st = conn->prepare(
        "SELECT lower(lt.lemma), s.id, s.text, lt.start_ms, lt.surface, s.start_time, s.end_time\n"
        "             FROM lemma_tokens lt\n"
        "             JOIN subtitles s ON s.id = lt.subtitle_id\n"
        "             WHERE lt.video_id = ?1 AND lower(lt.lemma) IN (SELECT value FROM "
        "json_each(?2))");
    st.bind_all(video_id, json);
    std::vector<lemmas::Occurrence> out;
    // Resolved once, as every row belongs to the same video, and on the connection already held.
    const std::string language = content_lang::resolve_for_video(*conn, video_id);
    while (st.step())
        // Cards and their sentences read the cue's words, not its styling.
        out.push_back({strict::text_at(st, 0), strict::int_at(st, 1),
                       srt::cue_words_text(strict::text_at(st, 2), language), strict::int_at(st, 3),
                       strict::text_at(st, 4), strict::real_at(st, 5), strict::real_at(st, 6)});
    return out;
}

std::vector<std::string> vocab_carded_words(const Database &db, std::int64_t media_id) {
    auto conn = db.locked_conn();
    // DISTINCT works on the lowered text, so cards for "Run" and "run" give one "run".
    auto st =
        conn->prepare("SELECT DISTINCT lower(target_word) FROM vocab_cards WHERE media_id = ?1");
    st.bind_all(media_id);
    std::vector<std::string> out;
    while (st.step())
        out.push_back(strict::text_at(st, 0));
    return out;
}

std::vector<lemmas::CoverageToken> get_coverage_tokens(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    // GLOB is case-sensitive, unlike SQLite's default LIKE, so [A-Z] counts real capitals only.
    // Surfaces "Run", "run" and "Running" under one lemma and part of speech give a count of 3
    // with 2 capitals.
    auto st = conn->prepare(
        "SELECT lower(lemma), COALESCE(pos,''), COUNT(*),\n"
        "                    MAX(is_phrase),\n"
        "                    SUM(CASE WHEN substr(surface,1,1) GLOB '[A-Z]' THEN 1 ELSE 0 END)\n"
        "             FROM lemma_tokens WHERE video_id = ?1\n"
        "             GROUP BY lower(lemma), COALESCE(pos,'')");
    st.bind_all(video_id);
    std::vector<lemmas::CoverageToken> out;
    while (st.step())
        out.push_back({strict::text_at(st, 0), strict::text_at(st, 1), strict::int_at(st, 2),
                       strict::int_at(st, 3) != 0, strict::int_at(st, 4)});
    return out;
}

std::vector<lemmas::SilentEToken> silent_e_tokens(Connection &conn) {
    // The pattern looks at spelling alone: "thing" and "red" pass too, so a row is a candidate and
    // no proof of a wrong lemma.
    auto st =
        conn.prepare("SELECT id, lemma, surface, source FROM lemma_tokens WHERE is_phrase = 0 "
                     "AND (lower(surface) LIKE '%ing' OR lower(surface) LIKE '%ed')");
    std::vector<lemmas::SilentEToken> out;
    while (st.step())
        out.push_back({strict::int_at(st, 0), strict::text_at(st, 1), strict::text_at(st, 2),
                       strict::optional_text_at(st, 3)});
    return out;
}

std::vector<lemmas::SilentECard> silent_e_cards(Connection &conn) {
    // A null surface form makes both tests null, which leaves that card out.
    auto st = conn.prepare(
        "SELECT card_id, media_id, subtitle_id, target_word, surface_form FROM vocab_cards "
        "WHERE lower(surface_form) LIKE '%ing' OR lower(surface_form) LIKE '%ed'");
    std::vector<lemmas::SilentECard> out;
    while (st.step())
        out.push_back({strict::text_at(st, 0), strict::int_at(st, 1), strict::int_at(st, 2),
                       strict::text_at(st, 3), strict::text_at(st, 4)});
    return out;
}

bool silent_e_duplicate_exists(Connection &conn, std::int64_t media_id, std::int64_t subtitle_id,
                               std::string_view new_word, std::string_view card_id) {
    // The card's own id is left out, or a card already holding the word would count as its own
    // duplicate.
    return conn.query_int("SELECT EXISTS(SELECT 1 FROM vocab_cards\n"
                          "                 WHERE media_id = ?1 AND subtitle_id = ?2 AND "
                          "target_word = ?3 AND card_id != ?4)",
                          media_id, subtitle_id, new_word, card_id) != 0;
}

} // namespace lumora::db
