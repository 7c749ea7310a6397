/*
 * Exercises opening a media path end to end: naming it, registering it in the database, measuring
 * it, importing a subtitle file, and refusing bad input. The fixture builds two short clips per
 * suite and gives each test its own folder under a temporary home, so tests copy, delete or
 * replace files freely. A test calls open_video directly when it should succeed, or through a
 * helper that turns the exception into text to compare. It then reads the database, because what a
 * refused call leaves behind matters as much as its message. The last test sends the same command
 * through the command-line program.
 */
#include "commands/media/media.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/outside_files.hpp"
#include "base/paths.hpp"
#include "commands/library/library.hpp"
#include "db/database.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/srt.hpp"
#include "subtitles/tracks.hpp"
#include "support/command_fixture.hpp"
#include "support/media_fixtures.hpp"

namespace lumora::commands::media {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The title is the last path component without its final extension. A trailing slash is ignored,
// so "/clips/dir.d/" gives "dir", and a leading dot does not start an extension. Paths that leave
// no usable name, such as "/" or one ending in "..", fall back to "Untitled".
TEST(MediaTitle, FromFileName) {
    const std::pair<const char *, const char *> cases[] = {
        {"/clips/Interview.final.mp4", "Interview.final"},
        {"/clips/noext", "noext"},
        {"/clips/.hidden", ".hidden"},
        {"/clips/trailing.", "trailing"},
        {"/clips/dir.d/", "dir"},
        {"clip.mkv", "clip"},
        {"", "Untitled"},
        {"/", "Untitled"},
        {"/clips/..", "Untitled"},
    };
    for (const auto &[path, title] : cases)
        EXPECT_EQ(title_from_path(path), title) << path;
}

class OpenVideo : public test::CommandTest {
  protected:
    // Making clips is slow, so they are built once for the suite. Tests work on copies and must
    // leave these two files alone.
    static void SetUpTestSuite() {
        fixtures_ = test::make_temp_dir("lumora-open-fixtures");
        test::make_av_clip(fixtures_ / "clip.mp4", 2);
        test::make_audio_only(fixtures_ / "tone.m4a", 2);
    }
    static void TearDownTestSuite() { fs::remove_all(fixtures_); }
    // The base SetUp has to run first, since the media folder is placed under the home it
    // provides.
    void SetUp() override {
        CommandTest::SetUp();
        dir_ = home_.path() / "media";
        fs::create_directories(dir_);
    }
    // copy_file throws if the target exists, so a name can be used once per test.
    std::string copy_in(const std::string &fixture, const std::string &name) {
        fs::copy_file(fixtures_ / fixture, dir_ / name);
        return (dir_ / name).string();
    }
    // Writes the body byte for byte, which lets callers choose line endings, encoding and even
    // another format, as the WebVTT case does.
    std::string srt(const std::string &name, const std::string &body) {
        test::write_file(dir_ / name, body);
        return (dir_ / name).string();
    }
    // Gives the message of the exception that open_video throws. An unexpected success becomes
    // "<opened>", which matches no expected message, so the comparison fails with a readable text.
    std::string open_error(const std::string &path, std::optional<std::string> srt = {}) {
        try {
            open_video(*state_, path, srt);
        } catch (const std::exception &e) {
            return e.what();
        }
        return "<opened>";
    }
    // The column name is pasted into the SQL because a placeholder can stand for a value but not
    // for an identifier. Pass literals here. The row must exist, as the result of step is not
    // looked at; a NULL column comes back as nullopt.
    std::optional<std::int64_t> column(std::int64_t id, const char *name) {
        auto st = state_->db.locked_conn()->prepare(std::string("SELECT ") + name +
                                                    " FROM videos WHERE id = ?1");
        st.bind_all(id);
        st.step();
        return st.get_optional_int(0);
    }

