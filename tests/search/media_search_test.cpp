/*
 * Runs the note store against real files in a temporary folder and checks what is written,
 * searched, deleted and left behind by failures. Records go in through write_records() or, by way
 * of an embedder, index_records(). They come back through read_all_rows(), the full-text query or
 * search_hybrid_gated(), which cuts vector hits by distance and merges them with word matches by
 * rank. The ranking tests query with the zero vector, so a test picks a row's distance when it
 * builds the row. The steps of a test share one store path, where nothing exists until a write.
 */
#include "search/media_search.hpp"

#include <cmath>
#include <csignal>
#include <random>
#include <set>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "db/sqlite.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"

namespace lumora::media_search {
namespace {

namespace fs = std::filesystem;
using vector_db::SearchResult;

// Fields are filled by position, so this list must follow the member order of NoteRecord. The
// source id 7 and the times 1.5 and 3.25 are the same in every record, and the title follows the
// video id: video 1 gives "Title 1".
NoteRecord record(const std::string &id, std::int64_t video, const std::string &text,
                  std::vector<float> embedding, const std::string &type = "subtitle_memory") {
    return {id,
            type,
            7,
            video,
            "Title " + std::to_string(video),
            1.5,
            3.25,
            text,
            std::move(embedding)};
}

// A vector at squared distance `d` from the zero query vector.
std::vector<float> at(float d, std::size_t width = 4) {
    // Only the first component is set, so the squared distance to zero is v[0] * v[0], which is d
    // up to float rounding: at(0.25f) gives {0.5, 0, 0, 0}. The width must be at least 1 because
    // v[0] is written.
    std::vector<float> v(width, 0.0f);
    v[0] = std::sqrt(d);
    return v;
}

// Keeps the order of the results, so comparing with a list checks the ranking as well as the
// membership.
std::vector<std::string> ids(const std::vector<SearchResult> &results) {
    std::vector<std::string> out;
    for (const auto &r : results)
        out.push_back(r.id);
    return out;
}

class MediaSearch : public ::testing::Test {
  protected:
    void TearDown() override { fs::remove_all(root); }
    // Hybrid search from the zero vector with the English model's gate.
    std::vector<SearchResult> search(const std::string &text, std::size_t top_k = 10,
                                     const std::optional<Filter> &filter = std::nullopt) {
        // Four components match the default width of at(). A test that stores another width has to
        // build its own query.
        const std::vector<float> zero(4, 0.0f);
        return search_hybrid_gated(zero, store, text, top_k, filter, 1.0f);
    }
    // The order of these members matters: root refers into root_tmp and store is built from root,
    // and members are initialised from top to bottom.
    const test::TempDir root_tmp{"lumora-msearch"};
    const std::filesystem::path &root = root_tmp.path();
    fs::path store = root / "memory_lancedb";
};

TEST_F(MediaSearch, WritesFixTheWidthAndBadBatchesChangeNothing) {
    write_records(store, {});
    EXPECT_FALSE(fs::exists(store)) << "an empty write made the store";

    // The first batch that holds rows sets the width of the store, here 384, and later writes must
    // match it.
    std::vector<NoteRecord> first;
    for (int i = 0; i < 3; ++i)
        first.push_back(record("r" + std::to_string(i), 1, "the quiet harbour " + std::to_string(i),
                               std::vector<float>(384, 0.01f * static_cast<float>(i))));
    write_records(store, first);
    EXPECT_EQ(open_if_exists(store)->width(), 384u);

    // Packs both sides of the store into one number: table rows times 100 plus full-text hits.
    // Three rows that all match give 3 * 100 + 3 = 303, while one more row on a single side would
    // give 403 or 304. The limit of 20 keeps the hits below 100, so the two parts cannot mix.
    const auto text_hits = [&] {
        return open_if_exists(store)->count() * 100 +
               static_cast<std::int64_t>(
                   batches_to_results(open_if_exists(store)->full_text(
                                          "harbour",
                                          {"id", "source_type", "source_id", "video_id",
                                           "video_title", "start_time", "end_time", "text"},
                                          {}, 20))
                       .size());
    };
    EXPECT_EQ(text_hits(), 303);

    // This batch is even in itself, so it can be built, and it is the store that refuses 512
    // against its 384. The uneven batch below fails earlier and with another message.
    const std::string wide = test::error_of([&] {
        write_records(store, {record("w", 1, "harbour wide", std::vector<float>(512, 0.1f))});
    });
    EXPECT_EQ(wide, "Failed to add rows to the vector store in write_records");
    EXPECT_EQ(text_hits(), 303);

    // The widths add up to 384 + 383 + 385 = 1152, exactly 3 * 384, so a check of the total length
    // alone would let this batch through. Each row has to be measured.
    std::vector<NoteRecord> mixed = {record("a", 2, "harbour a", std::vector<float>(384, 0.f)),
                                     record("b", 2, "harbour b", std::vector<float>(383, 0.f)),
                                     record("c", 2, "harbour c", std::vector<float>(385, 0.f))};
    EXPECT_EQ(test::error_of([&] { build_batch(mixed); }),
              "Failed to build RecordBatch for media_search");
    // The batch is refused as a whole: row "a" has the right width and still must not get in,
    // which the unchanged 303 confirms.
    EXPECT_EQ(test::error_of([&] { write_records(store, mixed); }),
              "Failed to build RecordBatch for media_search");
    EXPECT_EQ(text_hits(), 303);

    const auto rows = read_all_rows(store);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], (NoteRow{"r1", "subtitle_memory", 7, 1, "Title 1", 1.5, 3.25,
                                "the quiet harbour 1"}));
}

