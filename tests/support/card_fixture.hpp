#pragma once
// Vocabulary cards for tests: a library item to hang them on and a new card with the fields a test
// usually varies, stored through the record operation the program uses.
#include <cstdint>
#include <optional>
#include <string>

#include "cards/card.hpp"
#include "cards/vocab_rows.hpp"
#include "db/database.hpp"
#include "library/videos.hpp"

namespace lumora::test {

inline std::int64_t add_video(const db::Database &db, const std::string &path,
                              const std::string &title = "Talk") {
    return db::upsert_video(db, path, title).id;
}

// A New card of `word` on cue `subtitle_id`, created at `created_at`.
inline vocabulary::card::VocabCard new_card(std::int64_t media_id, const std::string &word,
                                            std::int64_t subtitle_id = 1,
                                            std::int64_t created_at = 1000) {
    vocabulary::card::VocabCard c;
    c.card_id = vocabulary::card::gen_card_id();
    c.media_id = media_id;
    c.subtitle_id = subtitle_id;
    c.sentence = "I was " + word + " late";
    c.target_word = word;
    c.surface_form = word;
    c.target_start = 6;
    c.target_end = 6 + static_cast<std::int64_t>(word.size());
    c.learning_state = "New";
    c.created_at = created_at;
    return c;
}

// Stores `card` and answers its id.
inline std::string store(const db::Database &db, const vocabulary::card::VocabCard &card) {
    db::vocab_insert_card(db, card);
    return card.card_id;
}

} // namespace lumora::test