    static fs::path fixtures_;
    fs::path dir_;
};
fs::path OpenVideo::fixtures_;

// Pins the five-element answer by position: item id, cues, replacement path or null, replacement
// flag, and number of subtitle blocks skipped. Callers read it by index, so the order is part of
// the contract.
TEST_F(OpenVideo, FirstOpeningRegistersAndMeasures) {
    std::string path = copy_in("clip.mp4", "Interview.final.mp4");
    json r = open_video(*state_, path, std::nullopt);
    ASSERT_TRUE(r.is_array());
    ASSERT_EQ(r.size(), 5u);
    auto id = r[0].get<std::int64_t>();
    EXPECT_EQ(r[1], json::array());
    EXPECT_TRUE(r[2].is_null());
    EXPECT_EQ(r[3], false);
    EXPECT_EQ(r[4], 0); // no subtitle file, nothing skipped

    auto info = db::get_video_by_id(state_->db, id).value();
    EXPECT_EQ(info.title, "Interview.final");
    // The container's duration need not be exactly two seconds, hence the tolerance.
    EXPECT_NEAR(info.duration_secs.value(), 2.0, 0.1);
    EXPECT_EQ(column(id, "file_size_bytes"), static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_GT(info.last_opened_at.value(), 0);

    // A second opening keeps a changed title and never overwrites the stored measures.
    db::set_video_title(state_->db, id, "My talk");
    // 99.0 and 7 cannot be the clip's real measures, so a second measuring would show up as a
    // change.
    state_->db.locked_conn()->execute(
        "UPDATE videos SET duration_secs = 99.0, file_size_bytes = 7 WHERE id = ?1", id);
    // The same path must lead to the same row, not to a second item.
    EXPECT_EQ(open_video(*state_, path, std::nullopt)[0], id);
    info = db::get_video_by_id(state_->db, id).value();
    EXPECT_EQ(info.title, "My talk");
    EXPECT_EQ(info.duration_secs, 99.0);
    EXPECT_EQ(column(id, "file_size_bytes"), 7);
}

// Uses an audio file, so this also shows that cues can be attached to media without a picture.
// Times in the answer are seconds: "00:00:01,000" becomes 1.0.
TEST_F(OpenVideo, SubtitleFileReplacesCues) {
    std::string path = copy_in("tone.m4a", "tone.m4a");
    std::string two = srt("two.srt", "1\r\n00:00:00,500 --> 00:00:01,000\r\nHi\r\n\r\n"
                                     "2\r\n00:00:01,000 --> 00:00:01,900\r\nBye\r\n");
    json r = open_video(*state_, path, two);
    auto id = r[0].get<std::int64_t>();
    ASSERT_EQ(r[1].size(), 2u);
    EXPECT_EQ(r[1][0]["text"], "Hi");
    EXPECT_EQ(r[1][1]["start_time"], 1.0);
    EXPECT_EQ(r[1][0]["video_id"], id);

    // No file given: the cues stay as they are.
    EXPECT_EQ(open_video(*state_, path, std::nullopt)[1].size(), 2u);
}

// One item serves the whole table, so row order matters. The refused files come first because they
// check that the original "Hi" and "Bye" are still stored; the accepted ones then replace the
// cues, and the last row puts the original pair back.
TEST_F(OpenVideo, SubtitleFilesInTheShapesRealFilesHave) {
    std::string path = copy_in("tone.m4a", "tone.m4a");
    const std::string two = "1\n00:00:00,500 --> 00:00:01,000\nHi\n\n"
                            "2\n00:00:01,000 --> 00:00:01,900\nBye\n";
    auto id = open_video(*state_, path, srt("first.srt", two))[0].get<std::int64_t>();
    // Files without blocks are refused with a skip count of 0, while junk and a cue ending before
    // it starts count as 1. In shapes.srt, dots, a tight arrow, trailing coordinates and a missing
    // number are accepted. "more" has no timing line, so it joins the cue before it as
    // "One\nmore". The last block is skipped because its start lacks milliseconds, leaving two
    // cues and a count of 1.
    const struct {
        const char *name;
        std::string body;
        std::vector<std::string> texts; // empty: refused, the two cues above stay
        std::size_t skipped;            // blocks the answer says could not be read
    } cases[] = {
        {"empty.srt", "", {}, 0},
        {"blank.srt", " \n\t\n\n", {}, 0},
        {"junk.srt", "nothing here\n", {}, 1},
        {"reversed.srt", "1\n00:00:05,000 --> 00:00:01,000\nBack\n", {}, 1},
        {"crlf.srt",
         "1\r\n00:00:00,100 --> 00:00:00,400\r\nOne\r\n\r\n"
         "2\r\n00:00:00,500 --> 00:00:00,900\r\nTwo\r\n",
         {"One", "Two"},
         0},
        {"spaces.srt",
         "1\n00:00:00,100 --> 00:00:00,400\nOne\n  \t \n"
         "2\n00:00:00,500 --> 00:00:00,900\nTwo\n\t\n"
         "3\n00:00:01,000 --> 00:00:01,500\nThree\n",
         {"One", "Two", "Three"},
         0},
        {"shapes.srt",
         "1\n00:00:00.100-->00:00:00.400 X1:1 X2:2 Y1:3 Y2:4\nOne\n\nmore\n\n"
         "00:00:00,500 --> 00:00:00,900\nTwo\n\n"
         "3\n00:00:01 --> 00:00:01,500\nLost\n",
         {"One\nmore", "Two"},
         1},
        {"two.srt", two, {"Hi", "Bye"}, 0},
    };
    for (const auto &c : cases) {
        const std::string file = srt(c.name, c.body);
        if (c.texts.empty()) {
            // The expected text comes from the same function the command uses, so this checks the
            // file and count passed to it, not the wording.
            EXPECT_EQ(open_error(path, file), no_cues_text(file, c.skipped)) << c.name;
            auto kept = db::get_subtitles(state_->db, id);
            ASSERT_EQ(kept.size(), 2u) << c.name;
            EXPECT_EQ(kept[1].text, "Bye") << c.name;
            continue;
        }
        json r = open_video(*state_, path, file);
        ASSERT_EQ(r.size(), 5u) << c.name;
        EXPECT_EQ(r[4], c.skipped) << c.name;
        ASSERT_EQ(r[1].size(), c.texts.size()) << c.name;
        for (std::size_t i = 0; i < c.texts.size(); ++i)
            EXPECT_EQ(r[1][i]["text"], c.texts[i]) << c.name;
    }
    // A WebVTT file is refused whole, and the cues stay.
    const std::string vtt =
        srt("webvtt.vtt",
            "WEBVTT\n\n00:00:00.500 --> 00:00:01.000\nHi\n\n00:01.000 --> 00:01.900\nBye\n");
    // The first cue's timing has the dotted form accepted above, so a plain parse could import
    // part of the file. The dedicated message shows that the format itself was recognised.
    EXPECT_EQ(open_error(path, vtt), srt::kWebVttRefused);
    EXPECT_EQ(db::get_subtitles(state_->db, id).size(), 2u);
    // Checks the wording directly, with 2 to get the plural.
    EXPECT_NE(no_cues_text("x.srt", 2).find(" 2 blocks could not be read."), std::string::npos);
}

// Cues that hold the learner's work are kept as a track before a subtitle file replaces them;
// promoting that track brings them back, under their ids, so cards made from them find them
// again. Cues nobody touched are simply replaced.
TEST_F(OpenVideo, ReopeningWithASubtitleFileKeepsTheLearnersCuesAsATrack) {
    const std::string before = srt("before.srt", "1\n00:00:00,500 --> 00:00:01,000\nHi\n\n"
                                                 "2\n00:00:01,000 --> 00:00:01,900\nBye\n");
    const std::string after = srt("after.srt", "1\n00:00:00,200 --> 00:00:01,500\nNew\n");
    // Each callback does one kind of work on the first cue. A null callback marks the control
    // case, where no track may appear.
    const struct {
        const char *why;
        std::function<void(const db::models::Subtitle &)> work;
    } cases[] = {
        {"edited",
         [&](const db::models::Subtitle &c) {
             // The times are those already imported, 0.5 to 1.0, so the changed text alone makes
             // the cue count as edited.
             db::update_subtitle_content(state_->db, c.id, "Hi, mine", std::nullopt, 0.5, 1.0);
         }},
        {"noted", [&](const db::models::Subtitle &c) { db::update_note(state_->db, c.id, "n"); }},
        {"cards made from it",
         [&](const db::models::Subtitle &c) {
             // Both kinds of card refer to the cue by id and also carry a copy of its text, which
             // is what the later check compares.
             auto conn = state_->db.locked_conn();
             conn->execute(
                 "INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, "
                 "end_ms, created_at) VALUES ('sc_1', ?1, ?2, ?3, 500, 1000, 1)",
                 c.video_id, c.id, c.text);
             // The target runs from 0 to 2, the two characters of "Hi", with the end exclusive.
             conn->execute("INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, "
                           "target_word, surface_form, target_start, target_end, start_ms, "
                           "end_ms, created_at) VALUES ('vc_1', ?1, ?2, ?3, 'hi', 'Hi', 0, 2, "
                           "500, 1000, 1)",
                           c.video_id, c.id, c.text);
         }},
        {"untouched", nullptr},
    };
    // Cards, and those of them whose cue is gone or holds other text.
    auto cards = [&] {
        return state_->db.locked_conn()->query_int(
            "SELECT (SELECT COUNT(*) FROM sentence_cards) + (SELECT COUNT(*) FROM vocab_cards)");
    };
    // A card counts here if no cue has both its id and its text. Restoring the cues under new ids
    // would therefore be caught even with identical text.
    auto cards_off_their_cue = [&] {
        return state_->db.locked_conn()->query_int(
            "SELECT (SELECT COUNT(*) FROM sentence_cards c WHERE NOT EXISTS (SELECT 1 FROM "
            "subtitles s WHERE s.id = c.subtitle_id AND s.text = c.text)) + (SELECT COUNT(*) "
            "FROM vocab_cards c WHERE NOT EXISTS (SELECT 1 FROM subtitles s WHERE s.id = "
            "c.subtitle_id AND s.text = c.sentence))");
    };
    int item = 0;
    for (const auto &c : cases) {
        // An item of its own: re-opening with the file the cues came from keeps their work.
        const std::string path = copy_in("tone.m4a", "tone" + std::to_string(++item) + ".m4a");
        auto id = open_video(*state_, path, before)[0].get<std::int64_t>();
        // Clears cards left by an earlier case, so the counts below speak of this item alone.
        state_->db.locked_conn()->execute_batch("DELETE FROM sentence_cards; "
                                                "DELETE FROM vocab_cards;");
        // Taken before the work to hand the callback a real cue with its id. The later comparison
        // uses the second snapshot, because the learner's version is what must come back.
        const auto old = db::get_subtitles(state_->db, id);
        if (c.work)
            c.work(old.front());
        const auto worked = db::get_subtitles(state_->db, id);
        const auto worked_cards = cards();

        json r = open_video(*state_, path, after);
        ASSERT_EQ(r[1].size(), 1u) << c.why;
        EXPECT_EQ(r[1][0]["text"], "New") << c.why;
        const auto tracks = db::list_subtitle_tracks(state_->db, id);
        // Without work there is nothing worth keeping, so the old cues go without leaving a track.
        if (!c.work) {
            EXPECT_TRUE(tracks.empty()) << c.why;
            continue;
        }
        ASSERT_EQ(tracks.size(), 1u) << c.why;
        EXPECT_EQ(tracks[0].source, "main") << c.why;
        // Promotion returns the new main cues, compared by position with the snapshot taken before
        // the replacement.
        auto back = db::promote_track_to_main(state_->db, tracks[0].id).subtitles;
        ASSERT_EQ(back.size(), worked.size()) << c.why;
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].text, worked[i].text) << c.why;
            EXPECT_EQ(back[i].note, worked[i].note) << c.why;
            EXPECT_EQ(back[i].start_time, worked[i].start_time) << c.why;
        }
        // The total was taken before the replacement, so cards lost or duplicated on the way out
        // or back would change it. In the edited and noted cases both totals are 0.
        EXPECT_EQ(cards(), worked_cards) << c.why;
        EXPECT_EQ(cards_off_their_cue(), 0) << c.why;
    }
}

