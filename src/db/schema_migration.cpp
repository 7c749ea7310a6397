// The migration script: brings a file of any earlier layout, or an empty one, to the current
// layout. Every step tolerates its own past, so the script can run again on a half-migrated file.
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/word_span.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "db/schema_migration.hpp"

namespace lumora::db {

namespace sm = schema_migration;

namespace schema_migration {

std::int64_t table_row_count(Connection &conn, std::string_view table) {
    try {
        // Identifiers cannot be bound; only the script's own table names reach this.
        return conn.query_int(fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
    } catch (const std::exception &) {
        return 0;
    }
}

bool attempts_has_subtitle_fk(Connection &conn, std::string_view table) {
    try {
        return conn.query_int("SELECT COUNT(*) FROM pragma_foreign_key_list(?1) "
                              "WHERE \"table\" = 'subtitles'",
                              table) > 0;
    } catch (const std::exception &) {
        return false;
    }
}

namespace {

struct TableShape {
    std::string_view table;
    std::vector<std::string_view> columns;
};

std::vector<std::string_view> names_of(const std::vector<schema::Column> &cols) {
    std::vector<std::string_view> out;
    for (const auto &c : cols)
        out.push_back(c.name);
    return out;
}

// The tables the first step creates, with the columns every file of this program has held since
// then: what later steps add (ALTER TABLE ... ADD COLUMN) is left out.
const std::vector<TableShape> &first_shape() {
    static const std::vector<TableShape> s = {
        {"videos", {"id", "path", "title", "created_at"}},
        {"subtitles", {"id", "video_id", "start_time", "end_time", "text", "note", "marker_color"}},
        {"words", {"id", "video_id", "start_time", "end_time", "text", "speaker"}},
    };
    return s;
}

// At the current version: the library's core tables with every column the script gives them.
const std::vector<TableShape> &current_shape() {
    static const std::vector<TableShape> s = {
        {"videos", names_of(schema::videos_columns())},
        {"subtitles", names_of(schema::subtitles_columns())},
        {"words", names_of(schema::words_columns())},
        {"speakers", names_of(schema::speakers_columns())},
        {"vocab_cards", names_of(schema::vocab_cards_columns())},
        {"sentence_cards", names_of(schema::sentence_cards_columns())},
        {"app_settings", {"key", "value"}},
    };
    return s;
}

} // namespace

std::optional<std::string> shape_mismatch(Connection &conn, std::int32_t version) {
    if (version < 1 || version > schema::kSchemaVersion)
        return fmt::format("schema version {} is not one this program wrote", version);
    const auto &shape = version == schema::kSchemaVersion ? current_shape() : first_shape();
    for (const auto &t : shape) {
        std::set<std::string> have;
        auto st = conn.prepare("SELECT name FROM pragma_table_info(?1)");
        st.bind(1, t.table);
        while (st.step())
            have.insert(st.get_text(0));
        if (have.empty())
            return fmt::format("it has no table {}", t.table);
        for (auto col : t.columns)
            if (!have.count(std::string(col)))
                return fmt::format("its table {} has no column {}", t.table, col);
    }
    return std::nullopt;
}

} // namespace schema_migration

namespace {

void ignore(const std::function<void()> &step) {
    try {
        step();
    } catch (const std::exception &) {
        // An existing column or table, or a repair with nothing to act on.
    }
}

void ignore_sql(Connection &c, const std::string &sql) {
    ignore([&] { c.execute_batch(sql); });
}

void add_columns(Connection &c, std::string_view table, const std::vector<schema::Column> &cols,
                 std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        auto decl = schema::declaration_of(cols, name);
        ignore_sql(c, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, name, decl));
    }
}

bool marker_present(Connection &c, std::string_view key) {
    try {
        auto st = c.prepare("SELECT value FROM app_settings WHERE key = ?1");
        st.bind(1, key);
        return st.step();
    } catch (const std::exception &) {
        return false;
    }
}

void insert_marker(Connection &c, std::string_view key) {
    c.execute("INSERT INTO app_settings (key, value) VALUES (?1, '1')", key);
}

// A one-time repair in one transaction: skipped when its marker exists; any failure rolls back
// and ends the script.
void once_in_transaction(Connection &c, std::string_view marker,
                         const std::function<void()> &repair) {
    if (marker_present(c, marker))
        return;
    Transaction tx(c);
    repair();
    insert_marker(c, marker);
    tx.commit();
}

const std::vector<schema::Column> &attempt_columns(std::string_view table) {
    if (table == "pronunciation_attempts")
        return schema::pronunciation_attempts_columns();
    if (table == "dictation_attempts")
        return schema::dictation_attempts_columns();
    return schema::instant_shadow_attempts_columns();
}

// Drops the attempt table's reference to the cues: its rows then outlive a deleted cue.
void rebuild_attempts_table(Connection &c, std::string_view table) {
    const std::string t(table);
    const std::string t_new = t + "_new";
    std::vector<schema::Column> cols;
    std::string names;
    for (const auto &col : attempt_columns(table)) {
        if (col.name == "day")
            continue;
        cols.push_back(col);
        if (!names.empty())
            names += ", ";
        names += col.name;
    }
    Transaction tx(c);
    if (sm::table_row_count(c, t_new) > sm::table_row_count(c, t)) {
        // An earlier rebuild got as far as filling the new table: finish it.
        c.execute_batch(fmt::format("DROP TABLE {0}; ALTER TABLE {1} RENAME TO {0};", t, t_new));
    } else {
        c.execute_batch(fmt::format("DROP TABLE IF EXISTS {};", t_new));
        c.execute_batch(schema::create_table(t_new, cols));
        c.execute_batch(fmt::format("INSERT INTO {0} ({2}) SELECT {2} FROM {1};", t_new, t, names));
        c.execute_batch(fmt::format("DROP TABLE {0}; ALTER TABLE {1} RENAME TO {0};", t, t_new));
    }
    c.execute_batch(schema::attempt_indexes(table));
    tx.commit();
}

// Whether the chat search index matches the messages; unreadable counts on both sides pass.
bool chat_index_in_order(Connection &c) {
    std::int64_t cols = -1;
    try {
        cols = c.query_int("SELECT COUNT(*) FROM pragma_table_info('fts_chat_messages') "
                           "WHERE name IN ('msg_id', 'conv_id', 'content')");
    } catch (const std::exception &) {
        return false;
    }
    if (cols != 3)
        return false;
    std::optional<std::int64_t> messages, indexed;
    try {
        messages = c.query_int("SELECT COUNT(*) FROM chat_messages");
    } catch (const std::exception &) {
    }
    try {
        indexed = c.query_int("SELECT COUNT(*) FROM fts_chat_messages");
    } catch (const std::exception &) {
    }
    if (messages && indexed)
        return *messages == *indexed;
    return !messages && !indexed;
}

// Whether the chat index's triggers find index rows by the message's rowid; those of earlier
// files matched msg_id, which scans the whole index for every message deleted or changed.
bool chat_index_keyed_by_rowid(Connection &c) {
    try {
        return c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                           "('fts_chat_ai', 'fts_chat_ad', 'fts_chat_au') AND sql LIKE "
                           "'%rowid%'") == 3;
    } catch (const std::exception &) {
        return false;
    }
}

