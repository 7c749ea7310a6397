/*
 * Files one row per call through the database's locked connection, which each helper takes for
 * itself. The row ids that come back from videos and cues tie rows together: a test adds a video
 * first and passes its id on as the video of a cue or the media of a card. Speakers and cards go
 * by ids the test chooses.
 */
#pragma once
// Library rows written straight into a test database: videos, cues, speakers and vocabulary
// cards with only the columns the searches read.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "db/database.hpp"

namespace lumora::test {

inline std::int64_t add_video(const db::Database &db, const std::string &title,
                              const std::string &study_note = "",
                              const std::string &created_at = "2026-01-01 00:00:00",
                              const std::string &kind = "media") {
    // Shared by the whole process, so repeated titles, and even separate databases, get different
    // paths: /library/1.mp4, then /library/2.mp4.
    static std::atomic<int> serial{0};
    auto conn = db.locked_conn();
    conn->execute("INSERT INTO videos (path, title, study_note, created_at, kind) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                  "/library/" + std::to_string(++serial) + ".mp4", title, study_note, created_at,
                  kind);
    // Read through the same held connection as the insert, so the id is that of the row just
    // written.
    return conn->last_insert_rowid();
}

inline std::int64_t add_cue(const db::Database &db, std::int64_t video, double start,
                            const std::string &text,
                            const std::optional<std::string> &secondary = std::nullopt,
                            const std::string &note = "") {
    auto conn = db.locked_conn();
    // A cue lasts one second: a start of 12.5 gives an end of 13.5.
    conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text, text_secondary, "
                  "note) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  video, start, start + 1.0, text, secondary, note);
    return conn->last_insert_rowid();
}

inline void add_speaker(const db::Database &db, const std::string &id, const std::string &name,
                        bool automatic = false, const std::string &role = "Speaker") {
    auto conn = db.locked_conn();
    conn->execute("INSERT INTO speakers (id, name, role, auto_generated) VALUES (?1, ?2, ?3, ?4)",
                  id, name, role, automatic ? 1 : 0);
}

inline void add_vocab_card(const db::Database &db, const std::string &id, std::int64_t media,
                           const std::string &word, const std::string &sentence,
                           std::int64_t start_ms, std::int64_t created_at,
                           const std::optional<std::string> &source_title = std::nullopt) {
    auto conn = db.locked_conn();
    // ?4 fills both word columns and ?5 both times, so a card at 1500 spans 1500 to 1500. The
    // subtitle id and the target offsets stay 0 whatever the sentence holds.
    conn->execute("INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, "
                  "surface_form, target_start, target_end, start_ms, end_ms, created_at, "
                  "source_title) VALUES (?1, ?2, 0, ?3, ?4, ?4, 0, 0, ?5, ?5, ?6, ?7)",
                  id, media, sentence, word, start_ms, created_at, source_title);
}

} // namespace lumora::test
