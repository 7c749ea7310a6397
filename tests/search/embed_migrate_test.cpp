// The embedding-model migration: the marker, the order of the run and its log lines, tables
// rewritten with every scalar value kept, failures that change nothing (embedding, writing), and
// writers that wait for the rewrite instead of being lost.
#include "search/embed_migrate.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "search/media_search.hpp"
#include "search/mistakes_search.hpp"
#include "search/text_embed/text_embed.hpp"
#include "search/vector_db/store.hpp"
#include "search/vector_db/write_gate.hpp"
#include "support/database_fixture.hpp"
#include "support/fake_mcp.hpp"
#include "support/test_support.hpp"

namespace lumora::embed_migrate {
namespace {

namespace fs = std::filesystem;
using media_search::NoteRecord;
using media_search::NoteRow;
using mistakes_search::MistakeRecord;
using mistakes_search::StoredMistake;
using namespace std::chrono_literals;

// A vector of `width` that depends on the text and on a seed standing for the model, so tests
// can tell which "model" made a stored vector (every value lies in (seed, seed + 1]). Each lane
// comes from the text's hash, so different texts get different vectors: rows tied in distance
// would leave the order of a nearest-neighbour search to the scan.
std::vector<float> vector_of(const std::string &text, std::size_t width, float seed) {
    const std::size_t h = std::hash<std::string>{}(text);
    std::vector<float> v(width);
    for (std::size_t k = 0; k < width; ++k)
        v[k] = seed + static_cast<float>(1 + ((h >> (k * 4 % 64)) & 15)) / 16.0f;
    return v;
}

class StubEmbedder final : public vector_db::Embedder {
  public:
    StubEmbedder(std::size_t width, float seed) : width(width), seed(seed) {}
    std::vector<float> embed_query(const std::string &text) override {
        return vector_of(text, width, seed);
    }
    std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &texts) override {
        {
            std::lock_guard lock(mutex);
            seen.insert(seen.end(), texts.begin(), texts.end());
        }
        if (hook)
            hook(texts);
        std::vector<std::vector<float>> out;
        for (const auto &t : texts)
            out.push_back(t == short_text ? std::vector<float>(width - 1, seed)
                                          : vector_of(t, width, seed));
        return out;
    }
    bool saw(const std::string &text) {
        std::lock_guard lock(mutex);
        return std::find(seen.begin(), seen.end(), text) != seen.end();
    }

    std::size_t width;
    float seed;
    std::string short_text; // embedded one value short: no write accepts it
    std::function<void(const std::vector<std::string> &)> hook;
    std::mutex mutex;
    std::vector<std::string> seen;
};

NoteRow note(int i) {
    return {"smem_" + std::to_string(i) + "_c" + std::to_string(i),
            i % 2 ? "subtitle_memory" : "study_note",
            1000 + i,
            i % 7,
            "Title " + std::to_string(i % 7),
            i * 1.5,
            i * 1.5 + 0.25,
            "line number " + std::to_string(i)};
}

StoredMistake mistake(int i, const std::string &category = "grammar") {
    return {"m" + std::to_string(i),
            "speaker-" + std::to_string(i % 3),
            category,
            "mistake text " + std::to_string(i),
            i % 5,
            1'700'000'000'000 + i};
}

void write_notes(const fs::path &folder, const std::vector<NoteRow> &rows, vector_db::Embedder &e) {
    auto [records, failed] = media_search::embed_records(rows, e);
    ASSERT_EQ(failed, 0u);
    media_search::write_records(folder, std::move(records));
}

void write_mistakes(const fs::path &folder, const std::vector<StoredMistake> &rows,
                    vector_db::Embedder &e) {
    auto [records, failed] = mistakes_search::embed_records(rows, e);
    ASSERT_EQ(failed, 0u);
    mistakes_search::write_records(folder, std::move(records));
}

template <typename Row> std::vector<Row> sorted(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.id < b.id; });
    return rows;
}