// Reading, deleting, dropping and searching all accept a store that is not there. SQLite by
// default creates a file when it opens one, so the last check catches a call that leaves an empty
// store behind.
TEST_F(MediaSearch, MissingTableAnswersNothingAndCreatesNothing) {
    EXPECT_FALSE(open_if_exists(store));
    EXPECT_TRUE(read_all_rows(store).empty());
    delete_by_filter(store, Filter{.video_id = 3});
    drop_table(store);
    EXPECT_TRUE(search("anything").empty());
    EXPECT_FALSE(fs::exists(store));
}

TEST_F(MediaSearch, DeleteReachesBothSidesAndDropLetsANewWidthIn) {
    write_records(store, {record("keep", 1, "harbour lights", at(0.1f)),
                          record("gone", 2, "harbour lights", at(0.2f))});
    delete_by_filter(store, Filter{.video_id = 2});
    EXPECT_EQ(ids(search("harbour")), std::vector<std::string>{"keep"});
    auto table = open_if_exists(store);
    EXPECT_EQ(table->count(), 1);
    // A word match without a vector hit inside the gate does not appear in hybrid results, so a
    // leftover text row could go unseen above. The full-text side is therefore asked directly,
    // with a word both records held.
    const auto text_side =
        batches_to_results(table->full_text("lights",
                                            {"id", "source_type", "source_id", "video_id",
                                             "video_title", "start_time", "end_time", "text"},
                                            {}, 20));
    EXPECT_EQ(ids(text_side), std::vector<std::string>{"keep"});

    // A filter that matches no row deletes nothing; it must not be taken for an empty filter.
    delete_by_filter(store, Filter{.source_types = std::vector<std::string>{"study_note"}});
    EXPECT_EQ(open_if_exists(store)->count(), 1);

    drop_table(store);
    EXPECT_FALSE(open_if_exists(store));
    // The width belongs to the table and not to the path, so after the drop the next write may
    // choose 8 where 4 was in force.
    write_records(store, {record("wide", 1, "harbour", std::vector<float>(8, 0.0f))});
    EXPECT_EQ(open_if_exists(store)->width(), 8u);
    const std::vector<float> query(8, 0.0f);
    EXPECT_EQ(ids(search_hybrid_gated(query, store, "harbour", 5, std::nullopt, 1.0f)),
              std::vector<std::string>{"wide"});
    EXPECT_THROW(search("harbour"), Error) << "a query of another width must fail";
}

