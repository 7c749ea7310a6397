// The migration script on a new file, on a hand-made older layout and on a file where a step
// fails, with the pre-migration copies around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "db/database.hpp"
#include "db/migrate.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace lumora;
using lumora::db::Connection;

namespace {

// A database path in a temporary directory of its own. Tests close and reopen the same path, so
// the file has to outlive any single connection. Declare a TempDb before the connections that use
// it: locals are destroyed in reverse order, so the connections close before the directory is
// removed together with the -wal and -shm files and the copies.
struct TempDb {
    const test::TempDir dir_tmp{"lumora-db"};
    // Members are initialised in the order of declaration, so dir_tmp has to stay ahead of dir,
    // and dir ahead of path.
    const std::filesystem::path &dir = dir_tmp.path();
    std::string path = (dir / "vuverodiv.db").string();
    ~TempDb() {
        // With an error_code, remove_all reports file errors through ec instead of throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Lists the pre-migration copies beside the database. Any name containing .premigrate- counts,
    // so an unfinished copy left behind would also show up in the size checks. The result is
    // sorted because directory_iterator gives entries in no set order.
    std::vector<fs::path> copies() const {
        std::vector<fs::path> out;
        for (auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".premigrate-") != std::string::npos)
                out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::set<std::string> names_of(Connection &c, const std::string &type) {
    std::set<std::string> out;
    // SQLite's own objects are left out: sqlite_sequence, which AUTOINCREMENT brings, and the
    // automatic indexes behind UNIQUE and PRIMARY KEY columns. They would otherwise break the
    // exact set comparisons below.
    auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE "
                        "'sqlite_%'");
    st.bind(1, type);
    while (st.step())
        out.insert(st.get_text(0));
    return out;
}

// Every schema object with its SQL text, for comparing a file before and after a second run.
std::map<std::string, std::string> master(Connection &c) {
    std::map<std::string, std::string> out;
    // The type is part of the key so that objects of different kinds stay apart. Automatic indexes
    // are included here, and their sql is NULL, which COALESCE turns into empty text.
    auto st = c.prepare("SELECT type || ':' || name, COALESCE(sql, '') FROM sqlite_master");
    while (st.step())
        out[st.get_text(0)] = st.get_text(1);
    return out;
}

// Columns of every own table: name -> "type|notnull|default".
std::map<std::string, std::map<std::string, std::string>> columns(Connection &c) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto &t : names_of(c, "table")) {
        auto st = c.prepare("SELECT name, type, \"notnull\", COALESCE(dflt_value, '<null>') "
                            "FROM pragma_table_info(?1)");
        st.bind(1, t);
        while (st.step())
            out[t][st.get_text(0)] =
                st.get_text(1) + "|" + std::to_string(st.get_int(2)) + "|" + st.get_text(3);
    }
    return out;
}

std::int64_t count(Connection &c, const std::string &sql) { return c.query_int(sql); }

// Compared for equality, so a table added to or dropped from the schema has to be changed here as
// well. The two full-text tables are listed under their own names; the tables SQLite keeps behind
// them are filtered out by is_fts_shadow.
const std::set<std::string> kTables = {"videos",
                                       "note_embeddings",
                                       "words",
                                       "subtitles",
                                       "speakers",
                                       "media_entities",
                                       "subtitle_tracks",
                                       "vocab_cards",
                                       "vocab_decks",
                                       "card_types",
                                       "review_logs",
                                       "folders",
                                       "language_tracked_speakers",
                                       "language_sources",
                                       "language_metrics_daily",
                                       "language_metrics_aggregated",
                                       "subtitle_memory",
                                       "lemma_tokens",
                                       "word_overrides",
                                       "pronunciation_attempts",
                                       "dictation_attempts",
                                       "instant_shadow_attempts",
                                       "conversations",
                                       "chat_messages",
                                       "fts_chat_messages",
                                       "fts_knowledge",
                                       "sentence_cards",
                                       "sentence_review_logs",
                                       "sentence_decks",
                                       "labels",
                                       "video_labels",
                                       "agent_weak_points",
                                       "app_settings",
                                       "watch_chunks",
                                       "reward_events",
                                       "video_sections",
                                       "scheduled_jobs",
                                       "scheduled_runs",
                                       "scheduled_artifacts",
                                       "vocab_example_queue"};

