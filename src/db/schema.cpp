/*
 * Builds the SQLite schema as text: the functions either describe the columns of a table or return
 * a script of CREATE statements, and none of them opens a database or runs anything. Column lists
 * with their own accessor can be read apart from the SQL, while the other tables spell their
 * columns out where the script is built. Both kinds pass through one renderer. Each statement
 * carries IF NOT EXISTS, so running a script again leaves existing tables, indexes and triggers as
 * they are, even if their definition here has changed. The REFERENCES clauses take effect only on
 * connections where SQLite's foreign_keys setting is on.
 */
#include "db/schema.hpp"

namespace lumora::db::schema {

// Joins the pieces into one CREATE TABLE statement ending in a semicolon and newline, so results
// can be appended to each other. Names and declarations go in verbatim, without quoting or
// escaping, so callers must pass valid SQL. At least one column is needed, because SQLite rejects
// an empty list. For app_settings the body becomes "key TEXT PRIMARY KEY" and "value TEXT NOT
// NULL", separated by a comma and newline.
std::string create_table(std::string_view table, const std::vector<Column> &columns,
                         const std::vector<std::string_view> &constraints) {
    std::string sql = "CREATE TABLE IF NOT EXISTS ";
    sql += table;
    sql += " (\n";
    bool first = true;
    // Writes the separator before an entry rather than after it, so the last entry never leaves a
    // trailing comma, which SQLite would reject. The shared flag lets columns and constraints form
    // one continuous list.
    auto add = [&](std::string_view a, std::string_view b) {
        if (!first)
            sql += ",\n";
        first = false;
        sql += "    ";
        sql += a;
        // Constraints arrive with an empty second part and columns may have no declaration; either
        // way no stray space is written after the first part.
        if (!b.empty()) {
            sql += ' ';
            sql += b;
        }
    };
    for (const auto &c : columns)
        add(c.name, c.decl);
    // Table constraints must come after the last column, since the SQL grammar does not allow a
    // column definition to follow one.
    for (auto c : constraints)
        add(c, {});
    sql += "\n);\n";
    return sql;
}

// Scans the list in order and returns the first exact, case-sensitive match as a view rather than
// a copy. An unknown name gives an empty view, which looks the same as a column listed with an
// empty declaration, so callers should check for it before building SQL from the result.
std::string_view declaration_of(const std::vector<Column> &columns, std::string_view name) {
    for (const auto &c : columns)
        if (c.name == name)
            return c.decl;
    return {};
}

// The list is built on the first call, and later calls return the same object, so references to it
// stay valid while the program runs. Its order is the column order of a newly created table. A
// column added here does not reach a videos table that already exists, because CREATE TABLE IF NOT
// EXISTS skips it whole. folder_id and second_track_id point to tables created by other scripts,
// which SQLite accepts because it does not look up parent tables when creating a child. Deleting
// the folder or track sets the column to NULL and keeps the video.
const std::vector<Column> &videos_columns() {
    static const std::vector<Column> c = {
        {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"path", "TEXT UNIQUE NOT NULL"},
        {"title", "TEXT NOT NULL DEFAULT ''"},
        {"created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"},
        {"is_enhanced", "INTEGER NOT NULL DEFAULT 0"},
        {"enhanced_path", "TEXT"},
        {"converted_path", "TEXT"},
        {"activated_path", "TEXT"},
        {"duration_secs", "REAL"},
        {"waveform_data", "BLOB"},
        {"waveform_path", "TEXT"},
        {"audio_duration_ms", "INTEGER"},
        {"study_note", "TEXT NOT NULL DEFAULT ''"},
        {"whisper_model", "TEXT"},
        {"main_track_name", "TEXT"},
        {"main_track_lang", "TEXT"},
        {"main_track_source", "TEXT"},
        {"study_lang", "TEXT"},
        {"norvane_import_title", "TEXT"},
        {"norvane_import_at", "INTEGER"},
        {"norvane_import_cue_count", "INTEGER"},
        {"prosody_norm_bounds", "TEXT"},
        {"file_size_bytes", "INTEGER"},
        {"waveform_view_mode", "TEXT"},
        {"kind", "TEXT NOT NULL DEFAULT 'media'"},
        {"deleted_at", "INTEGER"},
        {"folder_id", "INTEGER REFERENCES folders(id) ON DELETE SET NULL"},
        {"last_opened_at", "INTEGER"},
        {"second_track_id", "INTEGER REFERENCES subtitle_tracks(id) ON DELETE SET NULL"},
        {"subtitle_appearance", "TEXT"},
    };
    return c;
}

// Rows go away with their video, but losing the linked media_entities row only clears entity_id.
// Deleting a speaker therefore removes its entities by cascade and leaves the subtitles in place
// with a NULL entity_id. The speaker column is plain text with no such link, so it keeps its
// value.
const std::vector<Column> &subtitles_columns() {
    static const std::vector<Column> c = {
        {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
        {"start_time", "REAL NOT NULL"},
        {"end_time", "REAL NOT NULL"},
        {"text", "TEXT NOT NULL DEFAULT ''"},
        {"speaker", "TEXT"},
        {"is_edited", "INTEGER NOT NULL DEFAULT 0"},
        {"note", "TEXT NOT NULL DEFAULT ''"},
        {"marker_color", "TEXT NOT NULL DEFAULT 'none'"},
        {"entity_id", "TEXT REFERENCES media_entities(id) ON DELETE SET NULL"},
        {"text_secondary", "TEXT"},
        {"highlights", "TEXT NOT NULL DEFAULT '[]'"},
    };
    return c;
}

// start_time and end_time are INTEGER here but REAL in subtitles, so do not compare or copy values
// between the two tables without checking the scale used on each side. Words link to the video
// only, not to a subtitle row, so replacing subtitles does not remove them.
const std::vector<Column> &words_columns() {
    static const std::vector<Column> c = {
        {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
        {"start_time", "INTEGER NOT NULL"},
        {"end_time", "INTEGER NOT NULL"},
        {"text", "TEXT NOT NULL DEFAULT ''"},
        {"speaker", "TEXT"},
        {"confidence", "REAL NOT NULL DEFAULT 0.0"},
        {"prosody_json", "TEXT"},
    };
    return c;
}

// The id is text, so it has to be supplied by the writer rather than assigned by SQLite.
// media_count is an ordinary stored number: no constraint or trigger here derives it from
// media_entities.
const std::vector<Column> &speakers_columns() {
    static const std::vector<Column> c = {
        {"id", "TEXT PRIMARY KEY"},
        {"name", "TEXT NOT NULL"},
        {"role", "TEXT NOT NULL DEFAULT 'Speaker'"},
        {"hue", "INTEGER NOT NULL DEFAULT 200"},
        {"image", "TEXT"},
        {"description", "TEXT NOT NULL DEFAULT ''"},
        {"tags", "TEXT NOT NULL DEFAULT '[]'"},
        {"media_count", "INTEGER NOT NULL DEFAULT 0"},
        {"created_at", "INTEGER NOT NULL DEFAULT 0"},
        {"updated_at", "INTEGER NOT NULL DEFAULT 0"},
        {"pinned_at", "INTEGER"},
        {"auto_generated", "INTEGER NOT NULL DEFAULT 0"},
    };
    return c;
}

// Only media_id is a foreign key. subtitle_id, deck_id and card_type_id are plain values, so
// deleting what they name leaves the card with the old id, and readers must cope with an id that
// finds nothing. An insert that leaves out the scheduling columns gives a card in state 'New' with
// step 0, interval 0 and NULL stability, difficulty and due_at_ms.
const std::vector<Column> &vocab_cards_columns() {
    static const std::vector<Column> c = {
        {"card_id", "TEXT PRIMARY KEY"},
        {"media_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
        {"subtitle_id", "INTEGER NOT NULL"},
        {"sentence", "TEXT NOT NULL"},
        {"target_word", "TEXT NOT NULL"},
        {"surface_form", "TEXT NOT NULL"},
        {"target_start", "INTEGER NOT NULL"},
        {"target_end", "INTEGER NOT NULL"},
        {"start_ms", "INTEGER NOT NULL"},
        {"end_ms", "INTEGER NOT NULL"},
        {"stability", "REAL"},
        {"difficulty", "REAL"},
        {"interval_days", "INTEGER NOT NULL DEFAULT 0"},
        {"last_review_ms", "INTEGER"},
        {"learning_state", "TEXT NOT NULL DEFAULT 'New'"},
        {"current_step_index", "INTEGER NOT NULL DEFAULT 0"},
        {"due_at_ms", "INTEGER"},
        {"cached_answer", "TEXT"},
        {"user_note", "TEXT"},
        {"created_at", "INTEGER NOT NULL"},
        {"generated_sentence", "TEXT"},
        {"audio_path", "TEXT"},
        {"audio_generated_at", "INTEGER"},
        {"card_type_id", "TEXT"},
        {"suspended_at", "INTEGER"},
        {"deck_id", "TEXT"},
        {"tags", "TEXT NOT NULL DEFAULT '[]'"},
        {"media_file", "TEXT"},
        {"media_kind", "TEXT"},
        {"ipa_us", "TEXT"},
        {"ipa_uk", "TEXT"},
        {"audio_us_file", "TEXT"},
        {"audio_uk_file", "TEXT"},
        {"grammar", "TEXT"},
        {"source_title", "TEXT"},
        {"origin_job_id", "TEXT"},
    };
    return c;
}

// Vocabulary and sentence reviews are logged in tables of one shape.
const std::vector<Column> &review_log_columns() {
    // card_id names no parent table, because the same list serves logs for two different card
    // tables. Deleting a card therefore leaves its log rows behind. A change here alters the
    // definition of both log tables.
    static const std::vector<Column> columns = {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                                                {"card_id", "TEXT NOT NULL"},
                                                {"rating", "TEXT NOT NULL"},
                                                {"learning_state", "TEXT NOT NULL"},
                                                {"created_at", "INTEGER NOT NULL"},
                                                {"day", "TEXT NOT NULL DEFAULT ''"}};
    return columns;
}

// Unlike media_id in vocab_cards, video_id may be NULL, so a card can exist without a video, and
// such a card is never reached by the cascade from videos. subtitle_id is required but is not a
// foreign key, so it can outlive the subtitle it names.
const std::vector<Column> &sentence_cards_columns() {
    static const std::vector<Column> c = {
        {"card_id", "TEXT PRIMARY KEY"},
        {"video_id", "INTEGER REFERENCES videos(id) ON DELETE CASCADE"},
        {"subtitle_id", "INTEGER NOT NULL"},
        {"text", "TEXT NOT NULL"},
        {"start_ms", "INTEGER NOT NULL"},
        {"end_ms", "INTEGER NOT NULL"},
        {"source", "TEXT NOT NULL DEFAULT 'manual'"},
        {"last_score", "REAL"},
        {"stability", "REAL"},
        {"difficulty", "REAL"},
        {"interval_days", "INTEGER NOT NULL DEFAULT 0"},
        {"last_review_ms", "INTEGER"},
        {"learning_state", "TEXT NOT NULL DEFAULT 'New'"},
        {"current_step_index", "INTEGER NOT NULL DEFAULT 0"},
        {"due_at_ms", "INTEGER"},
        {"created_at", "INTEGER NOT NULL"},
        {"clip_audio_path", "TEXT"},
        {"clip_image_path", "TEXT"},
        {"status", "TEXT NOT NULL DEFAULT 'ready'"},
        {"segments_json", "TEXT"},
        {"context_audio_path", "TEXT"},
        {"context_text", "TEXT"},
        {"deck_id", "TEXT"},
        {"note", "TEXT"},
        {"tags", "TEXT NOT NULL DEFAULT '[]'"},
        {"suspended_at", "INTEGER"},
        {"card_kind", "TEXT NOT NULL DEFAULT 'vuverodiv'"},
    };
    return c;
}

// The individual scores may be NULL, while raw_json and reference_text are required, so a row can
// be stored before or without a given score. Readers that average scores should expect NULL. An
// attempt is removed with its video but not with its subtitle, since subtitle_id has no REFERENCES
// clause.
const std::vector<Column> &pronunciation_attempts_columns() {
    static const std::vector<Column> c = {
        {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"subtitle_id", "INTEGER NOT NULL"},
        {"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
        {"created_at", "INTEGER NOT NULL"},
        {"language", "TEXT NOT NULL"},
        {"reference_text", "TEXT NOT NULL"},
        {"audio_path", "TEXT"},
        {"accuracy_score", "REAL"},
        {"fluency_score", "REAL"},
        {"completeness_score", "REAL"},
        {"pron_score", "REAL"},
        {"raw_json", "TEXT NOT NULL"},
        {"composite_score", "REAL"},
        {"fidelity_json", "TEXT"},
        {"day", "TEXT NOT NULL DEFAULT ''"},
    };
    return c;
}

// Here the accuracy score and the word diff are both required, so a row can only be written once
// the comparison has been made. The names subtitle_id, video_id and created_at must stay as they
// are, because attempt_indexes builds its indexes on them.
const std::vector<Column> &dictation_attempts_columns() {
    static const std::vector<Column> c = {
        {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"subtitle_id", "INTEGER NOT NULL"},
        {"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
        {"created_at", "INTEGER NOT NULL"},
        {"reference_text", "TEXT NOT NULL"},
        {"typed_text", "TEXT NOT NULL"},
        {"accuracy_score", "REAL NOT NULL"},
        {"word_diff_json", "TEXT NOT NULL"},
        {"day", "TEXT NOT NULL DEFAULT ''"},
    };
    return c;
}

// Shares subtitle_id, video_id and created_at with the other two attempt tables, which is what
// allows one function to index all three. Renaming one of these columns in a single table would
// make its index statements fail.
const std::vector<Column> &instant_shadow_attempts_columns() {
    static const std::vector<Column> c = {
        {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"subtitle_id", "INTEGER NOT NULL"},
        {"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
        {"created_at", "INTEGER NOT NULL"},
        {"accuracy_score", "REAL NOT NULL"},
        {"transcript", "TEXT NOT NULL"},
        {"day", "TEXT NOT NULL DEFAULT ''"},
    };
    return c;
}

// The result holds several statements, so it must be run with a call that goes on past the first
// one, such as sqlite3_exec; a single sqlite3_prepare_v2 compiles only the first statement.
std::string videos_notes_words_subtitles() {
    std::string s = create_table("videos", videos_columns());
    // video_id has no REFERENCES clause here and video_title is stored in the row, so these rows
    // are not removed or renamed when the video is; code that deletes a video has to clear them
    // itself.
    s += create_table("note_embeddings", {{"id", "TEXT PRIMARY KEY"},
                                          {"source_type", "TEXT NOT NULL"},
                                          {"source_id", "INTEGER NOT NULL"},
                                          {"video_id", "INTEGER NOT NULL"},
                                          {"video_title", "TEXT NOT NULL"},
                                          {"start_time", "REAL NOT NULL DEFAULT 0.0"},
                                          {"text", "TEXT NOT NULL"},
                                          {"embedding", "BLOB NOT NULL"}});
    s += create_table("words", words_columns());
    // An index statement fails if its table does not exist, so it must stay after the words table.
    // The second index keeps the words of one video in start order, so a time range within a video
    // can be read without sorting.
    s += "CREATE INDEX IF NOT EXISTS idx_word_video ON words(video_id);\n"
         "CREATE INDEX IF NOT EXISTS idx_word_time ON words(video_id, start_time);\n";
    s += create_table("subtitles", subtitles_columns());
    s += "CREATE INDEX IF NOT EXISTS idx_sub_time ON subtitles(video_id, start_time);\n";
    return s;
}

// A speaker appears at most once per video. The entity row has its own name, role, hue and other
// details, so these can differ from the speakers row and do not follow later edits to it.
std::string speakers_entities() {
    std::string s = create_table("speakers", speakers_columns());
    s += create_table("media_entities",
                      {{"id", "TEXT PRIMARY KEY"},
                       {"speaker_id", "TEXT NOT NULL REFERENCES speakers(id) ON DELETE CASCADE"},
                       {"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
                       {"name", "TEXT NOT NULL"},
                       {"role", "TEXT NOT NULL DEFAULT 'Speaker'"},
                       {"hue", "INTEGER NOT NULL DEFAULT 200"},
                       {"image", "TEXT"},
                       {"description", "TEXT NOT NULL DEFAULT ''"},
                       {"tags", "TEXT NOT NULL DEFAULT '[]'"}},
                      {"UNIQUE(speaker_id, video_id)"});
    // The UNIQUE constraint already brings an index, but it starts with speaker_id, so it cannot
    // serve a lookup by video alone. This one can.
    s += "CREATE INDEX IF NOT EXISTS idx_entity_video ON media_entities(video_id);\n";
    return s;
}

// Tracks belong to a video and are read in position order through the index. The index is not
// unique, so two tracks of one video may hold the same position and their relative order is then
// undefined. videos.second_track_id points back here, which makes the two tables refer to each
// other.
std::string subtitle_tracks() {
    std::string s =
        create_table("subtitle_tracks",
                     {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                      {"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
                      {"name", "TEXT NOT NULL"},
                      {"source", "TEXT NOT NULL"},
                      {"lang", "TEXT"},
                      {"cues_json", "TEXT NOT NULL"},
                      {"position", "INTEGER NOT NULL"},
                      {"created_at", "INTEGER NOT NULL DEFAULT 0"}});
    s += "CREATE INDEX IF NOT EXISTS idx_track_video ON subtitle_tracks(video_id, position);\n";
    return s;
}

// The unique index allows one card per word, subtitle and video. For media 3 and the word "run",
// cards on subtitles 10 and 11 can coexist, while a second card on subtitle 10 is refused. SQLite
// compares text by exact bytes by default, so "Run" and "run" count as different words. Creating
// this index on an existing table fails if the table already holds duplicates.
std::string vocab_cards() {
    std::string s = create_table("vocab_cards", vocab_cards_columns());
    s += "CREATE INDEX IF NOT EXISTS idx_vocab_media ON vocab_cards(media_id);\n"
         "CREATE UNIQUE INDEX IF NOT EXISTS idx_vocab_unique ON vocab_cards(media_id, "
         "target_word, subtitle_id);\n";
    return s;
}

// No foreign key leads here from vocab_cards.deck_id, so deleting a deck neither removes its cards
// nor clears their deck_id. Neither name nor position is unique.
std::string vocab_decks() {
    return create_table("vocab_decks", {{"id", "TEXT PRIMARY KEY"},
                                        {"name", "TEXT NOT NULL"},
                                        {"position", "INTEGER NOT NULL DEFAULT 0"},
                                        {"created_at", "INTEGER NOT NULL"}});
}

// Only the table is created; no rows are inserted, so the built-in types have to be written by
// other code. The builtin column is a plain flag, and nothing in the schema stops a row marked
// with it from being deleted.
std::string card_types() {
    return create_table("card_types", {{"id", "TEXT PRIMARY KEY"},
                                       {"name", "TEXT NOT NULL"},
                                       {"builtin", "INTEGER NOT NULL DEFAULT 0"},
                                       {"position", "INTEGER NOT NULL DEFAULT 0"},
                                       {"created_at", "INTEGER NOT NULL"}});
}

// Index names share one namespace across the whole SQLite database, so they must differ from those
// on sentence_review_logs even though the columns match. A repeated name would be skipped silently
// because of IF NOT EXISTS.
std::string review_logs() {
    std::string s = create_table("review_logs", review_log_columns());
    s += "CREATE INDEX IF NOT EXISTS idx_review_logs_created ON review_logs(created_at);\n"
         "CREATE INDEX IF NOT EXISTS idx_review_logs_card ON review_logs(card_id);\n";
    return s;
}

// Deleting a folder keeps its videos and sets their folder_id to NULL. Folder names may repeat, so
// code should identify a folder by id.
std::string folders() {
    return create_table("folders", {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                                    {"name", "TEXT NOT NULL"},
                                    {"color", "TEXT"},
                                    {"sort_order", "INTEGER NOT NULL DEFAULT 0"},
                                    {"created_at", "INTEGER NOT NULL DEFAULT 0"}});
}

// The tables form a chain: videos and speakers own language_sources, which in turn owns
// language_metrics_daily. Removing a video therefore removes its sources and then their metrics.
// Foreign keys are written as table constraints here, with the same effect as the inline
// REFERENCES used elsewhere.
std::string language_tables() {
    std::string s =
        create_table("language_tracked_speakers",
                     {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                      {"speaker_id", "TEXT NOT NULL UNIQUE"},
                      {"display_label", "TEXT"},
                      {"is_self", "INTEGER NOT NULL DEFAULT 0"},
                      {"color_hint", "TEXT"},
                      {"is_active", "INTEGER NOT NULL DEFAULT 1"},
                      {"created_at", "INTEGER NOT NULL"},
                      {"updated_at", "INTEGER NOT NULL"}},
                     {"FOREIGN KEY (speaker_id) REFERENCES speakers(id) ON DELETE CASCADE"});
    s += "CREATE INDEX IF NOT EXISTS idx_lts_active ON language_tracked_speakers(is_active);\n";
    // One speaker and one video give at most one source. A new row starts unprocessed and dirty
    // through its defaults, so an insert that leaves out both flags is found by a search on
    // is_dirty. Update an existing row in place: INSERT OR REPLACE deletes the old row first, and
    // the cascade would then take its metrics with it.
    s += create_table("language_sources",
                      {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                       {"speaker_id", "TEXT NOT NULL"},
                       {"video_id", "INTEGER NOT NULL"},
                       {"speech_date", "TEXT NOT NULL"},
                       {"context", "TEXT"},
                       {"mood", "INTEGER"},
                       {"notes", "TEXT"},
                       {"snapshot_token_count", "INTEGER"},
                       {"snapshot_subtitle_count", "INTEGER"},
                       {"is_processed", "INTEGER NOT NULL DEFAULT 0"},
                       {"is_dirty", "INTEGER NOT NULL DEFAULT 1"},
                       {"last_error", "TEXT"},
                       {"added_at", "INTEGER NOT NULL"},
                       {"processed_at", "INTEGER"}},
                      {"UNIQUE (speaker_id, video_id)",
                       "FOREIGN KEY (speaker_id) REFERENCES speakers(id) ON DELETE CASCADE",
                       "FOREIGN KEY (video_id) REFERENCES videos(id) ON DELETE CASCADE"});
    s += "CREATE INDEX IF NOT EXISTS idx_ls_speaker_date ON language_sources(speaker_id, "
         "speech_date);\n"
         "CREATE INDEX IF NOT EXISTS idx_ls_dirty ON language_sources(is_dirty);\n";
    // Despite the table's name, source_id is unique, so there is one row per source and not per
    // day. A speaker with two sources on the same speech_date has two rows, and a daily figure
    // must combine them. speaker_id and speech_date are stored again here so the index below can
    // find rows without joining language_sources.
    s += create_table("language_metrics_daily",
                      {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                       {"source_id", "INTEGER NOT NULL UNIQUE"},
                       {"speaker_id", "TEXT NOT NULL"},
                       {"speech_date", "TEXT NOT NULL"},
                       {"tokens", "INTEGER NOT NULL"},
                       {"types", "INTEGER NOT NULL"},
                       {"ttr", "REAL NOT NULL"},
                       {"mattr", "REAL"},
                       {"mtld", "REAL"},
                       {"vocd_d", "REAL"},
                       {"avg_word_length", "REAL"},
                       {"avg_sentence_length", "REAL"},
                       {"is_reliable", "INTEGER NOT NULL DEFAULT 0"},
                       {"computed_at", "INTEGER NOT NULL"}},
                      {"FOREIGN KEY (source_id) REFERENCES language_sources(id) ON DELETE CASCADE",
                       "FOREIGN KEY (speaker_id) REFERENCES speakers(id) ON DELETE CASCADE"});
    s += "CREATE INDEX IF NOT EXISTS idx_lmd_speaker_date ON language_metrics_daily(speaker_id, "
         "speech_date);\n";
    // Each speaker has one row per period_type and period_key, so recomputing a period has to
    // update or replace its row. There is no link to language_sources: deleting a source leaves
    // these totals unchanged until they are computed again, and only deleting the speaker removes
    // them.
    s += create_table("language_metrics_aggregated",
                      {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                       {"speaker_id", "TEXT NOT NULL"},
                       {"period_type", "TEXT NOT NULL"},
                       {"period_key", "TEXT NOT NULL"},
                       {"period_start", "TEXT NOT NULL"},
                       {"period_end", "TEXT NOT NULL"},
                       {"source_count", "INTEGER NOT NULL"},
                       {"total_tokens", "INTEGER NOT NULL"},
                       {"total_types", "INTEGER NOT NULL"},
                       {"ttr", "REAL NOT NULL"},
                       {"mattr", "REAL"},
                       {"mtld", "REAL"},
                       {"vocd_d", "REAL"},
                       {"avg_word_length", "REAL"},
                       {"avg_sentence_length", "REAL"},
                       {"computed_at", "INTEGER NOT NULL"}},
                      {"UNIQUE (speaker_id, period_type, period_key)",
                       "FOREIGN KEY (speaker_id) REFERENCES speakers(id) ON DELETE CASCADE"});
    s += "CREATE INDEX IF NOT EXISTS idx_lma_speaker_period ON "
         "language_metrics_aggregated(speaker_id, period_type, period_start);\n";
    return s;
}

std::string memory_lemma_overrides() {
    // This table has no foreign key, so its rows stay when the video is deleted, unlike those of
    // lemma_tokens below.
    std::string s = create_table("subtitle_memory", {{"id", "TEXT PRIMARY KEY"},
                                                     {"video_id", "INTEGER NOT NULL"},
                                                     {"video_title", "TEXT NOT NULL"},
                                                     {"start_time", "REAL NOT NULL"},
                                                     {"end_time", "REAL NOT NULL"},
                                                     {"text", "TEXT NOT NULL"}});
    s += "CREATE INDEX IF NOT EXISTS idx_smem_video ON subtitle_memory(video_id);\n";
    // A token is removed with its video, and also with its subtitle when subtitle_id is set. Since
    // subtitle_id may be NULL, a join to subtitles drops tokens that have none.
    s += create_table("lemma_tokens",
                      {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                       {"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
                       {"subtitle_id", "INTEGER REFERENCES subtitles(id) ON DELETE CASCADE"},
                       {"lemma", "TEXT NOT NULL"},
                       {"pos", "TEXT"},
                       {"surface", "TEXT NOT NULL"},
                       {"start_ms", "INTEGER NOT NULL"},
                       {"is_phrase", "INTEGER NOT NULL DEFAULT 0"},
                       {"kind", "TEXT"},
                       {"source", "TEXT"}});
    s += "CREATE INDEX IF NOT EXISTS idx_lemma_tokens_video ON lemma_tokens(video_id);\n"
         "CREATE INDEX IF NOT EXISTS idx_lemma_tokens_lemma ON lemma_tokens(video_id, lemma);\n"
         "CREATE INDEX IF NOT EXISTS idx_lemma_tokens_subtitle ON lemma_tokens(subtitle_id);\n";
    // The key is the pair, so one lemma can have a separate state for each pos. pos must stay NOT
    // NULL: SQLite treats NULLs in such a key as distinct, so NULL values would let the same lemma
    // be stored repeatedly.
    s += create_table("word_overrides",
                      {{"lemma", "TEXT NOT NULL"},
                       {"pos", "TEXT NOT NULL DEFAULT ''"},
                       {"state", "TEXT NOT NULL"},
                       {"marked_at", "INTEGER NOT NULL"}},
                      {"PRIMARY KEY (lemma, pos)"});
    return s;
}

namespace {
// Any name other than the two tested gets the last prefix, which is how instant_shadow_attempts
// receives its own. A further table needs its own branch here: with a shared prefix its index
// names would already exist, and IF NOT EXISTS would skip them without an error.
std::string_view attempt_prefix(std::string_view table) {
    if (table == "pronunciation_attempts")
        return "idx_pa";
    if (table == "dictation_attempts")
        return "idx_da";
    return "idx_isa";
}
} // namespace

// Derives three index statements from the table name. For dictation_attempts they are
// idx_da_subtitle, idx_da_created and idx_da_video. The table must already exist and have the
// columns subtitle_id, created_at and video_id.
std::string attempt_indexes(std::string_view table) {
    std::string p(attempt_prefix(table));
    std::string t(table);
    // The descending created_at puts the newest attempt of a subtitle first, so the latest one can
    // be read directly from the index.
    return "CREATE INDEX IF NOT EXISTS " + p + "_subtitle ON " + t +
           "(subtitle_id, created_at DESC);\n"
           "CREATE INDEX IF NOT EXISTS " +
           p + "_created ON " + t +
           "(created_at);\n"
           "CREATE INDEX IF NOT EXISTS " +
           p + "_video ON " + t + "(video_id);\n";
}

// The table text has to come first in the joined script, because its index statements are run in
// the order written. The name passed to both calls must match exactly, or the indexes would be
// aimed at another table.
std::string pronunciation_attempts() {
    return create_table("pronunciation_attempts", pronunciation_attempts_columns()) +
           attempt_indexes("pronunciation_attempts");
}

std::string dictation_attempts() {
    return create_table("dictation_attempts", dictation_attempts_columns()) +
           attempt_indexes("dictation_attempts");
}

std::string instant_shadow_attempts() {
    return create_table("instant_shadow_attempts", instant_shadow_attempts_columns()) +
           attempt_indexes("instant_shadow_attempts");
}

// Deleting a conversation deletes its messages by cascade, and those deletions also fire the
// delete trigger defined in fts_chat, which keeps the search index in step. The index on conv_id
// and ts returns one conversation's messages in time order.
std::string conversations_chat() {
    std::string s = create_table("conversations", {{"id", "TEXT PRIMARY KEY"},
                                                   {"title", "TEXT NOT NULL"},
                                                   {"created_at", "INTEGER NOT NULL"},
                                                   {"updated_at", "INTEGER NOT NULL"},
                                                   {"pinned", "INTEGER NOT NULL DEFAULT 0"},
                                                   {"summary", "TEXT"}});
    s += create_table("chat_messages",
                      {{"id", "TEXT PRIMARY KEY"},
                       {"conv_id", "TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE"},
                       {"role", "TEXT NOT NULL"},
                       {"content", "TEXT NOT NULL"},
                       {"ts", "INTEGER NOT NULL"},
                       {"extra", "TEXT"},
                       {"marker", "TEXT"}});
    s += "CREATE INDEX IF NOT EXISTS idx_chat_msg_conv ON chat_messages(conv_id, ts);\n";
    return s;
}

// The index rows share their message's rowid, so each trigger finds its rows through the rowid
// instead of scanning every row for a matching msg_id. The rowid of chat_messages is implicit,
// and VACUUM keeps it.
std::string fts_chat() {
    // Run this after chat_messages exists, since SQLite refuses a trigger on a missing table. The
    // triggers act only on later changes, so messages stored before they were created are not
    // indexed. Only content is searchable; the UNINDEXED columns are just stored with it. The
    // trigram tokenizer matches parts of words but cannot match a search term shorter than three
    // characters. An update is handled as a delete followed by an insert, so old text does not
    // linger.
    return "CREATE VIRTUAL TABLE IF NOT EXISTS fts_chat_messages USING fts5(\n"
           "    msg_id UNINDEXED, conv_id UNINDEXED, content, tokenize='trigram'\n"
           ");\n"
           "CREATE TRIGGER IF NOT EXISTS fts_chat_ai AFTER INSERT ON chat_messages BEGIN\n"
           "    INSERT INTO fts_chat_messages (rowid, msg_id, conv_id, content)\n"
           "    VALUES (new.rowid, new.id, new.conv_id, new.content);\n"
           "END;\n"
           "CREATE TRIGGER IF NOT EXISTS fts_chat_ad AFTER DELETE ON chat_messages BEGIN\n"
           "    DELETE FROM fts_chat_messages WHERE rowid = old.rowid;\n"
           "END;\n"
           "CREATE TRIGGER IF NOT EXISTS fts_chat_au AFTER UPDATE ON chat_messages BEGIN\n"
           "    DELETE FROM fts_chat_messages WHERE rowid = old.rowid;\n"
           "    INSERT INTO fts_chat_messages (rowid, msg_id, conv_id, content)\n"
           "    VALUES (new.rowid, new.id, new.conv_id, new.content);\n"
           "END;\n";
}

std::string fts_knowledge() {
    // Unlike the chat index, this one has no triggers, so the code that changes the source data
    // must also update it. The id is stored but neither indexed nor unique: inserting an entry
    // twice gives two hits, and finding a row by id scans the table. Searches cover video_title
    // and text.
    return "CREATE VIRTUAL TABLE IF NOT EXISTS fts_knowledge USING fts5(\n"
           "    id UNINDEXED, source_type UNINDEXED, source_id UNINDEXED, video_id UNINDEXED,\n"
           "    video_title, start_time UNINDEXED, end_time UNINDEXED, text,\n"
           "    tokenize='trigram'\n"
           ");\n";
}

// The log table is built from the same column list as review_logs and differs only in its name and
// index names. The index on due_at_ms supports finding due cards across all videos; cards with a
// NULL due time do not match a "less than now" test.
std::string sentence_cards_and_logs() {
    std::string s = create_table("sentence_cards", sentence_cards_columns());
    s += "CREATE INDEX IF NOT EXISTS idx_sc_video ON sentence_cards(video_id);\n"
         "CREATE INDEX IF NOT EXISTS idx_sc_due ON sentence_cards(due_at_ms);\n";
    s += create_table("sentence_review_logs", review_log_columns());
    s += "CREATE INDEX IF NOT EXISTS idx_srl_created ON sentence_review_logs(created_at);\n"
         "CREATE INDEX IF NOT EXISTS idx_srl_card ON sentence_review_logs(card_id);\n";
    return s;
}

// Has the same columns as vocab_decks but is a separate table, so a deck id is only meaningful
// together with the kind of card it came from. sentence_cards.deck_id is not a foreign key, so
// deleting a deck leaves it unchanged.
std::string sentence_decks() {
    return create_table("sentence_decks", {{"id", "TEXT PRIMARY KEY"},
                                           {"name", "TEXT NOT NULL"},
                                           {"position", "INTEGER NOT NULL DEFAULT 0"},
                                           {"created_at", "INTEGER NOT NULL"}});
}

// Links videos and labels many to many. The primary key on the pair stops a label from being
// attached twice to one video, and deleting either side removes only the link rows, not the other
// side.
std::string labels() {
    std::string s = create_table("labels", {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                                            {"name", "TEXT NOT NULL UNIQUE"},
                                            {"color", "TEXT"},
                                            {"created_at", "INTEGER NOT NULL DEFAULT 0"},
                                            {"sort_order", "INTEGER NOT NULL DEFAULT 0"}});
    s += create_table("video_labels",
                      {{"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
                       {"label_id", "INTEGER NOT NULL REFERENCES labels(id) ON DELETE CASCADE"},
                       {"created_at", "INTEGER NOT NULL DEFAULT 0"}},
                      {"PRIMARY KEY (video_id, label_id)"});
    // The primary key's index starts with video_id, so finding all videos with a given label needs
    // this index on label_id.
    s += "CREATE INDEX IF NOT EXISTS idx_video_labels_label ON video_labels(label_id);\n"
         "CREATE INDEX IF NOT EXISTS idx_video_labels_video ON video_labels(video_id);\n";
    return s;
}

// Neither speaker_id nor video_id is a foreign key, so these rows outlast the speaker and video
// they name. Several rows may exist for the same speaker and category, so totals have to be summed
// from count.
std::string agent_weak_points() {
    std::string s = create_table("agent_weak_points", {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                                                       {"speaker_id", "TEXT NOT NULL"},
                                                       {"video_id", "INTEGER"},
                                                       {"session_ms", "INTEGER NOT NULL"},
                                                       {"category", "TEXT NOT NULL"},
                                                       {"count", "INTEGER NOT NULL"},
                                                       {"created_at", "INTEGER NOT NULL"}});
    s += "CREATE INDEX IF NOT EXISTS idx_awp_speaker ON agent_weak_points(speaker_id);\n";
    return s;
}

// Each key holds one value, so saving a setting again must update or replace its row. The value
// cannot be NULL; an unset setting is a missing row.
std::string app_settings() {
    return create_table("app_settings", {{"key", "TEXT PRIMARY KEY"}, {"value", "TEXT NOT NULL"}});
}

// No foreign key ties a chunk to its video, so recorded time still counts in totals after the
// video is deleted, while a join to videos would drop it. The index is on created_at, so a filter
// on day alone does not use it.
std::string watch_chunks() {
    std::string s = create_table("watch_chunks", {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                                                  {"video_id", "INTEGER NOT NULL"},
                                                  {"active_ms", "INTEGER NOT NULL"},
                                                  {"created_at", "INTEGER NOT NULL"},
                                                  {"day", "TEXT NOT NULL DEFAULT ''"}});
    s += "CREATE INDEX IF NOT EXISTS idx_watch_chunks_created ON watch_chunks(created_at);\n";
    return s;
}

// The unique triple lets an event be recorded once per day, kind and ref, so repeating an insert
// is refused rather than adding xp_delta twice. Rows that leave ref out all share its default, so
// just one such row of a kind fits in a day. ref must stay NOT NULL, because NULLs would count as
// distinct and defeat the check.
std::string reward_events() {
    std::string s = create_table("reward_events",
                                 {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                                  {"ts", "INTEGER NOT NULL"},
                                  {"day", "TEXT NOT NULL"},
                                  {"kind", "TEXT NOT NULL"},
                                  {"ref", "TEXT NOT NULL DEFAULT ''"},
                                  {"xp_delta", "INTEGER NOT NULL DEFAULT 0"},
                                  {"meta", "TEXT NOT NULL DEFAULT '{}'"}},
                                 {"UNIQUE(day, kind, ref)"});
    s += "CREATE INDEX IF NOT EXISTS idx_reward_events_ts ON reward_events(ts);\n";
    return s;
}

// Two sections of one video cannot start at the same start_ms. No end is stored, so a reader has
// to derive it, for instance from the next start in the order this index provides.
std::string video_sections() {
    std::string s = create_table(
        "video_sections", {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                           {"video_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
                           {"start_ms", "INTEGER NOT NULL"},
                           {"title", "TEXT NOT NULL"}});
    s += "CREATE UNIQUE INDEX IF NOT EXISTS idx_video_sections_start ON video_sections(video_id, "
         "start_ms);\n";
    return s;
}

// Jobs own both their runs and their artifacts, so deleting a job clears all three tables. enabled
// and state are separate columns that the schema does not keep consistent with each other.
std::string scheduler_tables() {
    std::string s =
        create_table("scheduled_jobs", {{"id", "TEXT PRIMARY KEY"},
                                        {"name", "TEXT NOT NULL"},
                                        {"kind", "TEXT NOT NULL"},
                                        {"spec", "TEXT NOT NULL"},
                                        {"schedule", "TEXT NOT NULL"},
                                        {"capabilities", "TEXT NOT NULL DEFAULT '[]'"},
                                        {"deliver", "TEXT NOT NULL DEFAULT '[\"local\"]'"},
                                        {"max_tokens", "INTEGER NOT NULL DEFAULT 0"},
                                        {"enabled", "INTEGER NOT NULL DEFAULT 1"},
                                        {"state", "TEXT NOT NULL DEFAULT 'active'"},
                                        {"next_run_at", "INTEGER"},
                                        {"last_run_at", "INTEGER"},
                                        {"created_at", "INTEGER NOT NULL"},
                                        {"updated_at", "INTEGER NOT NULL"}});
    // With enabled fixed, the index is ordered by next_run_at, so the due jobs form one range. A
    // job with a NULL next_run_at fails any time comparison and is not selected as due.
    s += "CREATE INDEX IF NOT EXISTS idx_sched_due ON scheduled_jobs(enabled, next_run_at);\n";
    s += create_table("scheduled_runs",
                      {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                       {"job_id", "TEXT NOT NULL REFERENCES scheduled_jobs(id) ON DELETE CASCADE"},
                       {"started_at", "INTEGER NOT NULL"},
                       {"finished_at", "INTEGER"},
                       {"status", "TEXT NOT NULL"},
                       {"summary", "TEXT"},
                       {"error", "TEXT"},
                       {"tokens", "INTEGER NOT NULL DEFAULT 0"},
                       // The process running it, while "running" (process_identity).
                       {"owner", "TEXT"}});
    s += "CREATE INDEX IF NOT EXISTS idx_sched_runs_job ON scheduled_runs(job_id, started_at "
         "DESC);\n";
    // run_id is required but is not a foreign key, so deleting a single run keeps its artifacts;
    // they go only when the job itself is deleted. A NULL read_at is the initial state of a row
    // inserted without it.
    s += create_table("scheduled_artifacts",
                      {{"id", "TEXT PRIMARY KEY"},
                       {"job_id", "TEXT NOT NULL REFERENCES scheduled_jobs(id) ON DELETE CASCADE"},
                       {"run_id", "INTEGER NOT NULL"},
                       {"kind", "TEXT NOT NULL"},
                       {"title", "TEXT NOT NULL"},
                       {"body_md", "TEXT NOT NULL"},
                       {"created_at", "INTEGER NOT NULL"},
                       {"read_at", "INTEGER"}});
    s += "CREATE INDEX IF NOT EXISTS idx_sched_artifacts_job ON scheduled_artifacts(job_id, "
         "created_at DESC);\n";
    return s;
}

// card_id is the primary key, so a card can be queued at most once and queuing it again conflicts.
// Deleting the card or its video also removes the entry, so no queued entry is left pointing to a
// missing card.
std::string vocab_example_queue() {
    std::string s = create_table(
        "vocab_example_queue",
        {{"card_id", "TEXT PRIMARY KEY REFERENCES vocab_cards(card_id) ON DELETE CASCADE"},
         {"media_id", "INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE"},
         {"enqueued_at", "INTEGER NOT NULL"}});
    // Within one video the index is ordered by enqueued_at, so the oldest waiting entry can be
    // taken first without sorting.
    s += "CREATE INDEX IF NOT EXISTS idx_vocab_example_queue_media ON "
         "vocab_example_queue(media_id, enqueued_at);\n";
    return s;
}

} // namespace lumora::db::schema