TEST_F(MediaSearch, HybridSearchGatesByDistanceAndFusesByRank) {
    // Every vector hit beyond the gate: nothing, even on an exact word match.
    write_records(store, {record("far", 1, "lighthouse keeper", at(1.5f))});
    EXPECT_TRUE(search("lighthouse keeper").empty());
    drop_table(store);

    // The rows stand on both sides of the gate: "edge" at exactly 1.0 is kept, "over" at 1.0001 is
    // not. Both "over" and "textonly" hold the word twice, yet a word match cannot bring back a
    // row that the gate refused.
    write_records(store, {record("d10", 1, "plain words", at(0.10f)),
                          record("d20", 1, "other words", at(0.20f)),
                          record("d31", 1, "the lighthouse keeper", at(0.31f)),
                          record("edge", 1, "more words", at(1.0f)),
                          record("over", 1, "lighthouse lighthouse", at(1.0001f)),
                          record("textonly", 1, "lighthouse keeper lighthouse", at(3.0f))});
    // The capital letter is deliberate input: if matching minded case, "d31" would have no word
    // match and would stay third.
    const auto hits = search("Lighthouse");
    // Third by distance and first by text (1/62 + 1/60) beats first by distance (1/60).
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"d31", "d10", "d20", "edge"}));
    ASSERT_EQ(hits.size(), 4u);
    // Taking the root of 0.31 and squaring it again can leave a rounding error, hence the
    // tolerance. The root of 1 is exact, so the edge row can be compared for equality.
    EXPECT_NEAR(hits[0].distance, 0.31f, 1e-6);
    EXPECT_EQ(hits[3].distance, 1.0f);
    EXPECT_EQ(hits[0].video_title, "Title 1");

    // No token: vector order alone.
    EXPECT_EQ(ids(search("?!")), (std::vector<std::string>{"d10", "d20", "d31", "edge"}));
    EXPECT_TRUE(search("lighthouse", 0).empty());
}

// A broken full-text side costs the turn its word matches, not its answer.
TEST_F(MediaSearch, AFailingFullTextQueryLeavesTheGatedVectorResults) {
    write_records(store, {record("near", 1, "lighthouse", at(0.2f)),
                          record("nearer", 1, "harbour", at(0.1f)),
                          record("far", 1, "lighthouse", at(2.0f))});
    // Removes the text index underneath the store and leaves the vectors alone. The connection is
    // a temporary, so it is gone before the search starts.
    db::Connection((store / vector_db::kStoreFileName).string())
        .execute_batch("DROP TABLE media_search_fts");
    const test::TempDir dir_tmp{"lumora-log"};
    logging::init({.log_dir = dir_tmp.path(), .console = nullptr});
    const auto hits = search("lighthouse");
    logging::shutdown();
    // With a working text side "near" would win with 1/61 + 1/60 against 1/60 for "nearer". Plain
    // distance order shows that the vectors alone decided, and "far" at 2.0 is still cut by the
    // gate.
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"nearer", "near"}));
    EXPECT_NE(test::read_file(dir_tmp.path() / logging::kLogFileName)
                  .find("media_search: FTS query failed, vector-only this turn: "),
              std::string::npos);
}

