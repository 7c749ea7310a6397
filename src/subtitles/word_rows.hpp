#pragma once
// Word timings (table "words") and lemma tokens (table "lemma_tokens") of a library item.
//
// Each operation takes one pooled connection for its duration; every replacement is one
// transaction, so readers see the previous rows or the new ones, never a mixture.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "subtitles/records.hpp"

namespace lumora::db {

namespace words {

// A word to store: times in seconds, stored as whole milliseconds.
struct NewWord {
    std::string text;
    double start = 0;
    double end = 0;
    float confidence = 0;
    std::optional<std::string> prosody_json;
};

struct LemmaTokenRow {
    std::optional<std::int64_t> subtitle_id;
    std::string lemma;
    std::optional<std::string> pos;
    std::string surface;
    std::int64_t start_ms = 0;
    bool is_phrase = false;
    std::optional<std::string> kind;
    std::optional<std::string> source;
};

// Seconds to milliseconds, rounded to the nearest integer with halves away from zero.
std::int64_t secs_to_ms(double secs);

} // namespace words

// The item's words by start time; times read as whole milliseconds (truncated toward zero).
std::vector<models::Word> get_words(const Database &db, std::int64_t video_id);
// Stores the times as given; an unknown id changes nothing.
void update_word_timing(const Database &db, std::int64_t word_id, std::int64_t start_ms,
                        std::int64_t end_ms);
// An unknown id is "Query returned no rows" and deletes nothing.
void delete_word(const Database &db, std::int64_t word_id);
bool has_prosody_words(const Database &db, std::int64_t video_id);
// Replaces the words that overlap the open span (start_ms, end_ms) with `words`.
void replace_words_in_span(const Database &db, std::int64_t video_id, std::int64_t span_start_ms,
                           std::int64_t span_end_ms, const std::vector<words::NewWord> &words);
// Replaces every word of the item; an empty list clears them.
void replace_words_with_prosody(const Database &db, std::int64_t video_id,
                                const std::vector<words::NewWord> &words);
// The same on the caller's connection, inside the caller's transaction.
void replace_words_with_prosody(Connection &conn, std::int64_t video_id,
                                const std::vector<words::NewWord> &words);

void replace_lemma_tokens(const Database &db, std::int64_t video_id,
                          const std::vector<words::LemmaTokenRow> &rows);
std::int64_t lemma_tokens_count(const Database &db, std::int64_t video_id);
// The pipeline tag of the item's tokens: the source of the first row found; none without rows.
std::optional<std::string> lemma_token_source(const Database &db, std::int64_t video_id);

} // namespace lumora::db