// Each bad path must give its own message and leave the single imported cue in place. Special
// files matter because reading them may not end: /dev/zero has no end, and opening a FIFO waits
// for a writer.
TEST_F(OpenVideo, UnreadableSubtitleFilesFailAndKeepTheCues) {
    std::string path = copy_in("tone.m4a", "tone.m4a");
    auto id = open_video(*state_, path, srt("one.srt", "1\n00:00:00,500 --> 00:00:01,000\nHi\n"))[0]
                  .get<std::int64_t>();
    ASSERT_EQ(::mkfifo((dir_ / "fifo.srt").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.srt");
    const std::string big = srt("big.srt", "");
    // One byte over the limit is the smallest refused size, which is why the message shows 16 MB
    // for both file and limit.
    fs::resize_file(big, outside_files::kMaxTextBytes + 1); // sparse: costs no disk
    const std::pair<std::string, std::string> cases[] = {
        {(dir_ / "missing.srt").string(), "No such file or directory"},
        {"/dev/zero", "Not a regular file"},
        {(dir_ / "fifo.srt").string(), "Not a regular file"},
        {(dir_ / "folder.srt").string(), "Is a directory"},
        {big, big + " is too large (16 MB, max 16 MB)."},
    };
    for (const auto &[file, want] : cases) {
        // A FIFO without a writer must not block the call: the guard catches a hang.
        auto pending = std::async(std::launch::async, [&] { return open_error(path, file); });
        // Giving up after the wait is not enough: get, and the destructor of a future from
        // std::async, would still wait for the stuck thread. It has to be released first.
        if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Opening the write end wakes a reader blocked in open, and closing it gives that
            // reader end of file. O_NONBLOCK makes this open fail at once if no reader is waiting,
            // instead of hanging the test too.
            int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK); // frees the blocked reader
            if (fd >= 0)
                ::close(fd);
            // Records the failure without leaving the test, so the result is still collected
            // below.
            ADD_FAILURE() << file << " blocked the call";
        }
        EXPECT_EQ(pending.get(), want) << file;
        auto kept = db::get_subtitles(state_->db, id);
        ASSERT_EQ(kept.size(), 1u) << file;
        EXPECT_EQ(kept[0].text, "Hi") << file;
    }
}