// Refills the index from the messages, each row under its message's rowid; with `retrigger`
// the triggers are replaced by the current ones in the same transaction.
void refill_chat_index(Connection &c, bool retrigger = false) {
    Transaction tx(c);
    if (retrigger)
        c.execute_batch("DROP TRIGGER IF EXISTS fts_chat_ai;\n"
                        "DROP TRIGGER IF EXISTS fts_chat_ad;\n"
                        "DROP TRIGGER IF EXISTS fts_chat_au;\n" +
                        schema::fts_chat());
    c.execute_batch("DELETE FROM fts_chat_messages;\n"
                    "INSERT INTO fts_chat_messages (rowid, msg_id, conv_id, content)\n"
                    "SELECT rowid, id, conv_id, content FROM chat_messages;");
    tx.commit();
}

// Whether the declared type text is a plain type name, safe to repeat in a CREATE statement.
bool plain_type(std::string_view t) {
    for (char ch : t) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= '0' && ch <= '9') || ch == ' ' || ch == '_' || ch == '(' || ch == ')' ||
                  ch == ',';
        if (!ok)
            return false;
    }
    return true;
}

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

// Rebuilds sentence_cards with video_id nullable, keeping every column and row. Known columns
// get their current declaration; any other column keeps what PRAGMA table_info tells of it.
void rebuild_sentence_cards(Connection &c) {
    struct Info {
        std::string name, type;
        bool notnull;
        std::optional<std::string> dflt;
        bool pk;
    };
    std::vector<Info> info;
    {
        auto st = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk "
                            "FROM pragma_table_info('sentence_cards')");
        while (st.step())
            info.push_back({st.get_text(0), st.get_text(1), st.get_int(2) != 0,
                            st.get_optional_text(3), st.get_int(4) != 0});
    }
    std::vector<std::string> decls;
    std::string names;
    for (const auto &col : info) {
        auto known = schema::declaration_of(schema::sentence_cards_columns(), col.name);
        std::string decl = quote_ident(col.name);
        if (!known.empty()) {
            decl += ' ';
            decl += known;
        } else {
            if (!plain_type(col.type))
                throw Error("unexpected column type in sentence_cards");
            if (!col.type.empty())
                decl += ' ' + col.type;
            if (col.pk)
                decl += " PRIMARY KEY";
            if (col.notnull)
                decl += " NOT NULL";
            if (col.dflt)
                decl += " DEFAULT (" + *col.dflt + ")";
        }
        decls.push_back(std::move(decl));
        if (!names.empty())
            names += ", ";
        names += quote_ident(col.name);
    }
    std::string create = "CREATE TABLE sentence_cards_new (\n";
    for (std::size_t i = 0; i < decls.size(); ++i) {
        create += "    " + decls[i];
        create += i + 1 < decls.size() ? ",\n" : "\n";
    }
    create += ");";

    Transaction tx(c);
    c.execute_batch("DROP TABLE IF EXISTS sentence_cards_new;");
    c.execute_batch(create);
    c.execute_batch(
        fmt::format("INSERT INTO sentence_cards_new ({0}) SELECT {0} FROM sentence_cards;", names));
    c.execute_batch("DROP TABLE sentence_cards;\n"
                    "ALTER TABLE sentence_cards_new RENAME TO sentence_cards;\n"
                    "CREATE INDEX IF NOT EXISTS idx_sc_video ON sentence_cards(video_id);\n"
                    "CREATE INDEX IF NOT EXISTS idx_sc_due ON sentence_cards(due_at_ms);");
    tx.commit();
}

