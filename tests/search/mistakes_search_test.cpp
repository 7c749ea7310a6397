/*
 * Runs the mistakes table through its life in a vector store: records with embeddings are written,
 * read back whole or by speaker, refused when their widths clash, and dropped. Tests on the
 * fixture get a temporary folder and a store path inside it that does not exist until something
 * creates it there. Errors are compared by exact text, so rewording a message breaks tests here.
 * The embedding test needs no folder: it turns stored rows back into records through a fake
 * embedder that picks its answer from the first text of each chunk.
 */
#include "search/mistakes_search.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/test_support.hpp"

namespace lumora::mistakes_search {
namespace {

namespace fs = std::filesystem;

// `width` is the embedding's length and `fill` the value at each position; the text is derived
// from the id, so a row read back can be tied to its record.
MistakeRecord mistake(const std::string &id, const std::string &speaker, std::size_t width = 384,
                      float fill = 0.25f) {
    return {id,
            speaker,
            "grammar",
            "text of " + id,
            9,
            1'700'000'000'000,
            std::vector<float>(width, fill)};
}

class MistakesSearch : public ::testing::Test {
  protected:
    void TearDown() override { fs::remove_all(root); }
    // Must stay declared before `root`, which refers into it, and `root` before `store`, which is
    // built from it: members are initialised in declaration order.
    const test::TempDir root_tmp{"lumora-mistakes"};
    const std::filesystem::path &root = root_tmp.path();
    fs::path store = root / "learner_lancedb";
};

TEST_F(MistakesSearch, WritesReadBackAndDrop) {
    // Writing no records creates no folder, and reading or dropping a store that is absent is not
    // an error.
    write_records(store, {});
    EXPECT_FALSE(fs::exists(store));
    EXPECT_TRUE(get_indexed_ids(store).empty());
    EXPECT_TRUE(load_for_speaker(store, "s1").empty());
    EXPECT_TRUE(read_all_rows(store).empty());
    drop_table(store);

    std::vector<MistakeRecord> bad = {mistake("a", "s1"), mistake("b", "s1", 383)};
    EXPECT_EQ(test::error_of([&] { build_batch(bad); }),
              "embedding 1 has 383 values, the first has 384");
    // The widths are checked before the store is touched, so a refused first write leaves no
    // folder behind.
    EXPECT_THROW(write_records(store, bad), Error);
    EXPECT_FALSE(fs::exists(store));
    EXPECT_EQ(test::error_of([&] { build_batch(std::vector{mistake("z", "s1", 0)}); }),
              "Failed to build RecordBatch for mistakes");

    write_records(store, {mistake("a", "s1", 384, 0.5f), mistake("b", "s2")});
    write_records(store, {mistake("c", "s1")});
    EXPECT_EQ(get_indexed_ids(store), (std::unordered_set<std::string>{"a", "b", "c"}));
    const auto rows = load_for_speaker(store, "s1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "text of a");
    EXPECT_EQ(rows[0].embedding, std::vector<float>(384, 0.5f));
    const auto all = read_all_rows(store);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], (StoredMistake{"b", "s2", "grammar", "text of b", 9, 1'700'000'000'000}));
    // The first write fixed the table's width at 384, so 512 values are refused and the three rows
    // stay as they were.
    EXPECT_EQ(test::error_of([&] { write_records(store, {mistake("w", "s1", 512)}); }),
              "Failed to add rows to the vector store (mistakes table)");
    EXPECT_EQ(read_all_rows(store).size(), 3u);

