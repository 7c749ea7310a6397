/*
 * Checks the record store through its free functions: batches go in with write_records, and
 * get_indexed_ids and load_for_speaker read them back. These take just the folder, so what one
 * call leaves for the next is on disk. Each test works in a "store" folder under its own temporary
 * root, which the fixture makes before the test and removes after it.
 */
#include "vector_db/record_store.hpp"

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "support/test_support.hpp"

namespace lumora::mistakes_search {
namespace {

namespace fs = std::filesystem;

MistakeRecord record(std::string id, std::string speaker, std::vector<float> v) {
    // Built before the return statement, because id is moved from there.
    std::string text = "text of " + id;
    return {std::move(id), std::move(speaker), "grammar", std::move(text), std::move(v), 7, 1000};
}

class RecordStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { root_ = test::make_temp_dir("lumora-store"); }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(RecordStoreTest, ReadsOfAMissingStoreAreEmptyAndCreateNothing) {
    const auto folder = root_ / "store";
    EXPECT_TRUE(get_indexed_ids(folder).empty());
    EXPECT_TRUE(load_for_speaker(folder, "spk").empty());
    // An empty batch counts as nothing to write, so it must not create the folder either.
    write_records(folder, {});
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RecordStoreTest, WritesAppendAndReadBackPerSpeakerInOrder) {
    const auto folder = root_ / "store";
    write_records(folder, {record("a", "O'Brien", {1, 2, 3}), record("b", "x", {4, 5, 6})});
    // Id "a" comes a second time and is appended, not replaced: the id set stays at three, while
    // O'Brien gets three rows, two of them from "a".
    write_records(folder, {record("c", "O'Brien", {7, 8, 9}), record("a", "O'Brien", {1, 1, 1})});
    EXPECT_EQ(get_indexed_ids(folder), (std::unordered_set<std::string>{"a", "b", "c"}));
    // The quote is only data: the speaker matches exactly, and nothing else does.
    EXPECT_EQ(load_for_speaker(folder, "O'Brien"),
              (std::vector<MistakeRow>{{"grammar", "text of a", {1, 2, 3}},
                                       {"grammar", "text of c", {7, 8, 9}},
                                       {"grammar", "text of a", {1, 1, 1}}}));
    EXPECT_TRUE(load_for_speaker(folder, "' OR '1'='1").empty());
    EXPECT_TRUE(load_for_speaker(folder, "o'brien").empty());
}

TEST_F(RecordStoreTest, BadWidthsWriteNothing) {
    const auto folder = root_ / "store";
    EXPECT_EQ(test::error_of([&] { write_records(folder, {record("a", "s", {})}); }),
              "Failed to build RecordBatch for mistakes");
    EXPECT_NE(test::error_of([&] {
                     // The first record is valid alone, but widths 2 and 1 in one batch reject
                     // both, so no id is stored.
                     write_records(folder, {record("a", "s", {1, 2}), record("b", "s", {1})});
                 }), "<no error>");
    EXPECT_TRUE(get_indexed_ids(folder).empty());
    write_records(folder, {record("a", "s", {1, 2})});
    // The width is fixed by the first write.
    EXPECT_NE(test::error_of([&] { write_records(folder, {record("b", "s", {1, 2, 3})}); }), "<no error>");
    EXPECT_EQ(get_indexed_ids(folder).size(), 1u);
}

TEST_F(RecordStoreTest, AStoreWithoutTheTableReadsEmpty) {
    const auto folder = root_ / "store";
    fs::create_directories(folder);
    db::Connection((folder / kStoreFileName).string()).execute_batch("CREATE TABLE other (x);");
    EXPECT_TRUE(get_indexed_ids(folder).empty());
    EXPECT_TRUE(load_for_speaker(folder, "s").empty());
    // The database file already exists here, so the write has to add the missing table to it.
    write_records(folder, {record("a", "s", {1})});
    EXPECT_EQ(get_indexed_ids(folder).size(), 1u);
}

} // namespace
} // namespace lumora::mistakes_search
