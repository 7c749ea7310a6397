/*
 * Reads and writes the media columns of vocab_cards with single SQL statements. Values are bound
 * as parameters, but a column name cannot be, so the accent functions format one of two fixed
 * names into the text. The count and the full listing both look at media_file, audio_us_file and
 * audio_uk_file. A further column holding card media would have to join both, or its files would
 * look unused.
 */
#include "cards/media_rows.hpp"

#include <fmt/format.h>

#include "cards/accent.hpp"

namespace lumora::db {
namespace {

// The column is chosen from the parsed accent, never from the text itself.
const char *audio_column(std::string_view accent) {
    return vocabulary::parse_accent(accent) == vocabulary::Accent::Us ? "audio_us_file"
                                                                      : "audio_uk_file";
}

std::optional<std::string> read_one(const Database &db, const std::string &sql,
                                    std::string_view card_id) {
    auto value = db.locked_conn()->query_optional_text(sql, card_id);
    // The outer optional is empty when no row matched and the inner one when the column is NULL;
    // both become none here.
    return value ? *value : std::nullopt;
}

} // namespace

// File and kind change in one statement, so no reader sees a new file with the old kind.
void vocab_set_card_media(const Database &db, std::string_view card_id,
                          const std::optional<std::string> &media_file,
                          const std::optional<std::string> &media_kind) {
    db.locked_conn()->execute(
        "UPDATE vocab_cards SET media_file = ?1, media_kind = ?2 WHERE card_id = ?3", media_file,
        media_kind, card_id);
}

std::optional<std::string> vocab_card_media_file(const Database &db, std::string_view card_id) {
    return read_one(db, "SELECT media_file FROM vocab_cards WHERE card_id = ?1", card_id);
}

std::optional<std::string> vocab_audio_file(const Database &db, std::string_view card_id,
                                            std::string_view accent) {
    // Chosen before the connection is taken, so an accent that does not parse throws without
    // holding the lock or touching the database.
    const char *column = audio_column(accent);
    return read_one(db, fmt::format("SELECT {} FROM vocab_cards WHERE card_id = ?1", column),
                    card_id);
}

// Overwrites the old clip name without returning it; a caller that wants to reclaim that file must
// read the name with vocab_audio_file first.
void vocab_set_audio_file(const Database &db, std::string_view card_id, std::string_view accent,
                          const std::optional<std::string> &file) {
    const char *column = audio_column(accent);
    db.locked_conn()->execute(
        fmt::format("UPDATE vocab_cards SET {} = ?1 WHERE card_id = ?2", column), file, card_id);
}

void vocab_set_audio_path(const Database &db, std::string_view card_id, std::string_view path,
                          std::int64_t generated_at_ms) {
    db.locked_conn()->execute("UPDATE vocab_cards SET audio_path = ?1, audio_generated_at = ?2\n"
                              "             WHERE card_id = ?3",
                              path, generated_at_ms, card_id);
}

std::int64_t vocab_media_file_ref_count(const Database &db, std::string_view name) {
    // The one bound name serves all three comparisons. The OR tests rows, not columns, so a card
    // with the same name in two columns adds 1, which is enough for a caller that only asks
    // whether the count is 0.
    return db.locked_conn()->query_int("SELECT COUNT(*) FROM vocab_cards\n"
                                       "             WHERE media_file = ?1 OR audio_us_file = ?1 "
                                       "OR audio_uk_file = ?1",
                                       name);
}

std::vector<std::string> vocab_all_media_files(const Database &db) {
    auto conn = db.locked_conn();
    // UNION drops repeats across the three columns, and the NOT NULL filters ensure that each row
    // stepped below has text to read.
    auto st = conn->prepare("SELECT DISTINCT f FROM (\n"
                            "                 SELECT media_file    AS f FROM vocab_cards WHERE "
                            "media_file    IS NOT NULL\n"
                            "                 UNION SELECT audio_us_file FROM vocab_cards WHERE "
                            "audio_us_file IS NOT NULL\n"
                            "                 UNION SELECT audio_uk_file FROM vocab_cards WHERE "
                            "audio_uk_file IS NOT NULL\n"
                            "             )");
    std::vector<std::string> out;
    while (st.step())
        out.push_back(st.get_text(0));
    return out;
}

} // namespace lumora::db
