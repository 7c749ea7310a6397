#pragma once
// The layout of the database file at the current schema version: every CREATE statement the
// migration script runs, named by what it creates, so that rebuilds reuse the same text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::db::schema {

inline constexpr std::int32_t kSchemaVersion = 50;

// One table's columns as "name declaration", in the order a new file gets them.
struct Column {
    std::string_view name;
    std::string_view decl;
};

// CREATE TABLE IF NOT EXISTS for `table` with `columns` and the table constraints.
std::string create_table(std::string_view table, const std::vector<Column> &columns,
                         const std::vector<std::string_view> &constraints = {});

// Columns of the tables that the migration rebuilds or extends column by column.
const std::vector<Column> &videos_columns();
const std::vector<Column> &subtitles_columns();
const std::vector<Column> &words_columns();
const std::vector<Column> &speakers_columns();
const std::vector<Column> &vocab_cards_columns();
const std::vector<Column> &sentence_cards_columns();
const std::vector<Column> &pronunciation_attempts_columns();
const std::vector<Column> &dictation_attempts_columns();
const std::vector<Column> &instant_shadow_attempts_columns();
// The declaration of `name` in `columns`, or empty.
std::string_view declaration_of(const std::vector<Column> &columns, std::string_view name);

// Statements that create a table (or several) with the indexes that belong to it.
std::string videos_notes_words_subtitles(); // step 1
std::string speakers_entities();
std::string subtitle_tracks();
std::string vocab_cards();
std::string vocab_decks();
std::string card_types();
std::string review_logs();
std::string folders();
std::string language_tables();
std::string memory_lemma_overrides();
std::string pronunciation_attempts();
std::string dictation_attempts();
std::string instant_shadow_attempts();
std::string conversations_chat();
std::string fts_chat();
std::string fts_knowledge();
std::string sentence_cards_and_logs();
std::string sentence_decks();
std::string labels();
std::string agent_weak_points();
std::string app_settings();
std::string watch_chunks();
std::string reward_events();
std::string video_sections();
std::string scheduler_tables();
std::string vocab_example_queue();

// The three indexes of a practice-attempt table (without the day index).
std::string attempt_indexes(std::string_view table);

} // namespace lumora::db::schema
