/*
 * Checks how preview sheets for scrubbing are planned, built, cached and reused. The first group
 * drives the steps directly with a small text file and hand-written converter logs: prepare a
 * plan, commit the sheet with its index, then ask whether the cache still matches the source. The
 * second group calls the whole command on real clips through a wrapper that counts ffmpeg runs,
 * which shows when a sheet is reused or rebuilt. Both groups also check that temporary sheets do
 * not stay behind after success or failure.
 */
#include "commands/media/scrub_preview.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "commands/error.hpp"
#include "media/sprite_file.hpp"
#include "support/command_fixture.hpp"
#include "support/counting_ffmpeg.hpp"
#include "support/media_fixtures.hpp"

namespace lumora::commands::scrub_preview {
namespace {
namespace fs = std::filesystem;
using sprite_file::BuildPrep;

using test::error_of;

// Looks at the folder itself, not below it. A missing folder gives an empty list, where the
// iterator would throw, so callers can use it after a build that failed early.
std::vector<std::string> tmp_files(const fs::path &dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().extension() == ".tmp")
                out.push_back(e.path().filename().string());
    return out;
}

// The media is plain text, which is enough here because the duration is passed in and planning
// looks at the file's size and time, not its contents.
class SpritePlan : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("lumora-sprite-plan");
        media_ = (dir_ / "media.mp4").string();
        // Ten bytes, the source size expected in the index below.
        test::write_file(media_, "0123456789");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    std::string media_;
};

TEST_F(SpritePlan, IntervalCountAndGrid) {
    struct Case {
        double secs;
        double interval;
        std::uint32_t frames, cols, rows;
        const char *filter_start;
        const char *filter_end;
    };
    // The interval is 5 seconds until that would take more than 200 frames. For 1001 seconds, 1001
    // / 200 is just over 5, so the interval becomes 6; 1001 / 6 is about 166.8, giving 167 frames
    // in 17 rows of 10. Three seconds still get one frame.
    const Case cases[] = {
        {60, 5, 12, 10, 2, "fps=1/5.000,", "tile=10x2"},
        {3, 5, 1, 1, 1, "fps=1/5.000,", "tile=1x1"},
        {7200, 36, 200, 10, 20, "fps=1/36.000,", "tile=10x20"},
        {1001, 6, 167, 10, 17, "fps=1/6.000,", "tile=10x17"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secs);
        BuildPrep p = sprite_file::prepare_build(media_, dir_ / "cache", c.secs);
        EXPECT_EQ(p.interval_secs, c.interval);
        EXPECT_EQ(p.frame_count, c.frames);
        EXPECT_EQ(p.cols, c.cols);
        EXPECT_EQ(p.rows, c.rows);
        ASSERT_EQ(p.index.times.size(), c.frames);
        // Times start at 0, so the last is one interval short of the full count: 12 frames at 5
        // seconds end at 55.
        EXPECT_EQ(p.index.times.back(), c.interval * (c.frames - 1));
        EXPECT_EQ(p.index.source_size, 10u);
        auto args = sprite_file::sprite_args(media_, p, p.temp_sheet.string());
        // The filter is read by position and the output must come last, so a new argument means
        // adjusting the count and perhaps the index.
        ASSERT_EQ(args.size(), 14u);
        const std::string &filter = args[6];
        EXPECT_EQ(filter.rfind(c.filter_start, 0), 0u) << filter;
        EXPECT_EQ(filter.substr(filter.size() - std::strlen(c.filter_end)), c.filter_end);
        EXPECT_EQ(args.back(), p.temp_sheet.string());
    }
    // Equal inputs must still get different temporary names, or two builds running together would
    // write to one file.
    auto a = sprite_file::prepare_build(media_, dir_, 60);
    auto b = sprite_file::prepare_build(media_, dir_, 60);
    EXPECT_NE(a.temp_sheet, b.temp_sheet);
    // NaN is listed because ordinary comparisons with it are false, so a check such as "secs <= 0"
    // would let it through.
    for (double bad : {0.0, -3.0, std::nan("")})
        EXPECT_EQ(error_of([&] {
                      sprite_file::prepare_build(media_, dir_, bad);
                  }).rfind("sprite plan: bad duration ", 0),
                  0u);
}