// Compared for equality both with a new file and with a migrated old one, so an index made on one
// of the two paths but not on the other fails a test. Automatic indexes do not belong here, since
// names_of drops them.
const std::set<std::string> kIndexes = {"idx_videos_deleted_at",
                                        "idx_videos_folder",
                                        "idx_folders_sort",
                                        "idx_video_labels_label",
                                        "idx_video_labels_video",
                                        "idx_video_sections_start",
                                        "idx_sub_time",
                                        "idx_sub_entity",
                                        "idx_sub_video_entity",
                                        "idx_word_video",
                                        "idx_word_time",
                                        "idx_track_video",
                                        "idx_entity_video",
                                        "idx_lemma_tokens_video",
                                        "idx_lemma_tokens_lemma",
                                        "idx_lemma_tokens_subtitle",
                                        "idx_vocab_media",
                                        "idx_vocab_unique",
                                        "idx_vocab_card_type",
                                        "idx_vocab_deck",
                                        "idx_vocab_origin_job",
                                        "idx_vocab_subtitle",
                                        "idx_review_logs_created",
                                        "idx_review_logs_card",
                                        "idx_review_logs_day",
                                        "idx_vocab_example_queue_media",
                                        "idx_sc_video",
                                        "idx_sc_due",
                                        "idx_sc_deck",
                                        "idx_sc_subtitle",
                                        "idx_srl_created",
                                        "idx_srl_card",
                                        "idx_srl_day",
                                        "idx_pa_subtitle",
                                        "idx_pa_created",
                                        "idx_pa_video",
                                        "idx_pa_day",
                                        "idx_da_subtitle",
                                        "idx_da_created",
                                        "idx_da_video",
                                        "idx_da_day",
                                        "idx_isa_subtitle",
                                        "idx_isa_created",
                                        "idx_isa_video",
                                        "idx_isa_day",
                                        "idx_watch_chunks_created",
                                        "idx_watch_chunks_day",
                                        "idx_reward_events_ts",
                                        "idx_lts_active",
                                        "idx_ls_speaker_date",
                                        "idx_ls_dirty",
                                        "idx_lmd_speaker_date",
                                        "idx_lma_speaker_period",
                                        "idx_awp_speaker",
                                        "idx_convo_order",
                                        "idx_chat_msg_conv",
                                        "idx_sched_due",
                                        "idx_sched_runs_job",
                                        "idx_sched_artifacts_job",
                                        "idx_smem_video"};

// A full-text table keeps its data in ordinary tables named after it plus an underscore and a
// suffix. The underscore at the end of each base is what keeps fts_knowledge itself from matching.
// Searching with rfind from position 0 can match at the start of the name alone, which makes it a
// prefix test.
bool is_fts_shadow(const std::string &name) {
    for (std::string base : {"fts_chat_messages_", "fts_knowledge_"})
        if (name.rfind(base, 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(SchemaMigration, NewFileReachesCurrentLayoutAndSecondRunChangesNothing) {
    TempDb t;
    // Opening is what runs the migration; the checks below look at the result through one
    // connection that is held until the test ends.
    auto db = db::Database::open(t.path);
    EXPECT_TRUE(t.copies().empty()) << "a new file has nothing to copy";
    auto conn = db.locked_conn();
    Connection &c = *conn;
    EXPECT_EQ(count(c, "PRAGMA user_version"), db::schema::kSchemaVersion);

    std::set<std::string> tables;
    for (const auto &n : names_of(c, "table"))
        if (!is_fts_shadow(n))
            tables.insert(n);
    EXPECT_EQ(tables, kTables);
    EXPECT_EQ(names_of(c, "index"), kIndexes);
    EXPECT_EQ(names_of(c, "trigger"),
              (std::set<std::string>{"fts_chat_ai", "fts_chat_ad", "fts_chat_au"}));
    EXPECT_TRUE(names_of(c, "view").empty());

    // The marker of the drill purge cannot be written before app_settings exists.
    std::set<std::string> markers;
    auto st = c.prepare("SELECT key || '=' || value FROM app_settings");
    while (st.step())
        markers.insert(st.get_text(0));
    EXPECT_EQ(markers, (std::set<std::string>{"deck_merge_v1=1", "mining_drafts_purge_v1=1",
                                              "lemma_tokens_silent_e_reset_v1=1",
                                              "data_folder_paths_relative_v1=1"}));
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM card_types WHERE builtin = 1"), 2);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM vocab_decks"), 0);

    // Column order of a new file, which code must never rely on but which stored files show.
    std::vector<std::string> video_cols;
    auto vc = c.prepare("SELECT name FROM pragma_table_info('videos')");
    while (vc.step())
        video_cols.push_back(vc.get_text(0));
    // ASSERT and not EXPECT, because the lines below index into the vector: with fewer than 24
    // columns, video_cols[23] would read past its end.
    ASSERT_EQ(video_cols.size(), 30u);
    EXPECT_EQ(video_cols.front(), "id");
    EXPECT_EQ(video_cols[23], "waveform_view_mode");
    EXPECT_EQ(video_cols.back(), "subtitle_appearance");
}

// The mending of absolute paths into places in the data folder touches only the paths below a
// data folder the program used; a folder of the same name elsewhere is the learner's own.
TEST(SchemaMigration, PathRepairLeavesFilesOutsideTheDataFoldersAlone) {
    test::TempHome home;
    // Set before the first open, since the data folder of this run is derived from the
    // environment. The space in the name also puts a path with a space through the repair.
    const test::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "own data").string());
    const std::string this_run = (home.path() / "own data" / "com.lumora").string();
    // Each pair holds the stored path and the path expected after the repair. The first three lie
    // in this run's data folder or in the usual Linux and macOS places, under a home that is not
    // the current one. The last three also contain com.lumora/recordings but in other places, one
    // of them a level too deep below .local/share, so matching on the folder name alone would
    // wrongly change them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {this_run + "/recordings/a.wav", "recordings/a.wav"},
        {"/home/old/.local/share/com.lumora/recordings/b.wav", "recordings/b.wav"},
        {"/Users/old/Library/Application Support/com.lumora/recordings/c.wav", "recordings/c.wav"},
        {"/media/usb/com.lumora/recordings/d.wav", "/media/usb/com.lumora/recordings/d.wav"},
        {"/home/old/Videos/com.lumora/recordings/e.wav",
         "/home/old/Videos/com.lumora/recordings/e.wav"},
        {"/home/old/.local/share/other/com.lumora/recordings/f.wav",
         "/home/old/.local/share/other/com.lumora/recordings/f.wav"},
    };
    TempDb t;
    {
        // The inner scope closes this database before the same file is opened again below, which
        // is when the repair has to run.
        auto db = db::Database::open(t.path);
        db.with_conn([&](Connection &c) {
            // video_id has a foreign key to videos, so the video has to exist first. The
            // subtitle_id 0 names no cue and is accepted because attempts hold no foreign key to
            // subtitles.
            c.execute_batch("INSERT INTO videos(id, path, title) VALUES (1, '/v', 'v')");
            for (const auto &[before, after] : cases)
                c.execute("INSERT INTO pronunciation_attempts(subtitle_id, video_id, created_at, "
                          "language, reference_text, audio_path, raw_json) "
                          "VALUES (0, 1, 1, 'en', 'take', ?1, '{}')",
                          before);
            // As a file of the version before the mending.
            c.execute("DELETE FROM app_settings WHERE key = 'data_folder_paths_relative_v1'");
            c.execute_batch("PRAGMA user_version = " +
                            std::to_string(db::schema::kSchemaVersion - 1));
        });
    }
    auto db = db::Database::open(t.path);
    auto conn = db.locked_conn();
    // Ids rise in the order of insertion, so ordering by id lines the rows up with cases.
    auto st = conn->prepare("SELECT audio_path FROM pronunciation_attempts ORDER BY id");
    for (const auto &[before, after] : cases) {
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text(0), after) << before;
    }
}

