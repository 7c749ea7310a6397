// The memory's statistics and health: the per-video comparison of bookkeeping rows with vector
// rows and its order, and the four commands' JSON forms through the command table.
#include "search/memory/health.hpp"

#include <gtest/gtest.h>

#include "search/media_search.hpp"
#include "search/memory/bookkeeping.hpp"
#include "search/memory/memory.hpp"
#include "support/command_fixture.hpp"
#include "support/library_rows.hpp"

namespace lumora::memory {
namespace {

using nlohmann::json;

// Video 3 has ten bookkeeping rows and seven matching vector ids, so its shortfall puts it first
// although "z short" sorts last. The two complete videos then go by bytes: "B" (0x42) comes before
// "a" (0x61).
TEST(MemoryHealth, ShortVideosFirstThenTitlesInByteOrder) {
    std::vector<db::MemoryRecordMin> rows;
    std::unordered_set<std::string> ids = {"vector-only"}; // no bookkeeping row: counts nowhere
    for (int i = 0; i < 10; ++i) {
        rows.push_back({"short" + std::to_string(i), 3, "z short"});
        if (i < 7)
            ids.insert("short" + std::to_string(i));
    }
    rows.push_back({"a1", 1, "a"});
    rows.push_back({"b1", 2, "B"});
    // Video 2's rows disagree on the title; the expected entry counts both rows and keeps "B", the
    // title of the first one.
    rows.push_back({"b2", 2, "later title"});
    ids.insert({"a1", "b1", "b2"});
    const std::vector<VideoMemoryHealth> expected = {
        {3, "z short", 10, 7}, {2, "B", 2, 2}, {1, "a", 1, 1}};
    EXPECT_EQ(compute_health(rows, ids), expected);

    // Nothing in the vector table: every video is short, ordered by title ("a" before "ab").
    const std::vector<db::MemoryRecordMin> two = {{"x", 5, "ab"}, {"y", 6, "a"}};
    const std::vector<VideoMemoryHealth> none = {{6, "a", 1, 0}, {5, "ab", 1, 0}};
    EXPECT_EQ(compute_health(two, {}), none);
}

class MemoryCommandsTest : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        auto memory = std::make_shared<MemoryState>();
        memory->db_path = (home_.path() / "memory_lancedb").string();
        // The state registry takes over ownership, so memory_ is a plain borrowed pointer and must
        // not be deleted here.
        memory_ = &app_.app.states().manage(std::move(memory));
    }
    // Writes the bookkeeping side alone. A test adds vector rows separately, which is how the two
    // sides are made to disagree.
    void bookkeep(const std::string &id, std::int64_t video, const std::string &title) {
        db::upsert_memory_record(db(), id, video, title, 0, 1, "text");
    }
    MemoryState *memory_ = nullptr;
};

TEST_F(MemoryCommandsTest, NothingIndexed) {
    // Comparing the dumped text pins the order of the keys too, which comparing JSON objects would
    // not.
    EXPECT_EQ(call("memory_stats").value.dump(), R"({"total":0,"videoCount":0})");
    EXPECT_EQ(ok("memory_get_indexed_video_ids"), json::array());
    EXPECT_EQ(ok("memory_health"), json::array());
}

TEST_F(MemoryCommandsTest, HealthComparesBookkeepingWithTheVectorTable) {
    bookkeep("smem_7_c1", 7, "Seven");
    bookkeep("smem_7_c2", 7, "Seven");
    bookkeep("smem_8_c1", 8, "Eight");
    EXPECT_EQ(call("memory_stats").value.dump(), R"({"total":3,"videoCount":2})");
    auto ids = ok("memory_get_indexed_video_ids");
    // The command's answer is sorted first, so the check does not depend on the order in which it
    // lists the videos.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, json::array({7, 8}));
    // No vector table yet: every actual count is 0.
    EXPECT_EQ(ok("memory_health"), json::parse(R"([
        {"videoId":8,"title":"Eight","metaCount":1,"actualCount":0},
        {"videoId":7,"title":"Seven","metaCount":2,"actualCount":0}])"));

    // Health matches by row id: two of these ids are video 7's bookkeeping ids, while
    // "smem_8_unrelated" matches none and adds to neither video. Video 7 thus reaches 2 of 2 and
    // video 8 stays at 0 of 1, which keeps it first.
    std::vector<media_search::NoteRecord> records;
    for (const char *id : {"smem_7_c1", "smem_7_c2", "smem_8_unrelated"})
        records.push_back({id, "subtitle_memory", 1, 7, "Seven", 0, 1, "text", {1, 0}});
    media_search::write_records(memory_->db_path, records);
    EXPECT_EQ(call("memory_health").value.dump(),
              R"([{"videoId":8,"title":"Eight","metaCount":1,"actualCount":0},)"
              R"({"videoId":7,"title":"Seven","metaCount":2,"actualCount":2}])");
}

// The bookkept videos differ in the form of their row id: "_5" makes one outdated, while "_c5"
// keeps the other off the list. A video without cues is not listed either, and cueCount counts
// cues, not chunks.
TEST_F(MemoryCommandsTest, UnindexedVideosAreMissingOrOutdated) {
    const auto missing = test::add_video(db(), "Missing");
    test::add_cue(db(), missing, 0, "one");
    test::add_cue(db(), missing, 1, "two");
    const auto outdated = test::add_video(db(), "Outdated");
    test::add_cue(db(), outdated, 0, "one");
    bookkeep("smem_" + std::to_string(outdated) + "_5", outdated, "Outdated");
    const auto current = test::add_video(db(), "Current");
    test::add_cue(db(), current, 0, "one");
    bookkeep("smem_" + std::to_string(current) + "_c5", current, "Current");
    test::add_video(db(), "No subtitles");
    EXPECT_EQ(
        ok("memory_unindexed_videos"),
        json::array(
            {{{"videoId", missing}, {"title", "Missing"}, {"cueCount", 2}, {"reason", "missing"}},
             {{"videoId", outdated},
              {"title", "Outdated"},
              {"cueCount", 1},
              {"reason", "outdated"}}}));
}

} // namespace
} // namespace lumora::memory