// Every stored (id, vector) of a table.
std::map<std::string, std::vector<float>> vectors_of(const fs::path &folder,
                                                     const std::string &table_name) {
    std::map<std::string, std::vector<float>> out;
    auto store = vector_db::Store::open_existing(folder);
    if (!store)
        return out;
    auto table = store->open_table(table_name);
    for (const auto &b : table.query({"id", "embedding"}, {}, 1'000'000)) {
        const auto &ids = std::get<std::vector<std::string>>(*b.column("id"));
        const auto &vs = std::get<vector_db::Vectors>(*b.column("embedding"));
        for (std::size_t r = 0; r < ids.size(); ++r)
            out[ids[r]] = std::vector<float>(vs.values.begin() + r * vs.width,
                                             vs.values.begin() + (r + 1) * vs.width);
    }
    return out;
}

std::vector<std::string> table_names(const fs::path &folder) {
    auto store = vector_db::Store::open_existing(folder);
    return store ? store->table_names() : std::vector<std::string>{};
}

class EmbedMigrateTest : public test::DatabaseTest {
  protected:
    EmbedMigrateTest() : DatabaseTest("lumora-embed-migrate") {}
    void SetUp() override {
        DatabaseTest::SetUp();
        memory = dir_ / "memory_lancedb";
        learner = dir_ / "learner_lancedb";
        saved = dir_ / "saved_lancedb";
    }
    Model model_of(vector_db::Embedder &e, std::string marker = "new-model/384") {
        return {&e, std::move(marker), nullptr};
    }
    std::size_t note_vectors() const {
        return static_cast<std::size_t>(db_->with_conn(
            [](db::Connection &c) { return c.query_int("SELECT COUNT(*) FROM note_embeddings"); }));
    }
    void add_note_vector() const {
        db_->with_conn([](db::Connection &c) {
            c.execute_batch(
                "INSERT INTO note_embeddings VALUES ('n', 't', 1, 1, 'v', 0, 'x', x'00')");
        });
    }

    fs::path memory, learner, saved;
    StubEmbedder old_model{4, 0.0f};
};

TEST_F(EmbedMigrateTest, MarkerNamesTheModelAndTheWidth) {
    EXPECT_EQ(marker_value(text_embed::kBgeSmallEn), "bge-small-en-v1.5/384");
    EXPECT_EQ(marker_value(text_embed::kMultilingualE5Small), "multilingual-e5-small/384");
    EXPECT_TRUE(needs_migration(*db_, "a/384"));
    db_->setting_set(kMarkerKey, "a/384");
    EXPECT_FALSE(needs_migration(*db_, "a/384"));
    EXPECT_TRUE(needs_migration(*db_, "A/384"));
}

TEST_F(EmbedMigrateTest, EqualMarkerOpensNoStoreAndLogsNothing) {
    db_->setting_set(kMarkerKey, "new-model/384");
    add_note_vector();
    // A store that fails to open as soon as anything opens it.
    fs::create_directories(memory);
    test::write_file(memory / vector_db::kStoreFileName, "not a database at all");
    StubEmbedder e{4, 1.0f};
    test::LogCapture log;
    migrate_at_startup(*db_, memory, learner, saved, model_of(e));
    EXPECT_EQ(log.text().find("embed migration"), std::string::npos);
    EXPECT_EQ(note_vectors(), 1u);
    EXPECT_TRUE(e.seen.empty());
}

TEST_F(EmbedMigrateTest, FirstStartWithoutStoresEmptiesNoteVectorsAndWritesTheMarker) {
    add_note_vector();
    StubEmbedder e{4, 1.0f};
    test::LogCapture log;
    migrate_at_startup(*db_, memory, learner, saved, model_of(e));
    const std::string text = log.text();
    EXPECT_NE(text.find("[INFO] embed migration: starting"), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO] embed migration: done"), std::string::npos) << text;
    EXPECT_EQ(note_vectors(), 0u);
    EXPECT_EQ(db_->setting_get(kMarkerKey), "new-model/384");
    EXPECT_FALSE(fs::exists(memory)) << "no store is made where there was none";
}

TEST_F(EmbedMigrateTest, EmptyTablesAreDroppedAndNotRecreated) {
    write_notes(memory, {note(1)}, old_model);
    media_search::delete_by_filter(memory, {std::nullopt, note(1).video_id});
    write_mistakes(learner, {mistake(1)}, old_model);
    mistakes_search::open_if_exists(learner)->delete_rows({});
    StubEmbedder e{4, 1.0f};
    run(*db_, memory, learner, saved, model_of(e));
    EXPECT_EQ(table_names(memory), std::vector<std::string>{});
    EXPECT_EQ(table_names(learner), std::vector<std::string>{});
    EXPECT_EQ(db_->setting_get(kMarkerKey), "new-model/384");
}