// Counts the numbered frame lines and does not trust the numbers in them: the fourth log has one
// valid line, "n: 7", and gives 1, not 8. Carriage returns, uneven spacing and a missing final
// newline are tolerated.
TEST_F(SpritePlan, FrameCountFromTheConverterLog) {
    const std::pair<const char *, std::optional<std::uint32_t>> cases[] = {
        {"[Parsed_showinfo_1 @ 0x1] n:   0 pts: 0\r\n[Parsed_showinfo_1 @ 0x1] n:1 pts:5\n", 2},
        {"[Parsed_showinfo_1 @ 0x1] config in time_base: 1/25\n", std::nullopt},
        {"n: 4 without the filter name\n", std::nullopt},
        {"[Parsed_showinfo_1 @ 0x1] n: x\n[Parsed_showinfo_1 @ 0x1] n: 7", 1},
        {"", std::nullopt},
    };
    for (const auto &[log, count] : cases)
        EXPECT_EQ(sprite_file::measured_frame_count(log), count) << log;
}

TEST_F(SpritePlan, StalenessFollowsTheSourceStamp) {
    fs::path cache = dir_ / "cache";
    // Sixty seconds plan 12 frames in a 10x2 grid, but the log below reports two. The times shrink
    // to 0 and 5 while the grid stays, since the sheet was tiled for the planned size.
    auto p = sprite_file::prepare_build(media_, cache, 60);
    test::write_file(p.temp_sheet, "jpeg");
    std::string log = "[Parsed_showinfo_1 @ 0x1] n: 0\n[Parsed_showinfo_1 @ 0x1] n: 1\n";
    auto index = sprite_file::commit(p, cache, p.temp_sheet, log, true);
    EXPECT_EQ(index.times, (std::vector<double>{0, 5})); // fewer frames than planned
    EXPECT_EQ(index.cols, 10u);
    EXPECT_EQ(index.rows, 2u);
    EXPECT_TRUE(sprite_file::cache_is_current(cache, media_));
    auto text = test::read_file(cache / "scrub.json");
    // Pins key order and number format, stopping before the modification time because that differs
    // between runs.
    EXPECT_EQ(
        text.rfind(
            R"({"version":1,"cols":10,"rows":2,"cellW":160,"cellH":90,"times":[0.0,5.0],"sourceSize":10,)",
            0),
        0u)
        << text;

    // Kept so that the time can be put back after each write, which lets size and time be tested
    // separately.
    auto stamp = fs::last_write_time(media_);
    fs::last_write_time(media_, stamp + std::chrono::milliseconds(1500));
    EXPECT_FALSE(sprite_file::cache_is_current(cache, media_));
    fs::last_write_time(media_, stamp);
    EXPECT_TRUE(sprite_file::cache_is_current(cache, media_));
    test::write_file(media_, "01234567890"); // same time, new size
    fs::last_write_time(media_, stamp);
    EXPECT_FALSE(sprite_file::cache_is_current(cache, media_));
    // Restoring both size and time makes the cache valid again, so the failure above came from the
    // size alone.
    test::write_file(media_, "0123456789");
    fs::last_write_time(media_, stamp);
    EXPECT_TRUE(sprite_file::cache_is_current(cache, media_));
    // An index without its sheet must not count as a cache.
    fs::rename(cache / "scrub.jpg", cache / "away.jpg");
    EXPECT_FALSE(sprite_file::cache_is_current(cache, media_));
    fs::rename(cache / "away.jpg", cache / "scrub.jpg");
    // Text after valid JSON makes the index unreadable. The cache check answers false, so a
    // rebuild can follow, whereas reading the index directly throws.
    test::write_file(cache / "scrub.json", text + " x");
    EXPECT_FALSE(sprite_file::cache_is_current(cache, media_));
    EXPECT_EQ(error_of([&] { sprite_file::read_index(cache); }).rfind("sprite: parse index: ", 0),
              0u);

    // Rejected runs delete their temporary sheet.
    const std::tuple<std::string, std::string, bool, std::string> rejects[] = {
        {"jpeg", "boom", false, "sprite: ffmpeg failed: boom"},
        {"", log, true, "sprite: no frames extracted (no video stream?)"},
        {"jpeg", "no frames here", true,
         "sprite: could not measure frame count from ffmpeg output (showinfo missing?)"},
    };
    for (const auto &[sheet, err, ok, message] : rejects) {
        // A fresh plan per row, because a rejected commit removes its temporary sheet.
        auto q = sprite_file::prepare_build(media_, cache, 60);
        test::write_file(q.temp_sheet, sheet);
        EXPECT_EQ(error_of([&] { sprite_file::commit(q, cache, q.temp_sheet, err, ok); }), message);
        EXPECT_FALSE(fs::exists(q.temp_sheet));
    }
}