TEST_F(MediaSearch, TopKAndFiltersApplyBeforeTheLimit) {
    // Video 1 fills distances 0.01 to 0.25, so the two rows of video 2 at 0.9 and 0.95 are only
    // 26th and 27th by distance.
    std::vector<NoteRecord> rows;
    for (int i = 0; i < 25; ++i)
        rows.push_back(
            record("v1-" + std::to_string(i), 1, "line", at(0.01f * static_cast<float>(i + 1))));
    rows.push_back(record("v2", 2, "line", at(0.9f)));
    rows.push_back(record("note", 2, "line", at(0.95f), "study_note"));
    write_records(store, rows);
    EXPECT_EQ(search("nothing", 5).size(), 5u);
    // All 27 rows pass the gate and no text matches, yet 20 come back: the vector candidates are
    // capped at 20 however large top_k is.
    EXPECT_EQ(search("nothing", 100).size(), 20u);
    // Neither row of video 2 is among the 20 nearest, so a filter applied after that cut would
    // find nothing here.
    EXPECT_EQ(ids(search("line", 10, Filter{.video_id = 2})),
              (std::vector<std::string>{"v2", "note"}));
    EXPECT_EQ(
        ids(search("line", 10,
                   Filter{.source_types = std::vector<std::string>{"study_note"}, .video_id = 2})),
        std::vector<std::string>{"note"});
    EXPECT_TRUE(search("line", 10, Filter{.video_id = 3}).empty());
    // Each field that is set adds one condition, and the conditions are joined with AND.
    // Designated initialisers must keep the declaration order, source_types before video_id.
    EXPECT_EQ((Filter{.source_types = std::vector<std::string>{"subtitle_memory", "study_note"},
                      .video_id = 4})
                  .predicate_text(),
              "source_type IN ('subtitle_memory', 'study_note') AND video_id = 4");
}

// The full-text side: best rank first, equal ranks in row order, the limit cut after the filter.
TEST_F(MediaSearch, FullTextOrdersByRankThenRowAndFiltersBeforeTheLimit) {
    std::vector<NoteRecord> rows;
    for (int i = 0; i < 30; ++i) {
        // Every third row says the word twice and ranks higher; the rest tie.
        const bool strong = i % 3 == 0;
        // Odd numbers go to video 2 and even ones to video 1, which the filter check at the end
        // relies on.
        rows.push_back(record("r" + std::to_string(i), 1 + i % 2,
                              strong ? "harbour harbour lights" : "harbour lights at dawn",
                              at(0.5f)));
    }
    write_records(store, rows);
    // Goes to the full-text query directly, so that no distance gate or rank fusion can change the
    // order under test.
    auto hits = [&](const vector_db::Filter &filter, std::size_t limit) {
        return ids(batches_to_results(
            open_if_exists(store)->full_text("harbour",
                                             {"id", "source_type", "source_id", "video_id",
                                              "video_title", "start_time", "end_time", "text"},
                                             filter, limit)));
    };
    // Builds the expected order: the ten strong rows r0, r3 to r27 first, then the twenty tied
    // ones in row order. A limit of 12 therefore ends with r1 and r2.
    std::vector<std::string> all;
    for (int i = 0; i < 30; i += 3)
        all.push_back("r" + std::to_string(i));
    for (int i = 0; i < 30; ++i)
        if (i % 3)
            all.push_back("r" + std::to_string(i));
    EXPECT_EQ(hits({}, 100), all);
    EXPECT_EQ(hits({}, 12), std::vector<std::string>(all.begin(), all.begin() + 12));

    // Gives r3, r9, r15, r21, r27, r1, r5. Had the limit of 7 been applied before the filter, only
    // r3, r9 and r15 would be left.
    std::vector<std::string> second;
    for (const auto &id : all)
        if (std::stoi(id.substr(1)) % 2)
            second.push_back(id);
    second.resize(7);
    EXPECT_EQ(hits({{"video_id", {std::int64_t{2}}}}, 7), second);
}

