/*
 * Runs the sample import end to end: the media is copied into the app's data directory, and the
 * library item and its cues are written to the database. The first test imports twice, with
 * changes made in between, to show what a repeated import restores and what it keeps. The second
 * gives paths that do not exist and checks that neither disk nor database was touched.
 */
#include "subtitles/sample.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "commands/media/media.hpp"
#include "commands/state.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/srt.hpp"
#include "support/test_support.hpp"

namespace lumora::sample {
namespace {
namespace fs = std::filesystem;

class Sample : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = std::make_unique<commands::AppState>(
            db::Database::open((home_.path() / "vuverodiv.db").string()));
    }
    // The state owns the open database, whose file lies under home_, so it is released before
    // home_ is destroyed.
    void TearDown() override { state_.reset(); }
    test::TempHome home_;
    std::unique_ptr<commands::AppState> state_;
};

TEST_F(Sample, ImportYieldsTheItemAndItsCues) {
    fs::path folder = sample_folder();
    // Asserted before anything else, so that absent sample files are reported as such, with the
    // folder, and not as an import failure.
    ASSERT_TRUE(fs::exists(folder / kSampleMedia)) << folder;
    auto shipped = srt::parse_srt(folder / kSampleSubtitles);
    // The checks below index the first two cues, so a minimum is asserted before they run.
    ASSERT_GE(shipped.size(), 3u);

    auto first = commands::media::import_sample(*state_);
    fs::path copy = paths::app_data_dir() / "samples" / "sample.mp4";
    EXPECT_EQ(first["path"], copy.string());
    EXPECT_EQ(first["title"], "Sample · Lumora");
    EXPECT_TRUE(first["activatedPath"].is_null());
    EXPECT_EQ(first["isEnhanced"], false);
    ASSERT_EQ(first["subtitles"].size(), shipped.size());
    EXPECT_EQ(first["subtitles"][0]["text"], shipped[0].text);
    EXPECT_LT(first["subtitles"][0]["start_time"].get<double>(),
              first["subtitles"][1]["start_time"].get<double>());
    // Equal sizes serve as a cheap sign that the whole media file was copied.
    EXPECT_EQ(fs::file_size(copy), fs::file_size(folder / kSampleMedia));
    std::int64_t id = first["videoId"];

    // Edits, a new title and a media-only deletion are undone by the next run, except the title.
    auto cues = db::get_subtitles(state_->db, id);
    // Written with raw SQL, so only the text changes and the cue's other fields stay as imported.
    state_->db.locked_conn()->execute("UPDATE subtitles SET text = 'edited' WHERE id = ?1",
                                      cues[0].id);
    db::set_video_title(state_->db, id, "My sample");
    state_->db.locked_conn()->execute("UPDATE videos SET deleted_at = 5 WHERE id = ?1", id);
    auto again = commands::media::import_sample(*state_);
    EXPECT_EQ(again["videoId"], id);
    // The returned item carries the sample's own title, while the stored row, read further down,
    // keeps the one the user chose.
    EXPECT_EQ(again["title"], "Sample · Lumora");
    EXPECT_EQ(again["subtitles"][0]["text"], shipped[0].text);
    auto item = db::get_video_by_id(state_->db, id);
    EXPECT_EQ(item->title, "My sample");
    EXPECT_EQ(item->deleted_at, std::nullopt);
    // The second run reused the same item: the id matches and there is still a single video.
    EXPECT_EQ(db::get_all_videos(state_->db).size(), 1u);
}

TEST_F(Sample, MissingMediaTouchesNothing) {
    // The parent folder does not exist either, so the media and the subtitles are both absent; the
    // message names the media.
    fs::path missing = home_.path() / "nowhere" / "sample.mp4";
    try {
        import_sample_into_db(state_->db, missing, home_.path() / "dest",
                              home_.path() / "nowhere" / "sample.srt", kSampleTitle);
        FAIL() << "imported a missing sample";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), "sample video not found: " + missing.string());
    }
    // The destination must not even be created, which shows that the source is checked before any
    // directory is made.
    EXPECT_FALSE(fs::exists(home_.path() / "dest"));
    EXPECT_TRUE(db::get_all_videos(state_->db).empty());
}

} // namespace
} // namespace lumora::sample