TEST(SchemaMigration, SecondRunChangesNoSchemaObject) {
    TempDb t;
    auto db = db::Database::open(t.path);
    auto before = db.with_conn([](Connection &c) { return master(c); });
    // Called directly because the file is already at the current version, and open skips the
    // script for such a file. The script has to be repeatable: a step that creates or rebuilds an
    // object differently on a second run would change the map of SQL texts compared below.
    db.migrate();
    EXPECT_EQ(db.with_conn([](Connection &c) { return master(c); }), before);
    // The drill purge finds app_settings now and records its marker; nothing else changes.
    EXPECT_EQ(db.setting_get("drill_purge_v1"), std::optional<std::string>("1"));
}

TEST(SchemaMigration, ForeignKeysActOnEveryConnection) {
    TempDb t;
    auto db = db::Database::open(t.path);
    // Take all eight in turn so that every pooled connection is checked.
    std::vector<db::PooledConn> all;
    // The connections are kept in the vector, so the pool cannot hand out the same one twice
    // during the loop.
    for (int i = 0; i < 8; ++i)
        all.push_back(db.locked_conn());
    // In SQLite both foreign_keys and busy_timeout belong to a connection and not to the file. One
    // that was left out would skip the cascades without an error, or fail at once on a lock
    // instead of waiting up to 5000 ms.
    for (auto &c : all)
        EXPECT_EQ(c->query_int("PRAGMA foreign_keys"), 1);
    for (auto &c : all)
        EXPECT_EQ(c->query_int("PRAGMA busy_timeout"), 5000);
    Connection &c = *all[0];
    // Parents are inserted before their children. The literal 1 for the video and the cue relies
    // on both tables being empty, so that their first ids are 1.
    c.execute_batch("INSERT INTO videos (path) VALUES ('/v.mp4');"
                    "INSERT INTO subtitles (video_id, start_time, end_time, text) "
                    "VALUES (1, 0, 1, 'hello');"
                    "INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, "
                    "language, reference_text, raw_json) VALUES (1, 1, 0, 'en', 'hello', '{}');"
                    "INSERT INTO conversations (id, title, created_at, updated_at) "
                    "VALUES ('c', 't', 0, 0);"
                    "INSERT INTO chat_messages (id, conv_id, role, content, ts) "
                    "VALUES ('m', 'c', 'user', 'bonjour tout le monde', 0);");
    // 'jour' is the tail of 'bonjour', so a hit shows that the index matches inside words and not
    // just whole ones.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM fts_chat_messages WHERE fts_chat_messages "
                       "MATCH 'jour'"),
              1);
    // The update trigger has to remove the old text from the index as well as add the new one;
    // otherwise the search for 'jour' would still find the message.
    c.execute_batch("UPDATE chat_messages SET content = 'guten tag' WHERE id = 'm'");
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM fts_chat_messages WHERE fts_chat_messages "
                       "MATCH 'jour'"),
              0);
    c.execute_batch("DELETE FROM subtitles");
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pronunciation_attempts"), 1)
        << "attempts outlive their cue";
    // Two chains of actions are checked here. Deleting the conversation cascades to its message,
    // whose delete trigger then empties the index, and deleting the video cascades to the attempt
    // that outlived its cue.
    c.execute_batch("DELETE FROM conversations; DELETE FROM videos;");
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM fts_chat_messages"), 0);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pronunciation_attempts"), 0);
}

