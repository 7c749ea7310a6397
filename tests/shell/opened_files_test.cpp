/*
 * Covers how file paths enter the program, from arguments, file URLs and the file picker. The
 * first tests filter names by media extension, then queue paths and check that each non-empty
 * batch raises an event while the paths wait to be taken. The picker tests remember paths, then
 * check which spellings of them count as picked and may be read. A recording sink and a headless
 * host stand in for the real window.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/app.hpp"
#include "base/error.hpp"
#include "host/headless.hpp"
#include "shell/opened_files.hpp"
#include "shell/picked_files.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

// Keeps events in order of arrival. The lock covers emit alone; the test reads the list directly,
// after the calls that fill it have returned.
struct RecordingSink final : EventSink {
    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::string(name), payload);
    }
};

// The app is built from the other three members, so it has to be declared after them.
struct Host {
    RecordingSink sink;
    host::QueuedDialogs dialogs{nullptr, {}};
    host::HeadlessWindow window;
    App app{sink, dialogs, window};
};

TEST(OpenedFiles, ArgumentsAndUrlsKeepOnlyMediaFiles) {
    // "-y.mp4" has a media extension but is dropped for its leading dash, and "dir.mp4/notes"
    // because the extension belongs to the directory.
    EXPECT_EQ(opened_files::media_paths_from_args({"--hidden", "a.mp4", "-x", "b.txt", "", "C.FLAC",
                                                   "-y.mp4", "dir.mp4/notes", "clip.avi"}),
              (std::vector<std::string>{"a.mp4", "C.FLAC"}));
    for (const char *yes : {"x.MP4", "x.m4v", "x.mov", "x.mkv", "x.mp3", "x.m4a", "x.wav", "x.ogg",
                            "x.aac", "x.webm", "x.flac", "/a.b/c.Mp4"})
        EXPECT_TRUE(opened_files::has_media_ext(yes)) << yes;
    // A bare "mp4" has no dot, a trailing space spoils the match, and a byte that is not valid
    // UTF-8 has to give a plain no.
    for (const char *no : {"x.txt", "x.avi", "mp4", "/a.mp4/c", "x.mp4 ", "x.\xFF"})
        EXPECT_FALSE(opened_files::has_media_ext(no)) << no;

    // An empty host and localhost both count as local, while another host is dropped. %FF decodes
    // to an invalid UTF-8 byte, which comes back as the replacement character, EF BF BD.
    EXPECT_EQ(opened_files::paths_from_open_urls({
                  "file:///home/me/My%20Clip.MP4",
                  "https://example.com/a.mp4",
                  "file:///home/me/notes.txt",
                  "FILE:///home/me/upper.mp4", // schemes are case-insensitive
                  "file://localhost/home/me/local.webm",
                  "file://otherhost/share/a.mp4",
                  "file:///home/me/%FF.mkv",
              }),
              (std::vector<std::string>{"/home/me/My Clip.MP4", "/home/me/upper.mp4",
                                        "/home/me/local.webm", "/home/me/\xEF\xBF\xBD.mkv"}));
}

TEST(OpenedFiles, QueueAnnouncesAndDrains) {
    Host h;
    opened_files::OpenedFilesState state;
    opened_files::enqueue(h.app, state, {});
    EXPECT_TRUE(h.sink.events.empty());

    // Each call announces once, however many paths it brings. The payload is null, so a listener
    // has to call take, which returns duplicates too and empties the queue.
    opened_files::enqueue(h.app, state, {"/m/a.mp4"});
    opened_files::enqueue(h.app, state, {"/m/a.mp4", "/m/b.mkv"});
    ASSERT_EQ(h.sink.events.size(), 2u);
    EXPECT_EQ(h.sink.events[0].first, "opened-files");
    EXPECT_TRUE(h.sink.events[0].second.is_null());
    EXPECT_EQ(state.take(), (std::vector<std::string>{"/m/a.mp4", "/m/a.mp4", "/m/b.mkv"}));
    EXPECT_TRUE(state.take().empty());
}

struct PickedFixture : ::testing::Test {
    test::TempHome home;
    fs::path dir = home.path() / "docs";
    picked_files::PickedFiles picked;
    picked_files::Decoder identity = [](std::string_view b) { return std::string(b); };
};

TEST_F(PickedFixture, CanonicalFormsCount) {
    test::write_file(dir / "subs.srt", "1\n");
    test::write_file(dir / "other.srt", "2\n");
    // The "sub/.." spelling below needs this directory to exist, since resolving a path on disk
    // walks through each part.
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "subs.srt", home.path() / "link.srt");
    picked.remember((dir / "subs.srt").string());
    picked.remember((dir / "later.srt").string()); // a save target that does not exist yet

    EXPECT_TRUE(picked.is_picked((dir / "subs.srt").string()));
    EXPECT_TRUE(picked.is_picked((home.path() / "link.srt").string()));
    EXPECT_TRUE(picked.is_picked((dir / "sub/../subs.srt").string()));
    EXPECT_FALSE(picked.is_picked((dir / "other.srt").string()));
    test::write_file(dir / "later.srt", "3\n");
    // Remembering a path while the file is missing does not make it picked once the file appears.
    EXPECT_FALSE(picked.is_picked((dir / "later.srt").string()));

    EXPECT_EQ(picked_files::read_picked_text(picked, (home.path() / "link.srt").string(), identity),
              "1\n");
    // One file exists and the other does not, yet both give the same message, so being unpicked is
    // reported ahead of being missing.
    for (const auto &p : {dir / "other.srt", dir / "never.srt"}) {
        try {
            picked_files::read_picked_text(picked, p.string(), identity);
            ADD_FAILURE() << p;
        } catch (const Error &e) {
            EXPECT_EQ(std::string(e.what()),
                      p.string() +
                          " was not chosen through the file picker, so it cannot be read.");
        }
    }
}

TEST_F(PickedFixture, SizeLimit) {
    // The limit is inclusive: a file of exactly this size is read, and one more byte is refused.
    const auto limit = picked_files::kMaxPickedTextBytes;
    test::write_file(dir / "exact.srt", std::string(limit, 'a'));
    test::write_file(dir / "over.srt", std::string(limit + 1, 'a'));
    picked.remember((dir / "exact.srt").string());
    picked.remember((dir / "over.srt").string());
    std::size_t decoded_size = 0;
    // The decoder returns an empty string, so the size it was handed is captured to prove that the
    // whole file arrived.
    picked_files::read_picked_text(picked, (dir / "exact.srt").string(), [&](std::string_view b) {
        decoded_size = b.size();
        return std::string();
    });
    EXPECT_EQ(decoded_size, limit);
    try {
        picked_files::read_picked_text(picked, (dir / "over.srt").string(), identity);
        ADD_FAILURE();
    } catch (const Error &e) {
        // Sizes are shown in whole megabytes, so a file one byte over the limit prints the same
        // number as the limit.
        EXPECT_EQ(std::string(e.what()),
                  (dir / "over.srt").string() + " is too large (16 MB, max 16 MB).");
    }
}

} // namespace
} // namespace lumora