// Unfiltered, the ranking scores exactly only the rows that can still place: it must answer
// bm25()'s own order whatever the texts' lengths, repeated words and ties.
TEST_F(MediaSearch, BoundedRankingAnswersTheFullRankingsTop) {
    const std::vector<std::string> words = {"quiet", "harbour", "lights", "at", "dawn", "river"};
    // The seed is fixed and the C++ standard defines the sequence of mt19937. Using % instead of a
    // distribution class, whose results differ between libraries, keeps the texts the same
    // everywhere.
    std::mt19937 rng(17);
    std::vector<NoteRecord> rows;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // Texts have 1 to 14 words. Words 0, 3, 6 and so on come from the first two entries only,
        // so every text holds "quiet" or "harbour", often repeated, and the short texts produce
        // many ties.
        const int length = 1 + static_cast<int>(rng() % 14);
        for (int w = 0; w < length; ++w)
            text += (w ? " " : "") + words[rng() % (w % 3 ? words.size() : 2)];
        rows.push_back(record("r" + std::to_string(i), 1 + i % 5, text, at(0.5f)));
    }
    write_records(store, rows);
    const std::vector<std::string> columns = {"id",          "source_type", "source_id", "video_id",
                                              "video_title", "start_time",  "end_time",  "text"};
    // A second connection to the same file asks SQLite itself for the reference ranking.
    db::Connection raw((store / vector_db::kStoreFileName).string());
    // Besides ordinary limits, the pairs cover a limit of 0 and of 1, one above the number of
    // rows, a repeated query word and a word that no row holds.
    const std::vector<std::pair<std::string, std::size_t>> queries = {
        {"harbour", 20},           {"quiet harbour", 20}, {"quiet harbour", 1}, {"quiet quiet", 5},
        {"dawn river lights", 50}, {"river", 0},          {"harbour", 5000},    {"absent", 10}};
    auto compare = [&] {
        for (const auto &[query, limit] : queries) {
            std::vector<std::string> expected;
            // bm25() returns smaller values for better matches, so ascending order puts the best
            // first. The row number settles ties, without which the expected list would not be
            // unique.
            auto st = raw.prepare("SELECT t.id FROM media_search_fts JOIN media_search AS t ON "
                                  "t._row = media_search_fts.rowid WHERE media_search_fts MATCH ? "
                                  "ORDER BY bm25(media_search_fts), t._row LIMIT ?");
            st.bind(1, vector_db::match_expression(query));
            st.bind(2, static_cast<std::int64_t>(limit));
            while (st.step())
                expected.push_back(st.get_text(0));
            EXPECT_EQ(ids(batches_to_results(
                          open_if_exists(store)->full_text(query, columns, {}, limit))),
                      expected)
                << query << " / " << limit;
        }
    };
    compare();
    // A write changes how many rows hold each word, and so every score.
    std::vector<NoteRecord> more;
    // Adds 1000 one-word and 1000 two-word texts, which also shifts the average length that bm25()
    // uses. Statistics kept from the first round would now give a wrong order.
    for (int i = 0; i < 2000; ++i)
        more.push_back(
            record("m" + std::to_string(i), 9, i % 2 ? "harbour" : "river dawn", at(0.5f)));
    write_records(store, more);
    compare();
}

TEST_F(MediaSearch, QueryTextNeverReachesTheFullTextSyntax) {
    write_records(store, {record("a", 1, "café au lait", at(0.1f)),
                          record("b", 1, "NEAR the door AND more", at(0.2f))});
    const test::TempDir dir_tmp{"lumora-log"};
    const std::filesystem::path &dir = dir_tmp.path();
    logging::init({.log_dir = dir, .console = nullptr});
    // Both rows lie inside the gate, so every query returns two. The count alone would also hold
    // if the full-text query failed and the search fell back to vectors, which is why the log must
    // stay empty.
    for (const std::string q : {"\"unbalanced", "*", "NEAR(", "a - b", "AND", "OR NOT", "x\"y\"",
                                "col:value", "^start", "(((", "'; DROP TABLE media_search; --", ""})
        EXPECT_EQ(search(q).size(), 2u) << q;
    logging::shutdown();
    EXPECT_EQ(test::read_file(dir / logging::kLogFileName), "") << "no query may fail FTS";
    fs::remove_all(dir);
    // Row "b" is second by distance but the only match for the word: 1/61 + 1/60 beats the 1/60 of
    // "a".
    EXPECT_EQ(search("door").front().id, "b");
    EXPECT_EQ(search("cafe").front().id, "a") << "diacritics are folded";
    // Punctuation only separates words, so "don't" becomes "don" and "t". Inside double quotes
    // FTS5 reads NEAR as a plain word and not as an operator.
    EXPECT_EQ(vector_db::match_expression("don't \"stop\" NEAR(x)"),
              "\"don\" OR \"t\" OR \"stop\" OR \"NEAR\" OR \"x\"");
}

