/*
 * Checks which targets the app hands to the system opener and which files it agrees to read. A
 * target is first classified by its text; a local file must also have been chosen in a dialog,
 * which a PickedFiles object passed to both the dialog and the open or read calls remembers. The
 * Links fixture puts a recording script in place of the opener and queued answers in place of the
 * dialogs, so a test chooses first and then opens or reads. Failed translations are stored in the
 * app data folder without a dialog.
 */
#include "commands/shell/links.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "commands/error.hpp"
#include "commands/subtitles/subtitle_files.hpp"
#include "host/headless.hpp"
#include "library/videos.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands::links {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

using test::error_of;

TEST(OpenTargets, Classification) {
    // The text is judged as it stands: letter case in the scheme does not matter, but a space at
    // either end or a control character inside refuses it, as do a scheme with nothing after it
    // and a relative path.
    const std::pair<const char *, std::optional<OpenTarget>> cases[] = {
        {"https://example.org/a", OpenTarget::Web},
        {"HTTPS://EXAMPLE.ORG", OpenTarget::Web},
        {"mailto:a@b.c", OpenTarget::Mail},
        {"/home/a/notes.txt", OpenTarget::LocalFile},
        {"http://example.org", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https://example.org ", std::nullopt},
        {" https://example.org", std::nullopt},
        {"https://exa\nmple.org", std::nullopt},
        {"https://exa\tmple.org", std::nullopt},
        {"https://exa\xc2\x85mple.org", std::nullopt}, // U+0085
        {"https://", std::nullopt},
        {"mailto:", std::nullopt},
        {"notes/a.txt", std::nullopt},
        {"", std::nullopt},
        {"-https://x", std::nullopt},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(classify_open_target(text), want) << text;
}

// The opener is replaced by a script that records what it was given.
class Links : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        fs::path bin = home_.path() / "bin";
        fs::create_directories(bin);
        log_ = home_.path() / "opened.txt";
        // Appends its first argument as one line and creates the log on the first call, so a log
        // that does not exist means nothing was recorded.
        test::write_file(bin / "xdg-open",
                         "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_.string() + "'\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // The script's folder goes in front of the old PATH, so a lookup of xdg-open finds the
        // script first. The value is copied because setenv may invalidate the pointer, and an
        // unset PATH becomes an empty string.
        const char *path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        CommandTest::TearDown();
    }
    // The opener runs detached: wait until it has written its whole line, not just made the file.
    std::string opened() {
        std::string text;
        // Up to 500 tries 10 ms apart, about five seconds; after that the text so far is returned,
        // and the caller's comparison fails instead of hanging.
        for (int i = 0; i < 500; ++i) {
            text = fs::exists(log_) ? test::read_file(log_) : "";
            if (!text.empty() && text.back() == '\n')
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }

    fs::path log_;
    std::string saved_path_;
    picked_files::PickedFiles picked_;
};

TEST_F(Links, OpensLinksAndOnlyChosenFiles) {
    EXPECT_EQ(error_of([&] { open_url(picked_, "http://example.org"); }),
              "http://example.org is not a kind of link this app opens.");
    // The file exists, so the refusal comes from its not having been chosen, not from a missing
    // file.
    std::string never = (home_.path() / "never.txt").string();
    test::write_file(never, "x");
    EXPECT_EQ(error_of([&] { open_url(picked_, never); }),
              never + " was not chosen through a file dialog, so it will not be opened.");
    EXPECT_FALSE(fs::exists(log_));

    open_url(picked_, "HTTPS://Example.org/Page");
    EXPECT_EQ(opened(), "HTTPS://Example.org/Page\n");
}

TEST_F(Links, SaveDialogWritesAndRemembers) {
    std::string target = (home_.path() / "out" / "notes.txt").string();
    fs::create_directories(home_.path() / "out");
    // Answers are used in order: null is a cancelled dialog, then comes the chosen path.
    host::QueuedDialogs dialogs{stderr, {json(nullptr), json(target)}};
    test::RecordingSink events;
    host::HeadlessWindow window;
    App app{events, dialogs, window};
    std::vector<DialogFilter> filters = {{"Text", {"txt"}}};

    EXPECT_TRUE(save_text_dialog(app, picked_, "notes.txt", "x", filters).is_null());
    EXPECT_FALSE(fs::exists(target));

    EXPECT_EQ(save_text_dialog(app, picked_, "notes.txt", "héllo\n", filters), target);
    EXPECT_EQ(test::read_file(target), "héllo\n");
    // One entry in the folder means that the save left no temporary file beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.path() / "out"), {}), 1);
    EXPECT_TRUE(picked_.is_save_target(target));
    open_url(picked_, target);
    EXPECT_EQ(opened(), target + "\n");
}

TEST_F(Links, PickedSubtitleFiles) {
    std::string file = (home_.path() / "subs.srt").string();
    // The byte order mark is a literal of its own because a hex escape takes in every hex digit
    // that follows: joined up, the "1" would become part of the last escape.
    test::write_file(file, "\xEF\xBB\xBF"
                           "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    fs::create_symlink(file, home_.path() / "link.srt");
    std::string other = (home_.path() / "other.srt").string();
    test::write_file(other, "x");
    // The second answer is an array even though it holds one file; pick_text_file returns the path
    // alone.
    host::QueuedDialogs dialogs{stderr, {json(nullptr), json::array({file})}};
    test::RecordingSink events;
    host::HeadlessWindow window;
    App app{events, dialogs, window};

    EXPECT_TRUE(subtitle_files::pick_text_file(app, picked_, {}).is_null());
    EXPECT_EQ(error_of([&] { subtitle_files::read_subtitle_file(picked_, file); }),
              file + " was not chosen through the file picker, so it cannot be read.");
    EXPECT_EQ(subtitle_files::pick_text_file(app, picked_, {{"SubRip", {"srt"}}}), file);
    EXPECT_EQ(subtitle_files::read_subtitle_file(picked_, file),
              "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    // A link to the picked file is accepted, so the check goes by the file a path leads to and not
    // by its spelling.
    EXPECT_NO_THROW(
        subtitle_files::read_subtitle_file(picked_, (home_.path() / "link.srt").string()));
    EXPECT_EQ(error_of([&] { subtitle_files::read_subtitle_file(picked_, other); }),
              other + " was not chosen through the file picker, so it cannot be read.");
}

TEST_F(Links, TranslationStash) {
    std::int64_t id = db::upsert_video(state_->db, "/media/Talk show.mkv", "Talk show").id;
    fs::path dir = paths::app_data_dir() / "translations";

    EXPECT_EQ(error_of([&] { subtitle_files::stash_failed_translation(*state_, 999, "en", "x"); }),
              "video 999 not found");
    // The unknown video is refused before the folder is made, so nothing is left on disk.
    EXPECT_FALSE(fs::exists(dir));

    std::string path = subtitle_files::stash_failed_translation(*state_, id, "en-US", "{\"a\":1}");
    EXPECT_EQ(fs::path(path).parent_path(), dir);
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(Talk show\.en-US\.\d+\.json)")))
        << path;
    EXPECT_EQ(test::read_file(path), "{\"a\":1}");

    // Underscores, punctuation and non-ASCII letters are dropped from the language, while the
    // hyphen of en-US stayed; an empty result becomes "translation", and 20 letters are cut to 16.
    const std::pair<const char *, const char *> langs[] = {
        {"zh_Hans", "zhHans"},
        {"!!é", "translation"},
        {"abcdefghijklmnopqrst", "abcdefghijklmnop"}};
    for (const auto &[lang, part] : langs) {
        std::string p = subtitle_files::stash_failed_translation(*state_, id, lang, "");
        EXPECT_NE(fs::path(p).filename().string().find(std::string(".") + part + "."),
                  std::string::npos)
            << p;
        EXPECT_EQ(test::read_file(p), "");
    }
}

} // namespace
} // namespace lumora::commands::links
