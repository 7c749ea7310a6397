/*
 * Exercises the folder that holds card pictures, sounds and clips: naming by content, the checks
 * on a video source, the refusal of names that would leave the folder, and the removal of files
 * that no card references. The fixture tests call the store directly and compare sorted listings
 * of the folder. The launch tests run the command line program as a separate process and look at
 * its stderr and at the files left behind. Sweeping depends on file age, so modification times are
 * set back instead of waiting.
 */
#include "cards/card_media.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "support/test_support.hpp"

namespace lumora::card_media {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CardMediaStore : public ::testing::Test {
  protected:
    std::vector<std::uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }
    // Lists the direct entries, sub-folders included, without descending. The sort is needed
    // because directory_iterator promises no order and the tests compare whole lists.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(media_dir()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // A file the sweep may take: older than any reading of the references in this test.
    fs::path old_file(const std::string &name) {
        auto p = media_dir() / name;
        test::write_file(p, "x");
        // Two hours is old enough for the start-up sweep to take the file; the last test shows
        // that one of ten minutes is spared.
        fs::last_write_time(p, fs::file_time_type::clock::now() - 2h);
        return p;
    }

    // A member, so it is built anew for each test along with the fixture, and one test's files do
    // not show up in another's listing.
    test::TempHome home_;
};

TEST_F(CardMediaStore, SameContentIsStoredOnce) {
    auto name = save_image_bytes(bytes("picture"));
    // Sixteen characters of stem plus the four of ".jpg".
    EXPECT_EQ(name.size(), 16u + 4u);
    EXPECT_EQ(name.substr(16), ".jpg");
    EXPECT_EQ(save_image_bytes(bytes("picture")), name);
    // The stem depends on the bytes alone: the same content saved as audio gets the same sixteen
    // characters and differs only in its suffix. That makes two files, and ".jpg" sorts before
    // ".wav" in the listing.
    auto audio = save_audio_bytes(bytes("picture"));
    EXPECT_EQ(audio, name.substr(0, 16) + ".wav");
    EXPECT_EQ(files(), (std::vector<std::string>{name, audio}));

    // A part of the content left under its name (by an interrupted write of old) is replaced.
    test::write_file(media_dir() / name, "pic");
    // The name is already taken here, by "pic", so finding a file under that name is not enough
    // for the store to skip the write.
    EXPECT_EQ(save_image_bytes(bytes("picture")), name);
    EXPECT_EQ(test::read_file(media_dir() / name), "picture");
    EXPECT_EQ(files().size(), 2u) << "no temporary file left behind";
}