// Cues are found by their speaker entity through an index, also by the foreign key's action when
// an entity goes: without one, every such step would read the whole cue table.
TEST(SchemaMigration, CuesAreFoundByEntityThroughAnIndex) {
    TempDb t;
    auto db = db::Database::open(t.path);
    auto conn = db.locked_conn();
    // Joins the steps SQLite reports for a statement, one to a line; column 3 of EXPLAIN QUERY
    // PLAN holds the readable description.
    auto plan = [&](const std::string &sql) {
        std::string out;
        auto st = conn->prepare("EXPLAIN QUERY PLAN " + sql);
        while (st.step())
            out += st.get_text(3) + "\n";
        return out;
    };
    // The second statement does not name subtitles at all: the table enters its plan through the
    // foreign key's action on the cues of the deleted entity.
    for (const char *sql : {"SELECT id FROM subtitles WHERE entity_id = 'e'",
                            "DELETE FROM media_entities WHERE id = 'e'",
                            "UPDATE subtitles SET entity_id = NULL WHERE video_id = 1 AND "
                            "entity_id = 'e'"}) {
        const auto p = plan(sql);
        // Both checks are needed. "subtitles USING" covers plain and covering indexes, but a full
        // walk along an index also reads "SCAN subtitles USING ...", and the second check rejects
        // that.
        EXPECT_NE(p.find("subtitles USING"), std::string::npos) << sql << "\n" << p;
        EXPECT_EQ(p.find("SCAN subtitles"), std::string::npos) << sql << "\n" << p;
    }
}

namespace {

// A file as an older version left it: fewer columns, attempts that refer to the cues, sentence
// cards that need a video, no chat index, a card with a fabricated span.
void build_old_layout(const std::string &path) {
    // Opened as a plain Connection, so that no migration runs on the layout being built. It closes
    // on return, and the caller then finds a finished file at version 30.
    Connection c(path);
    // Several rows are chosen so that a wrong migration shows. Attempts 7 and 9 leave a gap, so
    // renumbering would be seen. The word times 1499.6 and 1800.2 stay REAL, as SQLite does not
    // force fractions into an INTEGER column. Deck d-same is in both deck tables under different
    // names. Card v1 has the span 0..6, 'Genera', which is not its target word, and v2 has a
    // review and an interval but no learning state or due time.
    c.execute_batch(R"SQL(
PRAGMA journal_mode=WAL;
CREATE TABLE videos (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE NOT NULL,
    title TEXT NOT NULL DEFAULT '', created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    enhanced_path TEXT, converted_path TEXT);
INSERT INTO videos (path, title, converted_path) VALUES ('/a.mp4', 'Alpha', '/a.conv.mp4');
INSERT INTO videos (path, title) VALUES ('/b.mp4', 'Beta');
CREATE TABLE subtitles (id INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time REAL NOT NULL, end_time REAL NOT NULL, text TEXT NOT NULL DEFAULT '',
    speaker TEXT, is_edited INTEGER NOT NULL DEFAULT 0, note TEXT NOT NULL DEFAULT '',
    marker_color TEXT NOT NULL DEFAULT 'none');
CREATE INDEX idx_sub_video ON subtitles(video_id);
INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (1, 0, 1, 'Hello there');
INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (1, 1, 2, 'General Kenobi');
CREATE TABLE words (id INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time INTEGER NOT NULL, end_time INTEGER NOT NULL, text TEXT NOT NULL DEFAULT '',
    speaker TEXT);
INSERT INTO words (video_id, start_time, end_time, text) VALUES (1, 1499.6, 1800.2, 'Hello');
CREATE TABLE speakers (id TEXT PRIMARY KEY, name TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'Speaker', hue INTEGER NOT NULL DEFAULT 200, image TEXT,
    description TEXT NOT NULL DEFAULT '', tags TEXT NOT NULL DEFAULT '[]',
    media_count INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0);
INSERT INTO speakers (id, name) VALUES ('s1', 'Speaker 1'), ('s2', 'Alice');
CREATE TABLE pronunciation_attempts (id INTEGER PRIMARY KEY AUTOINCREMENT,
    subtitle_id INTEGER NOT NULL REFERENCES subtitles(id) ON DELETE CASCADE,
    video_id INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL, language TEXT NOT NULL, reference_text TEXT NOT NULL,
    audio_path TEXT, accuracy_score REAL, fluency_score REAL, completeness_score REAL,
    pron_score REAL, raw_json TEXT NOT NULL);
INSERT INTO pronunciation_attempts (id, subtitle_id, video_id, created_at, language,
    reference_text, raw_json) VALUES (7, 1, 1, 1700000000000, 'en', 'Hello there', '{}');
INSERT INTO pronunciation_attempts (id, subtitle_id, video_id, created_at, language,
    reference_text, raw_json) VALUES (9, 2, 1, 1700000000000, 'en', 'General Kenobi', '{}');
CREATE TABLE sentence_cards (card_id TEXT PRIMARY KEY,
    video_id INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    subtitle_id INTEGER NOT NULL, text TEXT NOT NULL, start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL, source TEXT NOT NULL DEFAULT 'manual', last_score REAL,
    stability REAL, difficulty REAL, interval_days INTEGER NOT NULL DEFAULT 0,
    last_review_ms INTEGER, learning_state TEXT NOT NULL DEFAULT 'New',
    current_step_index INTEGER NOT NULL DEFAULT 0, due_at_ms INTEGER,
    created_at INTEGER NOT NULL, legacy_flag INTEGER NOT NULL DEFAULT 3);
INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, end_ms, created_at)
    VALUES ('sc1', 1, 1, 'Hello there', 0, 1000, 5);
INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, end_ms, source,
    created_at) VALUES ('drill1', 1, 2, 'General Kenobi', 1000, 2000, 'drill', 6);
CREATE TABLE sentence_decks (id TEXT PRIMARY KEY, name TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
INSERT INTO sentence_decks VALUES ('d-old', 'Old sentences', 1, 11), ('d-same', 'Dup', 0, 12);
CREATE TABLE vocab_decks (id TEXT PRIMARY KEY, name TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
INSERT INTO vocab_decks VALUES ('d-same', 'Vocab', 4, 10);
CREATE TABLE vocab_cards (card_id TEXT PRIMARY KEY,
    media_id INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    subtitle_id INTEGER NOT NULL, sentence TEXT NOT NULL, target_word TEXT NOT NULL,
    surface_form TEXT NOT NULL, target_start INTEGER NOT NULL, target_end INTEGER NOT NULL,
    start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, stability REAL, difficulty REAL,
    interval_days INTEGER NOT NULL DEFAULT 0, last_review_ms INTEGER, cached_answer TEXT,
    created_at INTEGER NOT NULL);
INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, surface_form,
    target_start, target_end, start_ms, end_ms, created_at)
    VALUES ('v1', 1, 2, 'General Kenobi', 'kenobi', 'Genera', 0, 6, 1000, 2000, 1);
INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, surface_form,
    target_start, target_end, start_ms, end_ms, stability, interval_days, last_review_ms,
    created_at) VALUES ('v2', 1, 1, 'Hello there', 'hello', 'Hello', 0, 5, 0, 1000, 2.5, 3,
    1000, 2);
CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0);
CREATE TABLE chat_messages (id TEXT PRIMARY KEY,
    conv_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, role TEXT NOT NULL,
    content TEXT NOT NULL, ts INTEGER NOT NULL);