// Folders, special files and the program's own files are refused before a row is written. The
// program's files must be recognised however the path is spelled: directly, through a symlink, or
// through "..", and also when nothing exists there yet.
TEST_F(OpenVideo, PathsThatAreNoMediaLeaveNoRow) {
    auto rows = [&] { return db::get_all_videos(state_->db).size(); };
    const fs::path data = paths::app_data_dir();
    fs::create_directories(paths::user_config_dir());
    test::write_file(paths::user_config_dir() / "settings.json", "{}");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.mp4").c_str(), 0600), 0);
    // The link has a media name and lies in the media folder, so only following it reveals the
    // database.
    fs::create_symlink(data / db::kDatabaseFileName, dir_ / "linked.mp4");
    const std::size_t before = rows();
    // The ".." entry climbs from the media folder to the home and goes down again into the data
    // folder, so comparing raw path prefixes would miss it.
    const std::pair<std::string, std::string> cases[] = {
        {dir_.string(), library::kRelinkFolder},
        {"/dev/zero", kNotARegularFile},
        {(dir_ / "fifo.mp4").string(), kNotARegularFile},
        {(data / db::kDatabaseFileName).string(), kProgramFile},
        {(dir_ / "linked.mp4").string(), kProgramFile},
        {(data / "backups" / "later.zip").string(), kProgramFile}, // not there yet
        {(dir_ / ".." / data.lexically_relative(home_.path()) / "x.db").string(), kProgramFile},
        {(paths::user_config_dir() / "settings.json").string(), kProgramFile},
    };
    for (const auto &[path, want] : cases) {
        EXPECT_EQ(open_error(path), want) << path;
        EXPECT_EQ(rows(), before) << path;
    }

    // The sample's copy lives in the application-data folder and opens like any media.
    fs::create_directories(data / "samples");
    // Placed inside the data folder on purpose: the refusal above must not cover this subfolder.
    fs::copy_file(fixtures_ / "clip.mp4", data / "samples" / "sample.mp4");
    json r = open_video(*state_, (data / "samples" / "sample.mp4").string(), std::nullopt);
    EXPECT_EQ(rows(), before + 1);
    EXPECT_TRUE(r[0].is_number_integer());
}