// More rows than one page, and a new vector width: every scalar value survives, every vector is
// the new model's, and the full-text index and filters work on the new table.
TEST_F(EmbedMigrateTest, RewritesEveryTableKeepingEveryScalarValue) {
    std::vector<NoteRow> notes;
    for (int i = 0; i < static_cast<int>(kPageRows) + 70; ++i)
        notes.push_back(note(i));
    write_notes(memory, notes, old_model);
    std::vector<StoredMistake> mistakes = {mistake(1), mistake(2, "it's \"quoted\""), mistake(3)};
    write_mistakes(learner, mistakes, old_model);
    const std::vector<StoredMistake> kept = {mistake(4, "saved")};
    write_mistakes(saved, kept, old_model);

    StubEmbedder e{8, 1.0f};
    run(*db_, memory, learner, saved, model_of(e));

    EXPECT_EQ(sorted(media_search::read_all_rows(memory)), sorted(notes));
    EXPECT_EQ(sorted(mistakes_search::read_all_rows(learner)), sorted(mistakes));
    EXPECT_EQ(mistakes_search::read_all_rows(saved), kept);
    for (const auto &[folder, table] :
         {std::pair{memory, "media_search"}, {learner, "mistakes"}, {saved, "mistakes"}}) {
        for (const auto &[id, v] : vectors_of(folder, table)) {
            ASSERT_EQ(v.size(), 8u) << id;
            EXPECT_GE(*std::min_element(v.begin(), v.end()), 1.0f) << id << " keeps an old vector";
        }
        EXPECT_EQ(table_names(folder), std::vector<std::string>{table});
    }
    const auto by_id = vectors_of(memory, "media_search");
    EXPECT_EQ(by_id.at(note(5).id), vector_of(note(5).text, 8, 1.0f));
    // The new table is whole: filtered and full-text searches find rows.
    const auto hits = media_search::search_hybrid_gated(
        vector_of(note(5).text, 8, 1.0f), memory, "number 5", 3,
        media_search::Filter{std::nullopt, note(5).video_id}, 100.0f);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front().id, note(5).id);
    EXPECT_EQ(mistakes_search::load_for_speaker(learner, "speaker-2").size(), 1u);
}

// The rewritten table's indexes and full-text index are kept page by page, not built at the
// swap: after two rewrites (the second's staging table meets the index names of the first) and a
// delete on the swapped table, the full-text index answers exactly as one rebuilt over the table.
TEST_F(EmbedMigrateTest, TheKeptFullTextIndexAnswersAsARebuiltOne) {
    std::vector<NoteRow> notes;
    for (int i = 0; i < static_cast<int>(kPageRows) + 70; ++i)
        notes.push_back(note(i));
    write_notes(memory, notes, old_model);
    StubEmbedder e{4, 1.0f};
    const std::string file = (memory / vector_db::kStoreFileName).string();
    auto indexes = [&] {
        db::Connection c(file);
        return c.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name "
                           "= 'media_search'");
    };
    for (int rewrite = 0; rewrite < 2; ++rewrite) {
        run(*db_, memory, learner, saved, model_of(e));
        EXPECT_EQ(indexes(), 2) << "the filtered columns' indexes, rewrite " << rewrite;
    }
    EXPECT_EQ(table_names(memory), std::vector<std::string>{"media_search"});
    media_search::delete_by_filter(memory, {std::nullopt, note(3).video_id});

    // Every match of a few queries with its bm25 rank and its text, read from the table the
    // index names as its content.
    using Answer = std::tuple<std::int64_t, double, std::string>;
    auto answers = [&] {
        db::Connection c(file);
        std::vector<Answer> out;
        for (const char *query : {"number", "line AND 12", "\"number 2\"", "5"}) {
            auto st = c.prepare("SELECT rowid, bm25(media_search_fts), text FROM media_search_fts "
                                "WHERE media_search_fts MATCH ? ORDER BY 2, 1");
            st.bind(1, std::string(query));
            while (st.step())
                out.emplace_back(st.get_int(0), st.get_double(1), st.get_text(2));
        }
        return out;
    };
    const auto kept = answers();
    ASSERT_FALSE(kept.empty());
    db::Connection c(file);
    c.execute_batch("INSERT INTO media_search_fts (media_search_fts) VALUES ('integrity-check')");
    c.execute_batch("INSERT INTO media_search_fts (media_search_fts) VALUES ('rebuild')");
    EXPECT_EQ(answers(), kept);
    for (const auto &[row, rank, text] : kept)
        EXPECT_NE(text, note(3).text) << "a deleted row stays out of the index";
}