INSERT INTO conversations VALUES ('c1', 'Chat', 1, 2, 0);
INSERT INTO chat_messages VALUES ('m1', 'c1', 'user', 'where is the library', 1),
    ('m2', 'c1', 'assistant', 'down the hall', 2);
CREATE TABLE review_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, card_id TEXT NOT NULL,
    rating TEXT NOT NULL, learning_state TEXT NOT NULL, created_at INTEGER NOT NULL);
INSERT INTO review_logs (card_id, rating, learning_state, created_at)
    VALUES ('v2', 'Good', 'Review', 1700000000000);
CREATE TABLE concepts (id INTEGER PRIMARY KEY);
PRAGMA user_version = 30;
)SQL");
}

} // namespace

TEST(SchemaMigration, OlderLayoutIsMigratedKeepingRows) {
    TempDb t;
    build_old_layout(t.path);
    // A committed row still in the write-ahead log (kept open by this connection): the copy
    // must hold it.
    Connection holder(t.path);
    // With automatic checkpoints off and this connection open, the Gamma row stays in the -wal
    // file. Closing the last connection would move it into the main file, and the test would no
    // longer show that the copy takes in the log.
    holder.execute_batch("PRAGMA wal_autocheckpoint=0;"
                         "INSERT INTO videos (path, title) VALUES ('/c.mp4', 'Gamma');");
    // Guards the setup: with an empty log the check of the copy below would prove nothing.
    ASSERT_GT(fs::file_size(t.path + "-wal"), 0u);
    EXPECT_TRUE(db::Database::migration_pending(t.path));
    // Has to be set before the open, because the migration works out the day columns in the local
    // zone while it runs.
    test::ScopedEnv tz("TZ", "UTC");
    auto db = db::Database::open(t.path);
    EXPECT_FALSE(db::Database::migration_pending(t.path));

    auto copies = t.copies();
    ASSERT_EQ(copies.size(), 1u);
    // The name carries the version the file had before the migration, 30, and not the one it
    // reached.
    EXPECT_NE(copies[0].filename().string().find("vuverodiv.db.premigrate-v30-"),
              std::string::npos);
    {
        // Opened read-only so that the check cannot alter the copy. The old layout has two videos
        // and the third was in the log alone, so copying just the main file would give 2.
        Connection copy(copies[0].string(), SQLITE_OPEN_READONLY);
        EXPECT_EQ(copy.query_int("PRAGMA user_version"), 30);
        EXPECT_EQ(copy.query_int("SELECT COUNT(*) FROM videos"), 3);
    }

    auto conn = db.locked_conn();
    Connection &c = *conn;
    EXPECT_EQ(count(c, "PRAGMA user_version"), db::schema::kSchemaVersion);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM videos"), 3);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM videos WHERE kind = 'media'"), 3);
    // Video 1 had '/a.conv.mp4' in the old converted_path column; its value has to arrive in
    // activated_path.
    EXPECT_EQ(*c.query_optional_text("SELECT activated_path FROM videos WHERE id = 1"),
              std::optional<std::string>("/a.conv.mp4"));
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM subtitles"), 2);
    // 1499.6 becomes 1500, so times are rounded; cutting off the fraction would give 1499. The
    // end, 1800.2, goes down to 1800.
    EXPECT_EQ(count(c, "SELECT start_time FROM words"), 1500);
    EXPECT_EQ(count(c, "SELECT end_time FROM words"), 1800);
    // The values alone would not tell 1500 from a stored 1500.0, so the storage type is checked
    // too.
    EXPECT_EQ(count(c, "SELECT typeof(start_time) = 'integer' FROM words"), 1);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM speakers"), 1) << "the unused generic speaker goes";
    // idx_sub_video and the concepts table exist in the old layout but have no place in the
    // current one, so the script has to drop them and not just add what is new.
    EXPECT_EQ(names_of(c, "index").count("idx_sub_video"), 0u);
    EXPECT_EQ(names_of(c, "table").count("concepts"), 0u);
    EXPECT_EQ(names_of(c, "index"), kIndexes);

    // Attempts: detached from the cues, every row and id kept.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pragma_foreign_key_list('pronunciation_attempts') "
                       "WHERE \"table\" = 'subtitles'"),
              0);
    // The inner query orders the ids before they are joined, and the comparison itself is the
    // result, so 1 means exactly rows 7 and 9 are there.
    EXPECT_EQ(count(c, "SELECT group_concat(id) = '7,9' FROM (SELECT id FROM "
                       "pronunciation_attempts ORDER BY id)"),
              1);
    // Attempt 7 refers to cue 1. Under the old foreign key this delete would have taken the
    // attempt with it; now both attempts have to stay.
    c.execute_batch("DELETE FROM subtitles WHERE id = 1");
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pronunciation_attempts"), 2);

    // Sentence cards: video_id nullable, the unknown column kept, the drill card purged.
    EXPECT_EQ(count(c, "SELECT \"notnull\" FROM pragma_table_info('sentence_cards') "
                       "WHERE name = 'video_id'"),
              0);
    // sc1 stays and drill1, whose source is 'drill', goes. This count comes before the insert
    // below, which adds another card.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sentence_cards"), 1);
    // legacy_flag is not in the new layout, and 3 is the value sc1 got from the old default.
    // Seeing it again shows that changing the table carried over a column the schema does not
    // know.
    EXPECT_EQ(count(c, "SELECT legacy_flag FROM sentence_cards WHERE card_id = 'sc1'"), 3);
    // Leaves out video_id, which the old NOT NULL rule would have refused.
    c.execute_batch("INSERT INTO sentence_cards (card_id, subtitle_id, text, start_ms, end_ms, "
                    "created_at) VALUES ('free', 0, 'x', 0, 1, 0)");

    // Chat index refilled from the messages.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM fts_chat_messages"), 2);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM fts_chat_messages WHERE fts_chat_messages "
                       "MATCH 'libr'"),
              1);

    // Decks merged after the existing ones, without replacing an id that exists.
    EXPECT_EQ(count(c, "SELECT position FROM vocab_decks WHERE id = 'd-old'"), 5);
    EXPECT_EQ(*c.query_optional_text("SELECT name FROM vocab_decks WHERE id = 'd-same'"),
              std::optional<std::string>("Vocab"));

    // Card repairs: the fabricated span located, scheduled card put in review, title filled.
    auto st = c.prepare("SELECT surface_form, target_start, target_end, source_title FROM "
                        "vocab_cards WHERE card_id = 'v1'");
    ASSERT_TRUE(st.step());
    // The target word is 'kenobi' and the sentence 'General Kenobi'. "General " is eight
    // characters long, so the word starts at 8 and ends before 14. The surface form takes the
    // spelling of the sentence, with its capital K, so the search has to ignore letter case. The
    // title comes from video 1.
    EXPECT_EQ(st.get_text(0), "Kenobi");
    EXPECT_EQ(st.get_int(1), 8);
    EXPECT_EQ(st.get_int(2), 14);
    EXPECT_EQ(st.get_text(3), "Alpha");
    EXPECT_EQ(*c.query_optional_text("SELECT learning_state FROM vocab_cards WHERE card_id='v2'"),
              std::optional<std::string>("Review"));
    // The due time is the last review plus the interval in milliseconds: 1000 + 3 * 86,400,000 =
    // 259,201,000.
    EXPECT_EQ(count(c, "SELECT due_at_ms FROM vocab_cards WHERE card_id = 'v2'"),
              1000 + 3 * 86'400'000LL);

    // Day back-filled from created_at in the local zone.
    EXPECT_EQ(*c.query_optional_text("SELECT day FROM review_logs"),
              std::optional<std::string>("2023-11-14"));
    EXPECT_EQ(*c.query_optional_text("SELECT day FROM pronunciation_attempts WHERE id = 7"),
              std::optional<std::string>("2023-11-14"));

    // The same columns as a new file (their order may differ).
    TempDb fresh;
    auto fresh_db = db::Database::open(fresh.path);
    auto fc = fresh_db.locked_conn();
    auto migrated_cols = columns(c);
    // The migrated file alone has this column, kept from the old layout, so it is taken out before
    // the two layouts are compared.
    migrated_cols["sentence_cards"].erase("legacy_flag");
    EXPECT_EQ(migrated_cols, columns(*fc));
}