TEST(RrfFuse, OrdersBySummedReciprocalRanks) {
    // Ranks count from 0: a scores 1/60 + 1/61 = 0.0331, c scores 1/62 + 1/60 = 0.0328 and b only
    // 1/61 = 0.0164.
    EXPECT_EQ(rrf_fuse({"a", "b", "c"}, {"c", "a"}, 60, 10),
              (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(rrf_fuse({}, {"x", "y"}, 60, 10), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(rrf_fuse({"a", "b", "c"}, {}, 60, 2), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(rrf_fuse({"a"}, {"a"}, 60, 0).empty());
    std::vector<SearchResult> gated(3);
    gated[0].distance = 1.0f;
    // Any ordering comparison with NaN is false, so the gate has to ask whether a row is within
    // the limit. Asking whether it is beyond the limit would let NaN through.
    gated[1].distance = std::nanf("");
    gated[2].distance = 1.0001f;
    EXPECT_EQ(gate_by_distance(gated, 1.0f).size(), 1u);
}

TEST(BatchesToResults, DistanceIsOptionalAndColumnsAreNot) {
    auto [s, batch] = build_batch(std::vector<NoteRecord>{record("a", 1, "t", at(0.5f))});
    // A batch built from records carries no distance, and the result then reports 0.0 instead of
    // failing.
    EXPECT_EQ(batches_to_results(std::vector<vector_db::Batch>{batch}).at(0).distance, 0.0f);
    vector_db::Schema partial = s;
    // The field and its column are removed at the same position, so the remaining names still line
    // up with their data.
    partial.fields.erase(partial.fields.begin() + 4); // video_title
    std::vector<vector_db::ColumnData> cols = batch.columns();
    cols.erase(cols.begin() + 4);
    const auto without = vector_db::Batch::make(partial, cols);
    EXPECT_EQ(test::error_of([&] { batches_to_results(std::vector<vector_db::Batch>{without}); }),
              "media_search: missing column 'video_title'");
    // The column exists but holds strings; asked for as integers, it is reported with the same
    // message as an absent one.
    EXPECT_EQ(test::error_of([&] { col_i64(batch, "text"); }),
              "media_search: missing column 'text'");
}

// Answers unit vectors; fails any chunk whose first text is in `failing`.
class FakeEmbedder : public vector_db::Embedder {
  public:
    // Compared with the first text of a call only, so a listed text further back in a chunk has no
    // effect.
    std::set<std::string> failing;
    std::vector<float> embed_query(const std::string &) override { return at(0.0f, 384); }
    std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &texts) override {
        if (!texts.empty() && failing.contains(texts.front()))
            throw Error("model exploded");
        std::vector<std::vector<float>> out;
        for (std::size_t i = 0; i < texts.size(); ++i)
            out.push_back(at(static_cast<float>(texts[i].size() % 3), 4));
        return out;
    }
};

TEST_F(MediaSearch, EmbeddingCountsFailedChunksInRows) {
    std::vector<NoteRow> rows;
    for (int i = 0; i < 65; ++i)
        rows.push_back(
            {"id" + std::to_string(i), "study_note", i, 4, "T", 0, 1, "row " + std::to_string(i)});
    FakeEmbedder embedder;
    embedder.failing = {"row 32"};
    const test::TempDir dir_tmp{"lumora-log"};
    const std::filesystem::path &dir = dir_tmp.path();
    logging::init({.log_dir = dir, .console = nullptr});
    // Rows are embedded in chunks of 32: rows 0 to 31 succeed, rows 32 to 63 fail together because
    // "row 32" leads them, and row 64 forms the last chunk. That makes 32 + 1 = 33 records and 32
    // failures.
    const auto [records, failed] = embed_records(rows, embedder);
    EXPECT_EQ(records.size(), 33u);
    EXPECT_EQ(failed, 32u);
    const auto [written, not_written] = index_records(store, rows, embedder);
    EXPECT_EQ(written, 33u);
    EXPECT_EQ(not_written, 32u);
    EXPECT_EQ(read_all_rows(store).size(), 33u);

    // A write that fails after embedding counts every embedded row as failed.
    fs::remove_all(store);
    // An ordinary file now stands where the store folder should be, so the store cannot be opened.
    test::write_file(store, "not a folder");
    const auto [w2, f2] = index_records(store, rows, embedder);
    EXPECT_EQ(w2, 0u);
    // The 33 embedded but unwritten rows join the 32 that could not be embedded, so the two counts
    // still add up to the input.
    EXPECT_EQ(f2, 65u);
    logging::shutdown();
    const std::string log = test::read_file(dir / logging::kLogFileName);
    fs::remove_all(dir);
    EXPECT_NE(log.find("[ERROR] media_search: embed error: model exploded"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] media_search: write error: Cannot open vector store"),
              std::string::npos)
        << log;
}

// The append the test below kills: 80,000 rows into the store at args[0], a byte on standard
// output once they are made and the write begins.
LUMORA_TEST_CHILD(media_search_long_append) {
    // All rows are made before the byte is sent, so the parent's delay is not used up by building
    // them.
    std::vector<NoteRecord> many;
    for (int i = 0; i < 80'000; ++i)
        many.push_back(record("n" + std::to_string(i), 2, "harbour " + std::to_string(i),
                              std::vector<float>(384, 0.5f)));
    (void)!::write(1, "x", 1);
    write_records(args.at(0), std::move(many));
    return 0;
}

TEST_F(MediaSearch, AKilledAppendLeavesTheTableAsItWas) {
    write_records(store, {record("before", 1, "harbour", std::vector<float>(384, 0.0f))});
    auto child = test::spawn_child("media_search_long_append", {store.string()},
                                   {.out = process::Stdio::pipe});
    char c;
    // Blocks until the child reports that its rows are ready. A result of 0 would mean that it
    // closed the pipe without getting that far.
    ASSERT_EQ(::read(child->stdout_fd(), &c, 1), 1);
    ::usleep(150'000); // inside the append, which takes seconds
    child->kill();
    const auto status = child->wait();
    // A child that finished by itself would have no kill signal in its status, and the checks
    // below would then say nothing about an interrupted write.
    ASSERT_EQ(status.signal, SIGKILL) << "the append ended before the kill: " << status.display();

    auto table = open_if_exists(store);
    EXPECT_EQ(table->count(), 1);
    EXPECT_EQ(read_all_rows(store).size(), 1u);
    const std::vector<float> query(384, 0.0f);
    EXPECT_EQ(ids(search_hybrid_gated(query, store, "harbour", 5, std::nullopt, 1.0f)),
              std::vector<std::string>{"before"});
    // The interrupted append must not leave a lock or a half-made state that stops the next
    // writer.
    write_records(store, {record("after", 1, "harbour", std::vector<float>(384, 0.0f))});
    EXPECT_EQ(open_if_exists(store)->count(), 2);
}

} // namespace
} // namespace lumora::media_search