TEST_F(EmbedMigrateTest, FailedChunksAbortBeforeAnyChangeAndTheNextStartRetries) {
    std::vector<NoteRow> notes;
    for (int i = 0; i < 40; ++i)
        notes.push_back(note(i));
    write_notes(memory, notes, old_model);
    write_mistakes(learner, {mistake(1)}, old_model);
    write_mistakes(saved, {mistake(2, "saved")}, old_model);
    const auto media_before = vectors_of(memory, "media_search");
    add_note_vector();

    // Model files missing: every chunk fails.
    text_embed::EmbeddingService missing([this] { return dir_ / "models"; });
    missing.set_model_dir(dir_ / "no-model-here");
    vector_db::LocalEmbedder failing(missing);
    StubEmbedder watch{4, 2.0f};
    watch.hook = [&](const std::vector<std::string> &texts) { failing.embed_passages(texts); };
    test::LogCapture log;
    migrate_at_startup(*db_, memory, learner, saved, model_of(watch));
    const std::string text = log.text();
    EXPECT_NE(text.find("[ERROR] embed migration failed (will retry next launch): media_search "
                        "re-embed had 40 failed chunk(s); aborting before drop"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("media_search: embed error: "), std::string::npos);
    EXPECT_EQ(vectors_of(memory, "media_search"), media_before);
    EXPECT_FALSE(watch.saw(mistake(1).text)) << "the learner tables are not touched";
    EXPECT_FALSE(watch.saw(mistake(2, "saved").text));
    EXPECT_EQ(db_->setting_get(kMarkerKey), std::nullopt);
    EXPECT_EQ(note_vectors(), 1u);

    // The next start tries again, and with the model in place it goes through.
    StubEmbedder working{4, 1.0f};
    EXPECT_TRUE(needs_migration(*db_, "new-model/384"));
    migrate_at_startup(*db_, memory, learner, saved, model_of(working));
    EXPECT_EQ(db_->setting_get(kMarkerKey), "new-model/384");
    EXPECT_TRUE(working.saw(mistake(1).text));
    EXPECT_EQ(vectors_of(memory, "media_search").at(note(3).id), vector_of(note(3).text, 4, 1.0f));
}

TEST_F(EmbedMigrateTest, AFailedWriteLeavesTheOldRowsInPlace) {
    std::vector<NoteRow> notes;
    for (int i = 0; i < static_cast<int>(kPageRows) + 50; ++i)
        notes.push_back(note(i));
    write_notes(memory, notes, old_model);
    const auto before = vectors_of(memory, "media_search");
    // The first page is written to the new table; a row of the second cannot be.
    StubEmbedder e{4, 1.0f};
    e.short_text = note(static_cast<int>(kPageRows) + 10).text;
    EXPECT_EQ(test::error_of([&] { run(*db_, memory, learner, saved, model_of(e)); }),
              "Failed to build RecordBatch for media_search");
    EXPECT_EQ(sorted(media_search::read_all_rows(memory)), sorted(notes));
    EXPECT_EQ(vectors_of(memory, "media_search"), before);
    EXPECT_EQ(table_names(memory), std::vector<std::string>{"media_search"});
    {
        db::Connection c((memory / vector_db::kStoreFileName).string());
        EXPECT_EQ(c.query_int("SELECT count(*) FROM sqlite_master WHERE tbl_name LIKE "
                              "'media\\_search\\_rewrite%' ESCAPE '\\'"),
                  0)
            << "the staging table goes with its indexes and full-text index";
    }
    EXPECT_EQ(db_->setting_get(kMarkerKey), std::nullopt);
    // Searches still work on the old table.
    EXPECT_FALSE(media_search::search_hybrid_gated(vector_of(note(1).text, 4, 0.0f), memory, "line",
                                                   3, std::nullopt, 100.0f)
                     .empty());
}

// Rows read before a writer's change and swapped in after it would undo the change (a deleted
// video's rows back) or lose it; writers wait for the swap instead, and other stores do not.
TEST_F(EmbedMigrateTest, WritersWaitForTheRewriteAndTheirChangesStay) {
    write_mistakes(learner, {mistake(1), mistake(2)}, old_model);
    write_notes(memory, {note(1), note(3)}, old_model);
    StubEmbedder e{4, 1.0f};
    std::future<void> recording, deleting;
    auto held_back = [](const fs::path &folder) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (vector_db::WriteGate::waiting(folder) == 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return vector_db::WriteGate::waiting(folder);
    };
    e.hook = [&](const std::vector<std::string> &texts) {
        if (texts.front() == note(1).text && !deleting.valid()) {
            // The video is removed from the memory while its rows are being re-embedded.
            deleting = std::async(std::launch::async, [&] {
                media_search::delete_by_filter(memory, {std::nullopt, note(1).video_id});
            });
            EXPECT_EQ(held_back(memory), 1u) << "the delete waits";
        }
        if (texts.front() == mistake(1).text && !recording.valid()) {
            recording = std::async(std::launch::async, [&] {
                mistakes_search::write_records(learner, {{"m9", "speaker-9", "grammar", "late one",
                                                          0, 1, vector_of("late one", 4, 1.0f)}});
            });
            EXPECT_EQ(held_back(learner), 1u) << "the writer waits";
            // Another store's writers do not wait.
            auto other = std::async(std::launch::async, [&] { write_notes(saved, {note(2)}, e); });
            EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
        }
    };
    run(*db_, memory, learner, saved, model_of(e));
    deleting.get();
    recording.get();
    EXPECT_EQ(media_search::read_all_rows(memory), std::vector<NoteRow>{note(3)});
    EXPECT_EQ(mistakes_search::get_indexed_ids(learner),
              (std::unordered_set<std::string>{"m1", "m2", "m9"}));
}

// The real embedding service over the generated models: the English model, then the
// multilingual one once its files are installed, each leaving its own marker and its own
// passage vectors (the multilingual with its "passage: " prefix).
TEST_F(EmbedMigrateTest, InstallingTheMultilingualModelMigratesToIt) {
    const fs::path fixtures = LUMORA_TEXT_FIXTURES;
    const fs::path models = dir_ / "models";
    auto install = [&](const fs::path &to, const std::string &tokenizer) {
        fs::create_directories(to);
        fs::copy_file(fixtures / "text.onnx", to / "model.onnx");
        fs::copy_file(fixtures / tokenizer / "tokenizer.json", to / "tokenizer.json");
    };
    install(dir_ / "english", "wordpiece");
    write_notes(memory, {note(1), note(2)}, old_model);
    write_mistakes(saved, {mistake(3, "saved")}, old_model);

    auto migrate_with = [&](text_embed::EmbeddingService &service) {
        service.set_model_dir(dir_ / "english");
        vector_db::LocalEmbedder embedder(service);
        migrate_at_startup(*db_, memory, learner, saved,
                           model_of(embedder, marker_value(service.active_model())));
    };
    text_embed::EmbeddingService english([&] { return models; });
    migrate_with(english);
    EXPECT_EQ(db_->setting_get(kMarkerKey), "bge-small-en-v1.5/384");
    EXPECT_EQ(vectors_of(memory, "media_search").at(note(1).id),
              english.embed_one(note(1).text, false));

    install(models / text_embed::kMultilingualFolder, "unigram");
    text_embed::EmbeddingService multilingual([&] { return models; });
    migrate_with(multilingual);
    EXPECT_EQ(db_->setting_get(kMarkerKey), "multilingual-e5-small/384");
    const auto passage = multilingual.embed_one(note(1).text, false);
    EXPECT_EQ(vectors_of(memory, "media_search").at(note(1).id), passage);
    EXPECT_NE(passage, multilingual.embed_one(note(1).text, true));
    EXPECT_EQ(vectors_of(saved, "mistakes").at("m3"),
              multilingual.embed_one(mistake(3, "saved").text, false));
    EXPECT_EQ(mistakes_search::read_all_rows(saved),
              std::vector<StoredMistake>{mistake(3, "saved")});
}

} // namespace
} // namespace lumora::embed_migrate