class ScrubCommand : public test::CommandTest {
  protected:
    static void SetUpTestSuite() {
        media_ = test::make_temp_dir("lumora-scrub-media");
        test::make_av_clip(media_ / "clip.mp4", 12);
        test::make_audio_only(media_ / "tone.m4a", 12);
    }
    static void TearDownTestSuite() { fs::remove_all(media_); }
    void SetUp() override {
        CommandTest::SetUp();
        ffmpeg_ = std::make_unique<test::CountingFfmpeg>(home_.path());
    }
    // The reverse of SetUp: the command state goes first, while the ffmpeg wrapper is still in
    // place.
    void TearDown() override {
        CommandTest::TearDown();
        ffmpeg_.reset();
    }
    static fs::path media_;
    std::unique_ptr<test::CountingFfmpeg> ffmpeg_;
};
fs::path ScrubCommand::media_;

TEST_F(ScrubCommand, BuildsOnceForConcurrentRequestsAndAnswersFromTheSheet) {
    const std::string clip = (media_ / "clip.mp4").string();
    std::vector<nlohmann::ordered_json> replies(3);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, so the references stay valid and each
    // thread writes its own element.
    for (auto &r : replies)
        threads.emplace_back([&] { r = ensure_scrub_sprite(*state_, 7, clip); });
    for (auto &t : threads)
        t.join();
    // Three simultaneous requests share one build. Matching on "tile=" picks out the runs that
    // make a sheet.
    EXPECT_EQ(ffmpeg_->runs("tile="), 1);
    for (const auto &r : replies)
        EXPECT_EQ(r, replies[0]);
    const auto &r = replies[0];
    fs::path sheet = r["spritePath"].get<std::string>();
    EXPECT_EQ(sheet.filename(), "scrub.jpg");
    EXPECT_EQ(sheet.parent_path().filename(), "7");
    EXPECT_GT(fs::file_size(sheet), 0u);
    // Twelve seconds at one frame per 5 seconds plan two frames, so the grid is 2x1.
    EXPECT_EQ(r["index"]["cols"], 2);
    EXPECT_EQ(r["index"]["rows"], 1);
    EXPECT_GE(r["index"]["times"].size(), 2u);
    EXPECT_EQ(r["index"]["times"][1], 5.0);
    EXPECT_TRUE(tmp_files(sheet.parent_path()).empty());
    EXPECT_EQ(state_->tracked_children(), 0u);

    // Touching the media rebuilds.
    fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(2));
    // The file was moved two seconds ahead, so the recorded time must grow by exactly 2000
    // milliseconds. An answer from the old index would keep the former value.
    EXPECT_EQ(ensure_scrub_sprite(*state_, 7, clip)["index"]["sourceMtimeMs"].get<std::uint64_t>(),
              r["index"]["sourceMtimeMs"].get<std::uint64_t>() + 2000);
    EXPECT_EQ(ffmpeg_->runs("tile="), 2);
}

TEST_F(ScrubCommand, AudioOnlyFailsAndLeavesNoTemporaryFile) {
    auto text = error_of([&] { ensure_scrub_sprite(*state_, 8, (media_ / "tone.m4a").string()); });
    // Without a picture, ffmpeg may fail outright or finish with an empty sheet; both outcomes are
    // accepted.
    EXPECT_TRUE(text.rfind("sprite: ffmpeg failed: ", 0) == 0 ||
                text == "sprite: no frames extracted (no video stream?)")
        << text;
    fs::path dir = home_.path() / ".cache/com.lumora/media-cache/8";
    EXPECT_TRUE(tmp_files(dir).empty());
    EXPECT_FALSE(fs::exists(dir / "scrub.jpg"));
    // A missing file fails earlier, when its duration is looked up, so the message differs from
    // those of a failed build.
    EXPECT_EQ(
        error_of([&] { ensure_scrub_sprite(*state_, 8, (home_.path() / "none.mp4").string()); }),
        "scrub sprite: could not determine duration");
}

} // namespace
} // namespace lumora::commands::scrub_preview