bool sentence_video_not_null(Connection &c) {
    auto st = c.prepare("PRAGMA table_info(sentence_cards)");
    while (st.step())
        if (st.get_text(1) == "video_id" && st.get_int(3) == 1)
            return true;
    return false;
}

void repair_card_spans(Connection &c) {
    struct Fix {
        std::string card_id;
        word_span::SpanRepair repair;
    };
    Transaction tx(c);
    std::vector<Fix> fixes;
    {
        auto st = c.prepare(
            "SELECT card_id, sentence, target_word, target_start, target_end FROM vocab_cards");
        while (st.step()) {
            auto start = std::max<std::int64_t>(0, st.get_int(3));
            auto end = std::max<std::int64_t>(0, st.get_int(4));
            if (auto r =
                    word_span::repair_fabricated_span(st.get_text(1), st.get_text(2), start, end))
                fixes.push_back({st.get_text(0), std::move(*r)});
        }
    }
    if (!fixes.empty()) {
        auto up = c.prepare("UPDATE vocab_cards SET surface_form = ?1, target_start = ?2, "
                            "target_end = ?3 WHERE card_id = ?4");
        for (const auto &f : fixes) {
            up.bind_all(f.repair.surface_form, f.repair.start, f.repair.end, f.card_id);
            up.run();
            up.reset();
        }
    }
    tx.commit();
}

} // namespace