// A refused first opening makes no item: a file with no sound or picture in it, and a media file
// whose subtitle file is refused. A known item is measured before its subtitle file is judged.
TEST_F(OpenVideo, RefusedFirstOpeningsMakeNoItem) {
    auto rows = [&] { return db::get_all_videos(state_->db).size(); };
    // Zeros are placeholders; the loop below overwrites each byte.
    std::string noise(4096, '\0');
    std::uint32_t x = 12345; // a fixed sequence, so the bytes are the same on every run
    for (char &c : noise) {
        // A linear congruential step; unsigned arithmetic wraps modulo 2^32, so the sequence is
        // well defined. The top byte is taken because the low bits of such a generator repeat
        // after short periods.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    test::write_file(dir_ / "notes.mp4", "Just some text, not a video.\n");
    test::write_file(dir_ / "empty.mp3", "");
    test::write_file(dir_ / "noise.mkv", noise);
    // The extensions all promise media, so the refusal has to come from the contents: plain text,
    // nothing, and random bytes.
    for (const char *name : {"notes.mp4", "empty.mp3", "noise.mkv"}) {
        EXPECT_EQ(open_error((dir_ / name).string()), kNotMedia) << name;
        EXPECT_EQ(rows(), 0u) << name;
    }

    const std::string path = copy_in("clip.mp4", "clip.mp4");
    const std::string junk = srt("talk.srt", "Not a subtitle file.\n");
    // The byte e9 would begin a three-byte UTF-8 sequence, but a newline follows, so the file is
    // not valid UTF-8 although its timing line is fine.
    const std::string latin1 = srt("latin1.srt", "1\n00:00:00,500 --> 00:00:01,000\nCaf\xe9\n");
    EXPECT_EQ(open_error(path, junk), no_cues_text(junk, 1));
    EXPECT_EQ(open_error(path, latin1), srt::kNotUnicodeText);
    // The clip itself is good, so a row here would mean that it was registered before its subtitle
    // file was judged.
    EXPECT_EQ(rows(), 0u);

    // Known (made here without its measures): the refusal still leaves it measured.
    const auto id = db::upsert_video(state_->db, path, "clip").id;
    EXPECT_EQ(open_error(path, junk), no_cues_text(junk, 1));
    EXPECT_NEAR(db::get_video_by_id(state_->db, id)->duration_secs.value(), 2.0, 0.1);
    EXPECT_EQ(column(id, "file_size_bytes"), static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_EQ(rows(), 1u);
}

// The message carries the item's id after the colon, so even a failed opening has to have a row to
// point at.
TEST_F(OpenVideo, MissingMediaIsReportedWithItsId) {
    std::string path = copy_in("clip.mp4", "gone.mp4");
    auto id = open_video(*state_, path, std::nullopt)[0].get<std::int64_t>();
    // An old stamp of 1 makes the update visible: the failed opening still counts as the last one.
    state_->db.locked_conn()->execute("UPDATE videos SET last_opened_at = 1 WHERE id = ?1", id);
    fs::remove(path);
    EXPECT_EQ(open_error(path), "MEDIA_MISSING:" + std::to_string(id));
    EXPECT_GT(column(id, "last_opened_at").value(), 1);

    // A path never seen and not on disk is registered first, then refused the same way.
    std::string never = (dir_ / "never.mp4").string();
    std::string err = open_error(never);
    // The upsert finds the row by its path, so equal ids show that the refused call had already
    // created it.
    auto row = db::upsert_video(state_->db, never, "x");
    EXPECT_EQ(err, "MEDIA_MISSING:" + std::to_string(row.id));
}

// The original is never created on disk; the opening succeeds through the replacement registered
// for it. The answer keeps the original's id and adds the replacement's path and flag.
TEST_F(OpenVideo, ReplacementFilePlaysWhenTheOriginalIsGone) {
    std::string original = (dir_ / "original.webm").string();
    std::string converted = copy_in("clip.mp4", "converted.mp4");
    auto id = db::upsert_video(state_->db, original, "original").id;
    db::set_activated_path(state_->db, original, converted, true);

    json r = open_video(*state_, original, std::nullopt);
    EXPECT_EQ(r[0], id);
    EXPECT_EQ(r[2], converted);
    EXPECT_EQ(r[3], true);
    // Size and duration are measured on the original path only: both stay unset.
    EXPECT_EQ(column(id, "file_size_bytes"), std::nullopt);
    EXPECT_EQ(db::get_video_by_id(state_->db, id)->duration_secs, std::nullopt);
}

// Runs the real program in its own process, where errors arrive as text on stderr with exit code
// 1. The database is new, so the unseen path is registered as id 1. A number in place of the path
// must fail on the argument, naming both key and command.
TEST(OpenVideoCli, AnswersTheMissingMediaText) {
    test::TempHome home;
    auto r = test::run_process(
        {LUMORA_CLI_PATH, "invoke", "open_video", R"({"videoPath":"/nonexistent/x.mp4"})"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("MEDIA_MISSING:1"), std::string::npos) << r.err;
    auto bad = test::run_process({LUMORA_CLI_PATH, "invoke", "open_video", R"({"videoPath":5})"});
    EXPECT_NE(bad.err.find("invalid args `videoPath` for command `open_video`"), std::string::npos)
        << bad.err;
}

} // namespace
} // namespace lumora::commands::media