// A file of the previous version: its runs get their owner column, and its chat index, whose
// triggers matched rows by msg_id, is rebuilt under the messages' rowids, stays searchable, and a
// delete then removes only its own rows.
TEST(SchemaMigration, PreviousVersionGetsRunOwnersAndAChatIndexKeyedByRowid) {
    TempDb t;
    {
        auto db = db::Database::open(t.path);
        auto c = db.locked_conn();
        // Starts from a current file and turns it back: the old triggers are put in place first,
        // so that they index the two messages, then the owner column is dropped and the version
        // set to 47.
        c->execute_batch(
            "DROP TRIGGER fts_chat_ai; DROP TRIGGER fts_chat_ad; DROP TRIGGER fts_chat_au;"
            "CREATE TRIGGER fts_chat_ai AFTER INSERT ON chat_messages BEGIN "
            "INSERT INTO fts_chat_messages (msg_id, conv_id, content) "
            "VALUES (new.id, new.conv_id, new.content); END;"
            "CREATE TRIGGER fts_chat_ad AFTER DELETE ON chat_messages BEGIN "
            "DELETE FROM fts_chat_messages WHERE msg_id = old.id; END;"
            "CREATE TRIGGER fts_chat_au AFTER UPDATE ON chat_messages BEGIN "
            "DELETE FROM fts_chat_messages WHERE msg_id = old.id; "
            "INSERT INTO fts_chat_messages (msg_id, conv_id, content) "
            "VALUES (new.id, new.conv_id, new.content); END;"
            "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 't', 0, 0);"
            // An index row ahead of the messages, so the old rowids differ from theirs.
            "INSERT INTO fts_chat_messages (msg_id, conv_id, content) VALUES ('x', 'x', 'x');"
            "DELETE FROM fts_chat_messages;"
            "INSERT INTO chat_messages (id, conv_id, role, content, ts) VALUES "
            "('m1', 'c', 'user', 'bonjour tout le monde', 0),"
            "('m2', 'c', 'user', 'guten tag allerseits', 1);"
            "ALTER TABLE scheduled_runs DROP COLUMN owner;"
            "PRAGMA user_version = 47;");
    }
    auto db = db::Database::open(t.path);
    auto c = db.locked_conn();
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM pragma_table_info('scheduled_runs') "
                        "WHERE name = 'owner'"),
              1);
    // Looks at the stored SQL of the triggers. Creating them with IF NOT EXISTS would leave the
    // old ones in place under the same names, and this count would not be 0.
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                        "'fts_chat_%' AND sql LIKE '%msg_id = old.id%'"),
              0);
    // Joining on both the rowid and the message id shows that each index row sits under the rowid
    // of its own message. Matching rowids alone could pair a row with the wrong message.
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM fts_chat_messages f JOIN chat_messages m "
                        "ON m.rowid = f.rowid AND m.id = f.msg_id"),
              2);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM fts_chat_messages WHERE fts_chat_messages "
                        "MATCH 'jour'"),
              1);
    // The new delete trigger finds its row by rowid. One row left, and 'allerseits' from m2 still
    // found, shows that m1's entry went and no other.
    c->execute_batch("DELETE FROM chat_messages WHERE id = 'm1'");
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM fts_chat_messages"), 1);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM fts_chat_messages WHERE fts_chat_messages "
                        "MATCH 'allerseits'"),
              1);
}