void Database::migrate() const {
    auto conn = locked_conn();
    Connection &c = *conn;
    using namespace schema;

    // 1-3: the library, transcripts and speakers.
    c.execute_batch(videos_notes_words_subtitles());
    ignore_sql(c, speakers_entities());
    ignore_sql(c, subtitle_tracks());

    // 4-6: speakers, and the generic ones created for "Speaker N" labels.
    add_columns(c, "speakers", speakers_columns(), {"pinned_at", "auto_generated"});
    ignore_sql(c, "UPDATE speakers SET auto_generated = 1 WHERE auto_generated = 0 "
                  "AND name GLOB 'Speaker [0-9]*' AND image IS NULL AND description = '' "
                  "AND tags IN ('[]', '')");
    ignore_sql(c, "DELETE FROM speakers WHERE auto_generated = 1 "
                  "AND id NOT IN (SELECT speaker_id FROM media_entities)");

    // 7-9: columns of videos, cues and words.
    add_columns(c, "videos", videos_columns(),
                {"is_enhanced", "enhanced_path", "converted_path", "activated_path",
                 "duration_secs", "waveform_data", "waveform_path", "audio_duration_ms",
                 "study_note", "whisper_model", "main_track_name", "main_track_lang",
                 "main_track_source", "study_lang", "norvane_import_title", "norvane_import_at",
                 "norvane_import_cue_count", "prosody_norm_bounds", "file_size_bytes"});
    add_columns(c, "subtitles", subtitles_columns(), {"speaker", "is_edited"});
    add_columns(c, "words", words_columns(), {"confidence", "prosody_json"});
    add_columns(c, "subtitles", subtitles_columns(), {"entity_id", "text_secondary", "highlights"});
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_sub_entity ON subtitles(entity_id, start_time);\n"
                  "CREATE INDEX IF NOT EXISTS idx_sub_video_entity ON subtitles(video_id, "
                  "entity_id);");

    // 10: cues whose speaker names an entity point at it.
    ignore_sql(c, "UPDATE subtitles SET entity_id = speaker WHERE entity_id IS NULL "
                  "AND speaker IS NOT NULL "
                  "AND EXISTS (SELECT 1 FROM media_entities me WHERE me.id = subtitles.speaker)");
    ignore_sql(c, "UPDATE subtitles SET entity_id = speaker WHERE entity_id IS NOT NULL "
                  "AND speaker IS NOT NULL AND entity_id <> speaker "
                  "AND EXISTS (SELECT 1 FROM media_entities me WHERE me.id = subtitles.speaker)");

    // 11-12.
    add_columns(c, "videos", videos_columns(), {"waveform_view_mode"});
    ignore_sql(c, "UPDATE words SET start_time = CAST(ROUND(start_time) AS INTEGER) "
                  "WHERE typeof(start_time) = 'real'");
    ignore_sql(c, "UPDATE words SET end_time = CAST(ROUND(end_time) AS INTEGER) "
                  "WHERE typeof(end_time) = 'real'");

    // 13-17: vocabulary cards, decks and card types.
    ignore_sql(c, vocab_cards());
    add_columns(c, "vocab_cards", vocab_cards_columns(),
                {"user_note", "learning_state", "current_step_index", "due_at_ms",
                 "generated_sentence", "audio_path", "audio_generated_at"});
    ignore_sql(c, vocab_decks());
    ignore_sql(c, card_types());
    ignore_sql(c, "INSERT OR IGNORE INTO card_types (id, name, builtin, position, created_at) "
                  "VALUES ('classic', 'Classic', 1, 0, 0), ('typein', 'Type-in', 1, 1, 0)");
    add_columns(c, "vocab_cards", vocab_cards_columns(), {"card_type_id"});
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_vocab_card_type ON vocab_cards(card_type_id);");
    add_columns(c, "vocab_cards", vocab_cards_columns(),
                {"suspended_at", "deck_id", "tags", "media_file", "media_kind", "ipa_us", "ipa_uk",
                 "audio_us_file", "audio_uk_file", "grammar"});
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_vocab_deck ON vocab_cards(deck_id);");
    add_columns(c, "vocab_cards", vocab_cards_columns(), {"source_title"});
    ignore_sql(c, "UPDATE vocab_cards SET source_title = "
                  "(SELECT v.title FROM videos v WHERE v.id = vocab_cards.media_id) "
                  "WHERE source_title IS NULL");

    // 18-21.
    add_columns(c, "videos", videos_columns(), {"kind"});
    ignore_sql(c, "UPDATE vocab_cards SET learning_state = 'Review', "
                  "due_at_ms = last_review_ms + interval_days * 86400000 "
                  "WHERE stability IS NOT NULL AND learning_state = 'New'");
    ignore_sql(c, review_logs());
    ignore_sql(c, "UPDATE videos SET activated_path = COALESCE(enhanced_path, converted_path) "
                  "WHERE activated_path IS NULL "
                  "AND (enhanced_path IS NOT NULL OR converted_path IS NOT NULL)");

    // 22-23: trash and folders. The folder index is made after the columns it covers, so an
    // older folders table gets it too.
    add_columns(c, "videos", videos_columns(), {"deleted_at"});
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_videos_deleted_at ON videos(deleted_at);");
    ignore_sql(c, folders());
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_folders_sort ON folders(sort_order, id);");
    ignore_sql(c, "ALTER TABLE folders ADD COLUMN color TEXT");
    ignore_sql(c, "ALTER TABLE folders ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0");
    ignore_sql(c, "ALTER TABLE folders ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0");
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_folders_sort ON folders(sort_order, id);");
    add_columns(c, "videos", videos_columns(), {"folder_id"});
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_videos_folder ON videos(folder_id);");

    // 24-27: lexical metrics, retired tables, word analysis.
    ignore_sql(c, language_tables());
    ignore_sql(c, "DROP TABLE IF EXISTS concept_edges;\n"
                  "DROP TABLE IF EXISTS concept_mentions;\n"
                  "DROP TABLE IF EXISTS concept_extraction_state;\n"
                  "DROP TABLE IF EXISTS concepts;");
    ignore_sql(c, memory_lemma_overrides());
    for (std::string_view def : {std::string_view("kind TEXT"), std::string_view("source TEXT")}) {
        ignore([&] {
            auto name = def.substr(0, def.find(' '));
            std::int64_t n = 0;
            try {
                n = c.query_int(
                    "SELECT COUNT(*) FROM pragma_table_info('lemma_tokens') WHERE name = ?1", name);
            } catch (const std::exception &) {
                n = 0;
            }
            if (n == 0)
                c.execute_batch(fmt::format("ALTER TABLE lemma_tokens ADD COLUMN {}", def));
        });
    }

    // 28-30: practice attempts, detached from the cues.
    ignore_sql(c, pronunciation_attempts());
    add_columns(c, "pronunciation_attempts", pronunciation_attempts_columns(),
                {"audio_path", "composite_score", "fidelity_json"});
    ignore_sql(c, dictation_attempts());
    ignore_sql(c, instant_shadow_attempts());
    for (auto t : {"pronunciation_attempts", "dictation_attempts", "instant_shadow_attempts"}) {
        if (sm::attempts_has_subtitle_fk(c, t))
            rebuild_attempts_table(c, t);
    }

    // 31: stored waveforms are retired.
    ignore_sql(c, "UPDATE videos SET waveform_data = NULL, waveform_path = NULL "
                  "WHERE waveform_data IS NOT NULL OR waveform_path IS NOT NULL");

    // 32-35: conversations and their search index.
    ignore_sql(c, conversations_chat());
    ignore_sql(c, "ALTER TABLE conversations ADD COLUMN summary TEXT");
    ignore_sql(c, "ALTER TABLE chat_messages ADD COLUMN extra TEXT");
    ignore_sql(c, "ALTER TABLE chat_messages ADD COLUMN marker TEXT");
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_convo_order ON conversations(pinned DESC, "
                  "updated_at DESC, id DESC);");
    ignore_sql(c, fts_chat());
    if (!chat_index_keyed_by_rowid(c))
        refill_chat_index(c, true);
    else if (!chat_index_in_order(c))
        refill_chat_index(c);
    ignore_sql(c, fts_knowledge());

    // 36-38: sentence cards; video_id became nullable.
    ignore_sql(c, sentence_cards_and_logs());
    add_columns(c, "sentence_cards", sentence_cards_columns(),
                {"clip_audio_path", "clip_image_path", "status", "segments_json",
                 "context_audio_path", "context_text"});
    bool not_null = false;
    try {
        not_null = sentence_video_not_null(c);
    } catch (const std::exception &) {
        not_null = false;
    }
    if (not_null)
        rebuild_sentence_cards(c);

    // 39: drill cards are gone for good. Runs before app_settings exists on a new file, so its
    // marker is written only on a later run.
    if (!marker_present(c, "drill_purge_v1")) {
        ignore_sql(c, "DELETE FROM sentence_cards WHERE source = 'drill'");
        ignore([&] { insert_marker(c, "drill_purge_v1"); });
    }

    // 40-43.
    ignore_sql(c, sentence_decks());
    add_columns(c, "sentence_cards", sentence_cards_columns(), {"deck_id", "note", "tags"});
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_sc_deck ON sentence_cards(deck_id);");
    add_columns(c, "sentence_cards", sentence_cards_columns(), {"suspended_at", "card_kind"});
    ignore_sql(c, labels());
    ignore_sql(c, "ALTER TABLE labels ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0");
    ignore_sql(c, agent_weak_points());
    ignore_sql(c, app_settings());

    // 44-46: one-time data repairs.
    once_in_transaction(c, "deck_merge_v1", [&] {
        std::int64_t max_pos = 0;
        try {
            max_pos = c.query_int("SELECT COALESCE(MAX(position), 0) FROM vocab_decks");
        } catch (const std::exception &) {
            max_pos = 0;
        }
        c.execute("INSERT INTO vocab_decks (id, name, position, created_at) "
                  "SELECT id, name, position + ?1, created_at FROM sentence_decks "
                  "WHERE id NOT IN (SELECT id FROM vocab_decks)",
                  max_pos);
    });
    once_in_transaction(c, "mining_drafts_purge_v1", [&] {
        c.execute_batch("DELETE FROM sentence_cards WHERE status = 'pending'");
    });
    once_in_transaction(c, "lemma_tokens_silent_e_reset_v1", [&] {
        c.execute_batch("DELETE FROM lemma_tokens WHERE source IS NULL OR source <> 'spacy'");
    });

    // 47-48.
    add_columns(c, "videos", videos_columns(), {"last_opened_at"});
    ignore_sql(c, watch_chunks());
    ignore_sql(c, reward_events());
    add_columns(c, "videos", videos_columns(), {"second_track_id"});
    repair_card_spans(c);

    // 49-54.
    c.execute_batch(video_sections());
    add_columns(c, "videos", videos_columns(), {"subtitle_appearance"});
    c.execute_batch(scheduler_tables());
    ignore_sql(c, "ALTER TABLE scheduled_runs ADD COLUMN owner TEXT");
    add_columns(c, "vocab_cards", vocab_cards_columns(), {"origin_job_id"});
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_vocab_origin_job ON vocab_cards(origin_job_id);");
    c.execute_batch(vocab_example_queue());
    ignore_sql(c, "DROP INDEX IF EXISTS idx_sub_video;");

    // 55: a local calendar day on rows that day-range queries select. The instant-shadow and
    // watch indexes also hold what the daily activity XP sums, so it reads no table rows.
    const std::tuple<const char *, const char *, const char *> day_tables[] = {
        {"pronunciation_attempts", "idx_pa_day", "day"},
        {"dictation_attempts", "idx_da_day", "day"},
        {"instant_shadow_attempts", "idx_isa_day", "day, subtitle_id"},
        {"review_logs", "idx_review_logs_day", "day"},
        {"sentence_review_logs", "idx_srl_day", "day"},
        {"watch_chunks", "idx_watch_chunks_day", "day, active_ms"}};
    for (auto [table, index, columns] : day_tables) {
        ignore_sql(c, fmt::format("ALTER TABLE {} ADD COLUMN day TEXT NOT NULL DEFAULT ''", table));
        ignore_sql(c, fmt::format("UPDATE {} SET day = {} WHERE day = ''", table,
                                  "date(datetime(created_at/1000,'unixepoch','localtime'))"));
        ignore_sql(c,
                   fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({});", index, table, columns));
    }

    // 56: rows name the files kept in the data folder by their place inside it, as they are
    // written now; those of earlier files named the data folder of the home they were made in,
    // which a restore into another home leaves pointing at nothing. Only a path below a data
    // folder the program used is one of its own: this run's, or the one in the default place of
    // any home (of this system, or of the desktop one whose data is read here). A file the learner
    // keeps elsewhere in a folder of the same name stays named as it is.
    once_in_transaction(c, "data_folder_paths_relative_v1", [&] {
        const std::pair<const char *, const char *> columns[] = {
            {"sentence_cards", "clip_audio_path"},
            {"sentence_cards", "clip_image_path"},
            {"sentence_cards", "context_audio_path"},
            {"pronunciation_attempts", "audio_path"}};
        const std::string data_folder = fmt::format("/{}/", paths::kAppIdentifier);
        std::optional<std::string> this_run;
        try {
            this_run = paths::app_data_dir().parent_path().lexically_normal().string();
        } catch (const std::exception &) {
            // No home to find it in: the default places only.
        }
        for (const char *folder : {"sentence_mines", "recordings", "card_media"}) {
            const std::string inside = data_folder + folder + "/";
            for (auto [table, column] : columns)
                c.execute(fmt::format("UPDATE {1} SET {0} = substr({0}, instr({0}, ?1) + ?2) "
                                      "WHERE substr({0}, 1, 1) = '/' AND instr({0}, ?1) > 0 "
                                      "AND (substr({0}, 1, instr({0}, ?1) - 1) = ?3 "
                                      "OR substr({0}, 1, instr({0}, ?1) - 1) GLOB "
                                      "'*/.local/share' "
                                      "OR substr({0}, 1, instr({0}, ?1) - 1) GLOB "
                                      "'*/Library/Application Support')",
                                      column, table),
                          inside, static_cast<std::int64_t>(data_folder.size()), this_run);
        }
    });

    // 57: the cards made from a cue, found by the cue (schema version 50). Replacing a video's
    // cues asks it of every cue it replaces; without these it read every card once per cue, under
    // the write lock.
    ignore_sql(c, "CREATE INDEX IF NOT EXISTS idx_vocab_subtitle ON vocab_cards(subtitle_id);\n"
                  "CREATE INDEX IF NOT EXISTS idx_sc_subtitle ON sentence_cards(subtitle_id);");
}

} // namespace lumora::db
