/*
 * Checks the tables that record which subtitles and study notes are indexed, using the fixture's
 * database. Tests add videos, cues and index records, then compare what the listing and counting
 * functions return. The records link to the videos through the video id, and the form of a
 * record's id decides whether a video counts as indexed.
 */
#include "search/memory/bookkeeping.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/database_fixture.hpp"
#include "support/library_rows.hpp"

namespace lumora::db {
namespace {

using test::add_cue;
using test::add_video;

class SubtitleMemory : public test::DatabaseTest {
  protected:
    SubtitleMemory() : DatabaseTest("lumora-smem") {}
    void cues(std::int64_t video, int n) {
        for (int i = 0; i < n; ++i)
            add_cue(*db_, video, i, "line " + std::to_string(i));
    }
};

TEST_F(SubtitleMemory, RowsAreUpsertedListedCountedAndDeletedPerVideo) {
    EXPECT_EQ(count_memory_records(*db_), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_TRUE(get_indexed_memory_ids_for_video(*db_, 1).empty());
    // The same id is written twice: the second call replaces the first row and adds none, so four
    // calls leave three records over two videos.
    upsert_memory_record(*db_, "smem_1_c10", 1, "Old", 0, 1, "a");
    upsert_memory_record(*db_, "smem_1_c10", 1, "New", 2, 3, "b");
    upsert_memory_record(*db_, "smem_1_c12", 1, "New", 4, 5, "c");
    upsert_memory_record(*db_, "smem_2_c20", 2, "Two", 0, 1, "d");
    EXPECT_EQ(count_memory_records(*db_), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
    EXPECT_EQ(get_indexed_memory_ids_for_video(*db_, 1),
              (std::unordered_set<std::string>{"smem_1_c10", "smem_1_c12"}));
    auto videos = get_indexed_memory_video_ids(*db_);
    // Sorted before comparing, so the test does not depend on the order in which the ids are
    // returned.
    std::sort(videos.begin(), videos.end());
    EXPECT_EQ(videos, (std::vector<std::int64_t>{1, 2}));
    auto all = get_all_memory_records_min(*db_);
    std::sort(all.begin(), all.end(), [](auto &a, auto &b) { return a.id < b.id; });
    EXPECT_EQ(all.front(), (MemoryRecordMin{"smem_1_c10", 1, "New"})) << "replaced whole";

    delete_memory_records_for_video(*db_, 1);
    delete_memory_records_for_video(*db_, 77); // none to delete
    EXPECT_EQ(count_memory_records(*db_), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
}

// Counting treats an absent table as empty, while listing the video ids reports it as an error. A
// caller cannot rely on one behaving like the other.
TEST_F(SubtitleMemory, CountsWithoutTheTableAreZero) {
    db_->locked_conn()->execute_batch("DROP TABLE subtitle_memory");
    EXPECT_EQ(count_memory_records(*db_), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_THROW(get_indexed_memory_video_ids(*db_), Error);
}

TEST_F(SubtitleMemory, VideosNeedingIndexAreMissingOrOutdatedMostCuesFirst) {
    const auto a = add_video(*db_, "A"), b = add_video(*db_, "B"), big = add_video(*db_, "Big");
    const auto current = add_video(*db_, "Current"), old = add_video(*db_, "Old");
    const auto odd = add_video(*db_, "Odd");
    add_video(*db_, "No cues");
    cues(a, 40);
    cues(b, 40);
    cues(big, 90);
    cues(current, 3);
    cues(old, 3);
    cues(odd, 2);
    // One record is enough for "Current" despite its three cues, because the id has the "_c" form.
    // "Old" has such a record too, but its second id, ending in "_1", makes the whole video
    // outdated.
    upsert_memory_record(*db_, "smem_" + std::to_string(current) + "_c1", current, "C", 0, 1, "x");
    upsert_memory_record(*db_, "smem_" + std::to_string(old) + "_c1", old, "O", 0, 1, "x");
    upsert_memory_record(*db_, "smem_" + std::to_string(old) + "_1", old, "O", 0, 1, "x");
    // "Xc" is no marker: the underscore of the pattern is literal.
    upsert_memory_record(*db_, "memXc", odd, "D", 0, 1, "x");
    // In an SQL LIKE pattern a bare underscore matches any character, so unescaped it would accept
    // "memXc" and drop "Odd" from this list. The video without cues is absent, since there is
    // nothing to index.
    EXPECT_EQ(get_videos_needing_index(*db_),
              (std::vector<VideoNeedingIndex>{{big, "Big", 90, "missing"},
                                              {a, "A", 40, "missing"},
                                              {b, "B", 40, "missing"},
                                              {old, "Old", 3, "outdated"},
                                              {odd, "Odd", 2, "outdated"}}));
}

TEST_F(SubtitleMemory, StudyNoteListingsSkipOnlyTheEmptyNote) {
    const auto first = add_video(*db_, "First", "<p>one</p>", "2026-01-01 00:00:00");
    add_video(*db_, "Empty", "", "2026-03-01 00:00:00");
    // Three spaces still count as a note: only the empty string is skipped, and nothing is trimmed
    // first.
    const auto blank = add_video(*db_, "Blank", "   ", "2026-02-01 00:00:00");
    EXPECT_EQ(get_study_notes_for_index(*db_),
              (std::vector<StudyNoteRow>{{first, "First", "<p>one</p>"}, {blank, "Blank", "   "}}));
    // The browser listing puts the newest first, so the February note comes before the January
    // one, the reverse of the index listing.
    EXPECT_EQ(get_study_notes_for_browser(*db_),
              (std::vector<StudyNoteRow>{{blank, "Blank", "   "}, {first, "First", "<p>one</p>"}}));
}

} // namespace
} // namespace lumora::db