TEST(SchemaMigration, FailingStepRestoresTheCopy) {
    TempDb t;
    {
        Connection c(t.path);
        // A sections table from an experiment without start_ms: its unique index cannot be made.
        c.execute_batch("PRAGMA journal_mode=WAL;"
                        "CREATE TABLE videos (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT "
                        "UNIQUE NOT NULL, title TEXT NOT NULL DEFAULT '', created_at DATETIME "
                        "DEFAULT CURRENT_TIMESTAMP);"
                        "INSERT INTO videos (path) VALUES ('/keep.mp4');"
                        "CREATE TABLE video_sections (id INTEGER PRIMARY KEY, video_id INTEGER);"
                        "PRAGMA user_version = 46;");
    }
    // FAIL does not throw; it records the failure and returns from the test, so the handlers below
    // do not catch it. DatabaseCorrupt is handled ahead of Error so that a report of a damaged
    // file is not taken for the expected failure.
    try {
        db::Database::open(t.path);
        FAIL() << "the migration should fail";
    } catch (const db::DatabaseCorrupt &) {
        FAIL() << "not a damaged file";
    } catch (const Error &e) {
        // The message is the outer one, which says what was done about the failure. The cause is
        // found through chain(), where the name of the absent column has to appear.
        EXPECT_EQ(e.message(), "migration failed; database restored from the pre-migrate backup");
        EXPECT_NE(e.chain().find("start_ms"), std::string::npos) << e.chain();
    }
    auto copies = t.copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].filename().string().find(".premigrate-v46-"), std::string::npos);
    // Compared byte by byte, and before the connection below is opened, since opening a file in
    // WAL mode can create the side files again.
    EXPECT_EQ(test::read_file(t.path), test::read_file(copies[0]));
    // A log left from the failed run would not belong to the restored file, and SQLite could apply
    // it to that file at the next open.
    EXPECT_FALSE(fs::exists(t.path + "-wal"));
    EXPECT_FALSE(fs::exists(t.path + "-shm"));
    Connection c(t.path);
    EXPECT_EQ(c.query_int("PRAGMA user_version"), 46);
    // The absence of subtitles shows that tables made by the script did not outlast the restore,
    // even though the failing step concerned video_sections.
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'subtitles'"), 0);
}