TEST_F(CardMediaStore, VideoClipsAreCheckedBeforeCopying) {
    const test::TempDir src_tmp{"lumora-clips"};
    const std::filesystem::path &src = src_tmp.path();
    auto sized = [&](const std::string &name, std::uintmax_t size) {
        auto p = src / name;
        test::write_file(p, "");
        // Setting the length extends the empty file with zeros, so a clip at the limit needs no
        // buffer of that size in memory.
        fs::resize_file(p, size);
        return p.string();
    };
    // A file of exactly the limit is accepted, and the suffix is stored in lower case.
    auto stored = save_video_from_path(sized("exact.MOV", kMaxVideoBytes));
    EXPECT_EQ(stored.substr(16), ".mov");
    EXPECT_TRUE(fs::exists(sized("exact.MOV", 0))) << "the source stays";

    const std::string allowed = "unsupported video type; allowed: mp4, m4v, webm, mov";
    struct Case {
        std::string path;
        std::string error;
    };
    // One byte over the limit is refused, although the message rounds both sizes to 50 MB. The
    // name ".mp4" counts as having no type, since std::filesystem treats a leading dot as part of
    // the stem.
    const Case cases[] = {
        {sized("big.mp4", kMaxVideoBytes + 1), "video is 50 MB; the limit is 50 MB"},
        {sized("clip.avi", 10), allowed},
        {sized("clip", 10), allowed},
        {sized(".mp4", 10), allowed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(test::error_of([&] { save_video_from_path(c.path); }), c.error) << c.path;
    auto missing = test::error_of([&] { save_video_from_path((src / "gone.mp4").string()); });
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
    // Only the accepted clip is in the folder, so a refused source leaves nothing behind, not even
    // a partial copy.
    EXPECT_EQ(files(), std::vector<std::string>{stored});
    fs::remove_all(src);
}

TEST_F(CardMediaStore, NamesFromRowsStayInsideTheFolder) {
    // This file sits beside the media folder, exactly where "../x" leads, so a delete that
    // followed the name would be noticed at the end.
    auto outside = media_dir().parent_path() / "x";
    test::write_file(outside, "keep");
    // The backslash is refused as well, although it is an ordinary file name character on POSIX
    // systems.
    for (const char *name : {"../x", "..", ".", "", "a/b", "a\\b"}) {
        EXPECT_EQ(test::error_of([&] { resolve(name); }), kInvalidName) << name;
        EXPECT_EQ(test::error_of([&] { delete_file(name); }), kInvalidName) << name;
    }
    // The length is given because a plain literal would end at the NUL. A name like this would
    // also be cut to "a" by system calls that take C strings.
    EXPECT_EQ(test::error_of([&] { resolve(std::string("a\0b", 3)); }), kInvalidName);
    EXPECT_TRUE(fs::exists(outside));
    // Resolving only builds the path: no file of this name has been stored.
    EXPECT_EQ(resolve("abc.jpg"), (media_dir() / "abc.jpg").string());
    delete_file("not-there.jpg"); // silently nothing
}

TEST_F(CardMediaStore, StartupSweep) {
    old_file("kept.jpg");
    old_file("orphan.jpg");
    fs::create_directories(media_dir() / "sub");

    // A failed reference read removes nothing.
    testing::internal::CaptureStderr();
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    sweep_at_startup([]() -> std::vector<std::string> { throw Error("no table"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[card_media] could not read referenced media files at startup; skipping orphan "
              "sweep this launch (next launch retries)\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"kept.jpg", "orphan.jpg", "sub"}));

    testing::internal::CaptureStderr();
    sweep_at_startup([] { return std::vector<std::string>{"kept.jpg"}; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[card_media] orphan sweep removed 1 file(s)\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"kept.jpg", "sub"}));

    // No card at all: every file goes, the sub-folder stays and is not counted.
    testing::internal::CaptureStderr();
    // An empty list is a valid answer, unlike a failed reading, and so it does let the sweep
    // delete.
    sweep_at_startup([] { return std::vector<std::string>{}; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[card_media] orphan sweep removed 1 file(s)\n");
    EXPECT_EQ(files(), std::vector<std::string>{"sub"});
}

TEST_F(CardMediaStore, SweepSparesFilesStoredAfterItsReading) {
    old_file("old.jpg");
    // The reading time is taken before the picture is saved. With no references at all, both files
    // are orphans, and only their times against this moment tell them apart.
    const auto read_at = fs::file_time_type::clock::now();
    auto fresh = save_image_bytes(bytes("just stored"));
    EXPECT_EQ(sweep_orphans_in(media_dir(), {}, read_at), 1u);
    EXPECT_EQ(files(), std::vector<std::string>{fresh});
    // A folder that does not exist counts as nothing to sweep and is no error.
    EXPECT_EQ(sweep_orphans_in(media_dir() / "none", {}, read_at), 0u);
}

TEST(CardMediaLaunch, TheSetupStepSweepsOnce) {
    test::TempHome home;
    auto dir = paths::app_data_dir() / kFolderName;
    fs::create_directories(dir);
    test::write_file(dir / "orphan.wav", "x");
    fs::last_write_time(dir / "orphan.wav", fs::file_time_type::clock::now() - 2h);
    // The command has nothing to do with media; it shows that launching the program is enough to
    // trigger the sweep. The child must resolve the same data folder as this process, or it would
    // not find the planted file.
    auto r = test::run_process({LUMORA_CLI_PATH, "invoke", "content_langs"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[card_media] orphan sweep removed 1 file(s)"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "orphan.wav"));
}

// The lock orders store, attach and sweep inside one process only. A picture another process
// stored (here ten minutes ago, its card not yet written) survives the start-up sweep of the next
// process, while an orphan of hours ago goes.
TEST(CardMediaLaunch, AnotherProcessSparesAFreshUnattachedFile) {
    test::TempHome home;
    auto stored = test::run_process(
        {LUMORA_CLI_PATH, "invoke", "vocab_store_card_image", R"({"imageBytes":[1,2,3,4]})"});
    // Stops the test here on failure, because the next line parses the output as JSON and would
    // throw on anything else.
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    const fs::path fresh = nlohmann::json::parse(stored.out).at("path").get<std::string>();
    ASSERT_TRUE(fs::exists(fresh));
    fs::last_write_time(fresh, fs::file_time_type::clock::now() - 10min);
    const fs::path orphan = fresh.parent_path() / "orphan.jpg";
    test::write_file(orphan, "x");
    fs::last_write_time(orphan, fs::file_time_type::clock::now() - 2h);

    auto next = test::run_process({LUMORA_CLI_PATH, "invoke", "content_langs"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    // The count of one matters: it shows that the fresh picture, which no card references either,
    // was not taken along with the orphan.
    EXPECT_NE(next.err.find("[card_media] orphan sweep removed 1 file(s)"), std::string::npos)
        << next.err;
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(orphan));
}

} // namespace
} // namespace lumora::card_media