    drop_table(store);
    EXPECT_TRUE(get_indexed_ids(store).empty());
    // Dropping the table also forgets its width: the next write makes a new one, here 16 wide.
    write_records(store, {mistake("d", "s1", 16)});
    EXPECT_EQ(open_if_exists(store)->width(), 16u);
}

// Every first writer of a fresh store finds no table and makes it; those that come second must
// get the table the first made, not an error.
TEST_F(MistakesSearch, ConcurrentFirstWritersOfAFreshStoreAllSucceed) {
    for (int round = 0; round < 3; ++round) {
        const fs::path fresh = root / ("fresh" + std::to_string(round));
        // Sized before the threads start, so each writes only its own element and no lock is
        // needed.
        std::vector<std::string> errors(20);
        std::vector<std::thread> writers;
        for (int i = 0; i < 20; ++i)
            writers.emplace_back([&, i] {
                errors[i] = test::error_of(
                    [&] { write_records(fresh, {mistake("m" + std::to_string(i), "s1", 8)}); });
            });
        for (auto &w : writers)
            w.join();
        EXPECT_EQ(errors, std::vector<std::string>(20, "<no error>")) << "round " << round;
        EXPECT_EQ(get_indexed_ids(fresh).size(), 20u);
    }
}

TEST_F(MistakesSearch, SpeakerIdsAreValuesNotSql) {
    write_records(store, {mistake("1", "O'Brien"), mistake("2", "OBrien"), mistake("3", "x")});
    EXPECT_EQ(load_for_speaker(store, "O'Brien").size(), 1u);
    // Spliced into SQL unescaped, this text would match every row; as a value it names no speaker.
    EXPECT_TRUE(load_for_speaker(store, "x' OR '1'='1").empty());
    EXPECT_TRUE(load_for_speaker(store, "o'brien").empty());
    EXPECT_EQ(speaker_filter_text("O'Brien"), "speaker_id = 'O''Brien'");
}

TEST_F(MistakesSearch, MissingColumnsAreNamed) {
    auto s = schema(4);
    s.fields.erase(s.fields.begin() + 5); // created_at
    auto db = vector_db::Store::connect(store);
    db.create_table({kTableName, s, {"speaker_id"}, std::nullopt});
    auto table = db.open_table(kTableName);
    table.append(vector_db::Batch::make(
        s, {std::vector<std::string>{"a"}, std::vector<std::string>{"s"},
            std::vector<std::string>{"c"}, std::vector<std::string>{"t"},
            std::vector<std::int64_t>{1}, vector_db::Vectors{4, {0, 0, 0, 1}}}));
    // Reading whole rows needs `created_at`, while loading by speaker below works without it.
    EXPECT_EQ(test::error_of([&] { read_all_rows(store); }),
              "mistakes: missing column 'created_at'");
    EXPECT_EQ(load_for_speaker(store, "s").size(), 1u);
}

class FailingChunks : public vector_db::Embedder {
  public:
    std::vector<float> embed_query(const std::string &) override { return {}; }
    std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &texts) override {
        if (texts.front() == "t32")
            throw Error("no model");
        if (texts.front() == "short")
            return {};
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(3, 1.0f));
    }
};

TEST(MistakesEmbedding, FailedChunksAreCountedInRows) {
    std::vector<StoredMistake> rows;
    for (int i = 0; i < 65; ++i)
        rows.push_back({"id" + std::to_string(i), "s", "c", "t" + std::to_string(i), 0, i});
    FailingChunks embedder;
    auto [records, failed] = embed_records(rows, embedder);
    // The 65 rows go out in chunks of 32: t0 to t31, t32 to t63, and t64 alone. The middle chunk
    // throws, so 32 rows fail and 32 + 1 = 33 records remain.
    EXPECT_EQ(records.size(), 33u);
    EXPECT_EQ(failed, 32u);
    std::set<std::string> got;
    for (const auto &r : records)
        got.insert(r.id);
    EXPECT_TRUE(got.contains("id64") && got.contains("id0") && !got.contains("id32"));
    rows[0].text = "short";
    // An answer with fewer vectors than texts fails the chunk just as an exception does.
    EXPECT_EQ(embed_records({rows[0]}, embedder).second, 1u);
    EXPECT_EQ(embed_records({}, embedder).second, 0u);
}

} // namespace
} // namespace lumora::mistakes_search