TEST(SchemaMigration, VersionAtOrAboveCurrentOpensWithoutScriptOrCopy) {
    // The file holds none of the program's tables, so if the script ran, videos would appear. With
    // the version one above the current, the number also has to stay as it is and not be lowered.
    for (int version : {db::schema::kSchemaVersion, db::schema::kSchemaVersion + 1}) {
        TempDb t;
        {
            Connection c(t.path);
            c.execute_batch(
                "CREATE TABLE mine (x); PRAGMA user_version = " + std::to_string(version) + ";");
        }
        auto db = db::Database::open(t.path);
        EXPECT_TRUE(t.copies().empty());
        auto c = db.locked_conn();
        EXPECT_EQ(c->query_int("PRAGMA user_version"), version);
        EXPECT_EQ(c->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'videos'"), 0);
    }
}

TEST(PreMigrationCopies, PruningKeepsTheThreeNewestOfThisDatabaseOnly) {
    TempDb t;
    {
        Connection c(t.path);
        c.execute_batch("CREATE TABLE x (a); INSERT INTO x VALUES (1); PRAGMA user_version = 46;");
    }
    // Writes a stand-alone file under the name pattern of this database's copies. The content does
    // not matter, as the pruning goes by the name.
    auto old = [&](const std::string &suffix) {
        auto p = t.dir / ("vuverodiv.db.premigrate-" + suffix);
        test::write_file(p, "old");
        return p;
    };
    auto oldest = old("v40-1000.bak");
    auto older = old("v41-2000.bak");
    // The leading plus is accepted, so this stamp reads as 3000.
    auto newer = old("v42-+3000.bak");
    auto unreadable = old("v43-notastamp.bak");
    // Both of these have very low stamps, 1 and 5. If the pruning took in other databases or other
    // extensions, they would be the first to go.
    auto other_db = t.dir / "other.db.premigrate-v1-1.bak";
    auto other_ext = old("v40-5.txt");
    test::write_file(other_db, "x");

    // Makes the new copy and prunes the older ones in the same call. Five names count, so the
    // three newest stay: the one stamped 3000, the new copy and the one whose stamp cannot be
    // read.
    auto copy = db::migrate::snapshot_db(t.path);
    EXPECT_TRUE(fs::exists(copy));
    // Sorted: 1000, 2000, 3000, now, unreadable (as newest): the two oldest go.
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(newer));
    EXPECT_TRUE(fs::exists(unreadable));
    EXPECT_TRUE(fs::exists(other_db));
    EXPECT_TRUE(fs::exists(other_ext));
    EXPECT_FALSE(fs::exists(fs::path(copy.string() + ".partial")));
}

TEST(PreMigrationCopies, SnapshotTimestamps) {
    // All 128 bits set, the largest value there is. It stands for a stamp that cannot be read, and
    // because it sorts as the newest, a file with an odd name is kept and not pruned first.
    constexpr auto kMax = ~static_cast<unsigned __int128>(0);
    // The stamp is the text between the last dash and .bak: digits, with a plus allowed in front.
    // Zero is a valid stamp. An empty number, a letter among the digits or another extension gives
    // kMax, and so does the long row of nines, which is above the 128-bit limit of about 3.4 *
    // 10^38.
    const std::pair<const char *, unsigned __int128> cases[] = {
        {"/d/vuverodiv.db.premigrate-v46-1700000000000.bak", 1700000000000},
        {"x-+12.bak", 12},
        {"x-0.bak", 0},
        {"x-12.tmp", kMax},
        {"x-.bak", kMax},
        {"x-+.bak", kMax},
        {"x-1a.bak", kMax},
        {"x-999999999999999999999999999999999999999999.bak", kMax},
        {"nodash.bak", kMax},
    };
    for (auto [name, want] : cases)
        EXPECT_TRUE(db::migrate::snapshot_timestamp(name) == want) << name;
}

TEST(SchemaMigration, ProcessesOpeningAtOnceMigrateOnceAndAllSucceed) {
    // Each open holds its own descriptor of the lock file, so threads contend as processes do.
    for (bool old_layout : {true, false}) {
        TempDb t;
        if (old_layout)
            build_old_layout(t.path);
        // Sized once and not changed afterwards, because each thread holds a reference to its own
        // element. Since no two threads write the same string, no lock is needed.
        std::vector<std::string> errors(6);
        std::vector<std::thread> openers;
        for (auto &error : errors)
            openers.emplace_back([&t, &error] {
                // An exception that leaves a thread function ends the program, so it is turned
                // into text here and checked on the main thread.
                try {
                    auto db = db::Database::open(t.path);
                    // All six write the same key, so the upsert keeps a later one from failing on
                    // the primary key. The write also shows that each opener got a database with
                    // app_settings in place.
                    db.locked_conn()->execute_batch(
                        "INSERT INTO app_settings (key, value) VALUES ('k', 'v') "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value;");
                } catch (const std::exception &e) {
                    error = e.what();
                }
            });
        // Joining comes before reading errors; until then the threads may still be writing to
        // them.
        for (auto &o : openers)
            o.join();
        for (const auto &e : errors)
            EXPECT_EQ(e, "") << (old_layout ? "old layout" : "new file");
        // One copy for six openers means that the first to get the lock migrated and the others
        // then found the version current. A new file has nothing to copy, so none is made.
        EXPECT_EQ(t.copies().size(), old_layout ? 1u : 0u);
        Connection c(t.path);
        EXPECT_EQ(count(c, "PRAGMA user_version"), db::schema::kSchemaVersion);
        // The two videos of build_old_layout, neither lost nor doubled by the openers that waited.
        if (old_layout)
            EXPECT_EQ(count(c, "SELECT COUNT(*) FROM videos"), 2);
    }
}
