/*
 * Runs the library commands against a database and files under a temporary home, covering
 * relinking, titles, folders, labels, deletion, the subtitle look and sections. A typical test
 * puts rows in, calls a command on `state_`, then reads the tables back with plain SQL, so what
 * was stored is checked apart from what the command returned. Refusals are compared by their text,
 * with `<ok>` standing for a call that did not throw. The deletion tests use a second fixture on
 * top of the first, which adds an item with subtitles, cards, logs, a speaker and files on disk.
 */
#include "commands/library/library.hpp"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "commands/error.hpp"
#include "commands/library/sections.hpp"
#include "commands/media/media.hpp"
#include "db/sqlite.hpp"
#include "library/folders.hpp"
#include "library/videos.hpp"
#include "support/command_fixture.hpp"
#include "support/media_fixtures.hpp"

namespace lumora::commands::library {
namespace {
namespace fs = std::filesystem;

// Shared ground for the tests below. GoogleTest builds a new fixture object for each test, so
// `dir_` and rows added through the helpers belong to one test.
class Library : public test::CommandTest {
  protected:
    void SetUp() override {
        // The base set-up has to run before anything here is built on `home_`.
        CommandTest::SetUp();
        dir_ = home_.path() / "media";
        fs::create_directories(dir_);
    }

    // No file has to exist at `path`: tests pass names such as `/gone/Other.mp4` to get an item
    // whose media is missing.
    std::int64_t add(const std::string &path, const std::string &title = "t") {
        return db::upsert_video(state_->db, path, title).id;
    }
    // Parent folders are made as needed, so `rel` may name subfolders. The content is plain text
    // that no prober reads as media, and its length is the file size, which the size checks rely
    // on: `12345` makes a file of 5 bytes.
    std::string file(const std::string &rel, const std::string &body = "data") {
        fs::path p = dir_ / rel;
        fs::create_directories(p.parent_path());
        test::write_file(p, body);
        return p.string();
    }
    // A copy of one short sound at `rel`: relinking takes only what the prober reads as media.
    std::string media(const std::string &rel) {
        // The sound is encoded on the first call and copied on later ones, so a test asking for
        // several media files encodes once. It is stored under names ending in `.mp4` too: what
        // counts for relinking is the content, not the extension.
        const fs::path made = home_.path() / "clip.m4a";
        if (!fs::exists(made))
            test::make_audio_only(made, 0.5);
        fs::path p = dir_ / rel;
        fs::create_directories(p.parent_path());
        fs::copy_file(made, p, fs::copy_options::overwrite_existing);
        return p.string();
    }
    // What `locked_conn()` returns is a temporary that ends with the statement, so the helper does
    // not hold on to the connection while the next command runs. The text takes no bound values;
    // callers splice ids and paths into it.
    void sql(const std::string &text) { state_->db.locked_conn()->execute_batch(text); }
    template <typename... A> std::int64_t num(const std::string &q, A &&...a) {
        return state_->db.locked_conn()->query_int(q, std::forward<A>(a)...);
    }
    // The query answers with an optional inside an optional: the outer one is empty when no row
    // matches, the inner one when the column is NULL. Both come out as `nullopt` here, so use
    // `num` with a COUNT to tell a missing row from a NULL column.
    template <typename... A> std::optional<std::string> text(const std::string &q, A &&...a) {
        auto v = state_->db.locked_conn()->query_optional_text(q, std::forward<A>(a)...);
        return v ? *v : std::nullopt;
    }
    // Giving success a text of its own lets one table hold accepted and refused input side by
    // side.
    std::string error_of(const std::function<void()> &f) { return test::error_of(f, "<ok>"); }

    fs::path dir_;
};

// ---- relinking ---------------------------------------------------------------------------

TEST_F(Library, RelinkRepairsOrDropsTheMovedReplacement) {
    // Two destinations: in `new` the enhanced copy moved along with the video, in `lone` it did
    // not. Both items start from the same stored replacement, so a different outcome can only come
    // from what lies beside the picked file.
    std::string moved = media("new/Talk.mp4");
    // Plain text on purpose: the main file must be readable media, while the replacement beside it
    // is taken over without being so.
    std::string moved_copy = file("new/Talk_enhanced.m4a");
    std::string lone = media("lone/Talk.mp4");
    std::int64_t a = add("/old/Talk.mp4");
    std::int64_t b = add("/old2/Talk.mp4");
    // Without a WHERE clause this sets both items. The size of 3 bytes is unlike that of the real
    // clip, so a size that was not refreshed would show.
    sql("UPDATE videos SET activated_path = '/old/Talk_enhanced.m4a', is_enhanced = 1, "
        "file_size_bytes = 3");
    // The stored `/old/Talk_enhanced.m4a` must turn into the file of the same name in the folder
    // of the picked video.
    relink_video(*state_, a, moved);
    EXPECT_EQ(text("SELECT path FROM videos WHERE id = ?1", a), moved);
    EXPECT_EQ(text("SELECT activated_path FROM videos WHERE id = ?1", a), moved_copy);
    EXPECT_EQ(num("SELECT is_enhanced FROM videos WHERE id = ?1", a), 1);
    // The stored size follows the new file.
    EXPECT_EQ(num("SELECT file_size_bytes FROM videos WHERE id = ?1", a),
              static_cast<std::int64_t>(fs::file_size(moved)));

    // With no copy in the new folder the path and the enhanced flag are cleared together; keeping
    // one of them would leave an item that claims a replacement it cannot play.
    relink_video(*state_, b, lone);
    EXPECT_EQ(text("SELECT activated_path FROM videos WHERE id = ?1", b), std::nullopt);
    EXPECT_EQ(num("SELECT is_enhanced FROM videos WHERE id = ?1", b), 0);
}

TEST_F(Library, RelinkRefusals) {
    std::string taken = media("a/Taken.mp4");
    // `holder` owns the path of an existing file, so the first refusal below is about the
    // duplicate and not about the file.
    std::int64_t holder = add(taken);
    std::int64_t other = add("/gone/Other.mp4");
    EXPECT_EQ(error_of([&] { relink_video(*state_, other, taken); }),
              "That file is already in the library.");
    // Picking the file an item already has is no conflict: the duplicate check has to leave out
    // the item itself.
    EXPECT_EQ(error_of([&] { relink_video(*state_, holder, taken); }), "<ok>");
    EXPECT_EQ(error_of([&] { relink_video(*state_, other, (dir_ / "a").string()); }),
              kRelinkFolder);
    EXPECT_EQ(error_of([&] { relink_video(*state_, other, (dir_ / "nothing.mp4").string()); }),
              "The selected file does not exist.");
    // After three refusals the row still holds its old path, so a refused relink writes nothing.
    EXPECT_EQ(text("SELECT path FROM videos WHERE id = ?1", other), "/gone/Other.mp4");
    // An id without a row changes nothing and succeeds.
    EXPECT_EQ(error_of([&] { relink_video(*state_, 999, media("b/New.mp4")); }), "<ok>");
}

// Only a regular media file is stored: a FIFO or a device would stall every later play, probe and
// conversion of the item, and a database file is no media.
TEST_F(Library, RelinkRefusesWhatIsNoMediaFile) {
    // One item serves all the cases, and its path is compared after each one, so a path taken by
    // mistake is noticed at the case that caused it.
    std::int64_t item = add("/gone/Talk.mp4");
    const fs::path fifo = dir_ / "Talk.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Links with a harmless extension: the check must look at what a link leads to, since neither
    // the name nor the link itself gives the device or the database away.
    fs::create_symlink("/dev/zero", dir_ / "zero.mp4");
    fs::create_symlink(db().path(), dir_ / "library-link.mp4");
    // Any SQLite file, wherever it lies (a dictionary, a backup copy).
    db::Connection((dir_ / "words.db").string()).execute_batch("CREATE TABLE t (x);");
    // The file does exist below the working folder set next, so the refusal of `relative/Talk.mp4`
    // is about the form of the path and not about a missing file.
    file("relative/Talk.mp4");
    // Relative paths against a folder where they name something.
    const fs::path cwd = fs::current_path();
    // The working folder belongs to the whole process, so a change left behind would reach later
    // tests.
    fs::current_path(dir_);
    // Restores the working folder in its destructor, which also covers leaving the test early
    // through an exception.
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{cwd};
    // The messages also pin the order of the checks. An empty path counts as relative in
    // `std::filesystem`, yet it must be reported as a missing file, so that test comes before the
    // one for absolute paths. The last four cases get past the checks on file type and database
    // and are refused by the prober.
    const std::pair<std::string, std::string> cases[] = {
        {fifo.string(), kRelinkNotRegular},
        {"/dev/zero", kRelinkNotRegular},
        {(dir_ / "zero.mp4").string(), kRelinkNotRegular},
        {db().path(), kRelinkDatabase},
        {db().path() + "-wal", kRelinkDatabase},
        {(dir_ / "library-link.mp4").string(), kRelinkDatabase},
        {(dir_ / "words.db").string(), kRelinkDatabase},
        {"relative/Talk.mp4", kRelinkNotAbsolute},
        {"", kFileDoesNotExist},
        // Regular files that hold no sound or picture the prober reads.
        {file("text/Talk.mp4", "not a video at all\n"), media::kNotMedia},
        {file("empty/Talk.mp4", ""), media::kNotMedia},
        {"/etc/passwd", media::kNotMedia},
        {"/proc/self/mem", media::kNotMedia},
    };
    for (const auto &[path, error] : cases) {
        // Only a missing log is created: overwriting one that the open database is using could
        // destroy committed data.
        if (path.ends_with("-wal") && !fs::exists(path))
            test::write_file(path, ""); // the write-ahead log, where the pool has none yet
        EXPECT_EQ(error_of([&] { relink_video(*state_, item, path); }), error) << path;
        EXPECT_EQ(text("SELECT path FROM videos WHERE id = ?1", item), "/gone/Talk.mp4") << path;
    }
    // The same item then accepts a real media file, which shows that the refusals above came from
    // the paths and not from the item.
    const std::string good = media("found/Talk.mp4");
    EXPECT_EQ(error_of([&] { relink_video(*state_, item, good); }), "<ok>");
    EXPECT_EQ(text("SELECT path FROM videos WHERE id = ?1", item), good);
}

TEST_F(Library, RelinkCandidates) {
    // `one` and `two` share the picked file's name and have no file of their own, which makes them
    // candidates. The third differs only by a lower-case letter and is not matched.
    std::int64_t one = add("/gone1/Talk.mp4");
    std::int64_t two = add("/gone2/Talk.mp4");
    add("/gone3/talk.mp4");
    add(file("here/Talk.mp4")); // its file exists: never a candidate
    // Same name and missing file again, but marked as deleted, which alone must keep it out of the
    // results.
    std::int64_t deleted = add("/gone4/Talk.mp4");
    sql("UPDATE videos SET deleted_at = 1 WHERE id = " + std::to_string(deleted));

    // Keeps the order of the answer, so the comparisons below also require `one` before `two`.
    auto ids = [](const std::vector<db::models::RelinkCandidate> &c) {
        std::vector<std::int64_t> out;
        for (const auto &x : c)
            out.push_back(x.video_id);
        return out;
    };
    std::string picked = file("picked/Talk.mp4", "12345");
    // The test has set no size on either item so far, and both are offered on their name.
    EXPECT_EQ(ids(find_relink_candidate(*state_, picked)), (std::vector<std::int64_t>{one, two}));
    // Letter case counts in the extension as well, so `Talk.MP4` finds neither `Talk.mp4`. The
    // path names no existing file, and the search still answers with an empty list instead of an
    // error.
    EXPECT_TRUE(find_relink_candidate(*state_, "/somewhere/Talk.MP4").empty());
    auto c = find_relink_candidate(*state_, picked);
    EXPECT_EQ(c[0].old_path, "/gone1/Talk.mp4");

    // A stored size that differs from the picked file's drops that item.
    sql("UPDATE videos SET file_size_bytes = 99 WHERE id = " + std::to_string(one));
    EXPECT_EQ(ids(find_relink_candidate(*state_, picked)), (std::vector<std::int64_t>{two}));
    // 5 is the length of `12345`, so the stored size now agrees with the picked file and the item
    // comes back.
    sql("UPDATE videos SET file_size_bytes = 5 WHERE id = " + std::to_string(one));
    EXPECT_EQ(ids(find_relink_candidate(*state_, picked)), (std::vector<std::int64_t>{one, two}));

    // Neither path ends in a file name to search by: `/` has no last part and `/a/..` ends in a
    // step upwards. These are errors, unlike a usable name that merely matches nothing.
    EXPECT_EQ(error_of([&] { find_relink_candidate(*state_, "/"); }), "Invalid file path.");
    EXPECT_EQ(error_of([&] { find_relink_candidate(*state_, "/a/.."); }), "Invalid file path.");
}

TEST_F(Library, TitlesAreTrimmed) {
    std::int64_t id = add("/x/a.mp4");
    // Spaces and line breaks go from both ends; the space between the words stays.
    set_video_title(*state_, id, "  New title\n");
    EXPECT_EQ(text("SELECT title FROM videos WHERE id = ?1", id), "New title");
    // A blank title is stored as an empty string, whereas blank folder and label names are
    // refused.
    set_video_title(*state_, id, "   ");
    EXPECT_EQ(text("SELECT title FROM videos WHERE id = ?1", id), "");
    // An unknown id reads as a JSON null and not as an error, so callers have to test for it.
    EXPECT_TRUE(get_video_by_id(*state_, 12345).is_null());
    EXPECT_EQ(get_video_by_id(*state_, id)["id"], id);
}

// ---- folders and labels ------------------------------------------------------------------

TEST_F(Library, FolderOrderAfterDeletes) {
    auto order_of = [&](std::int64_t id) {
        return num("SELECT sort_order FROM folders WHERE id = ?1", id);
    };
    // Two folders may carry the same name; the id tells them apart.
    std::int64_t a = create_folder(*state_, "A", std::nullopt);
    std::int64_t b = create_folder(*state_, "A", std::string("red"));
    EXPECT_NE(a, b);
    EXPECT_EQ(order_of(a), 0);
    EXPECT_EQ(order_of(b), 1);
    delete_folder(*state_, b);
    std::int64_t c = create_folder(*state_, " C ", std::nullopt);
    // Deleting `b` leaves 0 as the highest order, so the next folder gets 1 again.
    EXPECT_EQ(order_of(c), 1);
    delete_folder(*state_, a);
    // A new folder goes one past the highest remaining order, not to the number of folders. Only C
    // is left here, with order 1: counting would give 1 again and tie with it, while the highest
    // plus one gives 2.
    EXPECT_EQ(order_of(create_folder(*state_, "D", std::string(""))), 2);
    auto list = list_folders(*state_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "C");
    // An empty colour and no colour are kept apart: D was made with `""` and C with none.
    EXPECT_EQ(list[1].color, std::optional<std::string>(""));
    EXPECT_EQ(list[0].color, std::nullopt);
    EXPECT_EQ(error_of([&] { create_folder(*state_, " \t", std::nullopt); }),
              "Folder name cannot be empty");
}

TEST_F(Library, LabelsKeepTheirFirstCreation) {
    // Creating a label is a lookup first: `  news ` and `news` trim to the same name, so the
    // second call returns the first row and its `green` is dropped.
    std::int64_t first = create_label(*state_, "  news ", std::string("blue"));
    std::int64_t again = create_label(*state_, "news", std::string("green"));
    EXPECT_EQ(first, again);
    EXPECT_EQ(text("SELECT color FROM labels WHERE id = ?1", first), "blue");
    // Label names differ by case, so this makes a second row.
    std::int64_t upper = create_label(*state_, "News", std::nullopt);
    EXPECT_NE(upper, first);
    // Unlike creation, renaming onto a taken name does not merge the labels; the constraint of the
    // table stops it. Only the start of the text is compared, because SQLite adds the column after
    // it.
    EXPECT_EQ(error_of([&] { rename_label(*state_, upper, "news"); }).rfind("UNIQUE constraint", 0),
              0u);
    EXPECT_EQ(error_of([&] { create_label(*state_, "   ", std::nullopt); }),
              "Label name cannot be empty");

    std::int64_t zed = create_label(*state_, "zed", std::nullopt);
    // An empty list is accepted and changes nothing that the checks below depend on.
    set_label_order(*state_, {});
    // The position in the list becomes the order, so `zed` gets 0 and `upper` gets 1. `first` is
    // not listed and keeps its 0, which makes it tie with `zed`.
    set_label_order(*state_, {zed, upper});
    EXPECT_EQ(num("SELECT sort_order FROM labels WHERE id = ?1", zed), 0);
    EXPECT_EQ(num("SELECT sort_order FROM labels WHERE id = ?1", upper), 1);
    EXPECT_EQ(num("SELECT sort_order FROM labels WHERE id = ?1", first), 0);
    // Equal orders fall back to the name without regard to case.
    auto list = list_labels(*state_);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "news");
    EXPECT_EQ(list[1].name, "zed");
    EXPECT_EQ(list[2].name, "News");
}

TEST_F(Library, BatchesRollBackAndIgnoreUnknownItems) {
    std::int64_t v1 = add("/x/1.mp4"), v2 = add("/x/2.mp4");
    std::int64_t folder = create_folder(*state_, "F", std::nullopt);
    // Gives `v1` a folder beforehand, so that the failed batch below has something it could have
    // lost.
    set_video_folder(*state_, v1, folder);
    EXPECT_EQ(error_of([&] {
                  set_videos_folder(*state_, {v1, v2}, 4242);
              }),
              "FOREIGN KEY constraint failed");
    EXPECT_EQ(num("SELECT folder_id FROM videos WHERE id = ?1", v1), folder);

    std::int64_t other = create_folder(*state_, "G", std::nullopt);
    // An id without a row is passed over, since there is nothing to update: the items on both
    // sides of it still move, hence a count of 2.
    set_videos_folder(*state_, {v1, 9999, v2}, other);
    EXPECT_EQ(num("SELECT COUNT(*) FROM videos WHERE folder_id = ?1", other), 2);
    // No items and no folder is a valid call that must not throw.
    set_videos_folder(*state_, {}, std::nullopt);

    std::int64_t label = create_label(*state_, "L", std::nullopt);
    add_label_to_video(*state_, v1, label);
    // A time no real call would write. It is still there after the label is added again only if
    // the existing link is left alone.
    sql("UPDATE video_labels SET created_at = 7");
    EXPECT_EQ(error_of([&] {
                  // Linking an unknown item does fail, because the link row would refer to
                  // nothing. `v2` comes first in the list and would have been linked already, so
                  // the count of 0 after it shows that the whole batch is undone.
                  add_label_to_videos(*state_, {v2, 9999}, label);
              }),
              "FOREIGN KEY constraint failed");
    EXPECT_EQ(num("SELECT COUNT(*) FROM video_labels WHERE video_id = ?1", v2), 0);
    // `v1` already has the label and keeps its link with time 7; only `v2` gains one, which makes
    // two links in all.
    add_label_to_videos(*state_, {v1, v2}, label);
    EXPECT_EQ(num("SELECT created_at FROM video_labels WHERE video_id = ?1", v1), 7);
    EXPECT_EQ(num("SELECT COUNT(*) FROM video_labels"), 2);
    // Removal passes over unknown ids too: the link of `v1` goes and that of `v2` stays.
    remove_label_from_videos(*state_, {v1, 9999}, label);
    EXPECT_EQ(num("SELECT COUNT(*) FROM video_labels"), 1);
}

TEST_F(Library, CountsOfMediaDeletedItems) {
    std::int64_t v1 = add("/x/1.mp4"), v2 = add("/x/2.mp4");
    std::int64_t folder = create_folder(*state_, "F", std::nullopt);
    std::int64_t label = create_label(*state_, "L", std::nullopt);
    set_videos_folder(*state_, {v1, v2}, folder);
    add_label_to_videos(*state_, {v1, v2}, label);
    // Any time that is not NULL marks the item as deleted; the row, its folder and its labels
    // remain.
    sql("UPDATE videos SET deleted_at = 5 WHERE id = " + std::to_string(v2));
    // The two lists count differently: a folder counts its deleted item, giving 2, and a label
    // leaves it out, giving 1.
    EXPECT_EQ(list_folders(*state_)[0].video_count, 2);
    EXPECT_EQ(list_labels(*state_)[0].video_count, 1);

    // Removing a folder or a label must only detach it. The item is read afterwards to show that
    // it survived with no folder and no labels.
    delete_folder(*state_, folder);
    delete_label(*state_, label);
    auto item = db::get_video_by_id(state_->db, v1);
    EXPECT_EQ(item->folder_id, std::nullopt);
    EXPECT_TRUE(item->labels.empty());
}

// ---- deletion ----------------------------------------------------------------------------

class Deletion : public Library {
  protected:
    // Builds one item with something in each place that deletion has to deal with: its own media,
    // derived files, rows in several tables and a cache folder.
    void SetUp() override {
        Library::SetUp();
        media_ = file("own/Lecture.mp4", "own media");
        video_ = add(media_);
        // The derived files have different lengths, 10 and 5 bytes here and 3 for the card's
        // sound, so a wrong total tells which one was left out.
        activated_ = file("derived/Lecture_enhanced.m4a", "0123456789");
        waveform_ = file("derived/wave.pek", "01234");
        sql("UPDATE videos SET activated_path = '" + activated_ + "', waveform_path = '" +
            waveform_ + "' WHERE id = " + std::to_string(video_));
        std::string v = std::to_string(video_);
        // The cards refer to subtitles 1 and 2, which are the ids the two rows just inserted get
        // in an empty table. Only `c1` has a sound and review logs, so the counts for cards,
        // sounds and logs can be told apart from one another. The speaker's count of 1 matches its
        // single entity.
        sql("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (" + v +
            ", 0, 1, 'a'), (" + v +
            ", 1, 2, 'b');"
            "INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, "
            "surface_form, target_start, target_end, start_ms, end_ms, created_at, "
            "audio_path) VALUES ('c1', " +
            v + ", 1, 's', 'w', 'w', 0, 1, 0, 1, 0, '" + file("card.mp3", "abc") + "'), ('c2', " +
            v +
            ", 2, 's', 'x', 'x', 0, 1, 0, 1, 0, NULL);"
            "INSERT INTO review_logs (card_id, rating, learning_state, created_at) VALUES "
            "('c1', 'Good', 'Review', 1), ('c1', 'Again', 'Review', 2);"
            "INSERT INTO speakers (id, name, media_count) VALUES ('s1', 'Ann', 1);"
            "INSERT INTO media_entities (id, speaker_id, video_id, name) VALUES ('e1', 's1', " +
            v + ", 'Ann');");
        // The cache folder is named after the item's id, and this has to follow the layout the
        // commands use, or the checks on its removal would prove nothing.
        cache_ = paths::cache_dir() / "media-cache" / v;
        fs::create_directories(cache_ / "compatibility");
        test::write_file(cache_ / "compatibility" / "converted.mp4", "x");
    }
    std::string media_, activated_, waveform_;
    std::int64_t video_ = 0;
    fs::path cache_;
};

TEST_F(Deletion, RefusesUnconfirmedAndUnknownModes) {
    EXPECT_EQ(error_of([&] { delete_video(*state_, video_, "media_only", false); }),
              "Deletion requires explicit user confirmation");
    // The mode is matched by exact text, so different capitals make it unknown, and the message
    // repeats it as given.
    EXPECT_EQ(error_of([&] { delete_video(*state_, video_, "Media_Only", true); }),
              "Invalid deletion mode: Media_Only");
    // With confirmation and a valid mode, an unknown item is still an error and not a silent
    // success.
    EXPECT_EQ(error_of([&] { delete_video(*state_, 777, "media_and_data", true); }),
              "Query returned no rows");
    EXPECT_EQ(error_of([&] { get_deletion_impact(*state_, 777); }), "Query returned no rows");
    EXPECT_TRUE(fs::exists(activated_));
}

TEST_F(Deletion, ImpactBeforeAndAfterMediaOnly) {
    auto before = get_deletion_impact(*state_, video_);
    EXPECT_EQ(before.subtitle_count, 2);
    EXPECT_EQ(before.vocab_card_count, 2);
    EXPECT_EQ(before.vocab_cards_with_audio, 1);
    EXPECT_EQ(before.review_log_count, 2);
    // The sum covers the enhanced copy, the waveform and the card's sound. The learner's own 9
    // bytes are not in it, as that file is not going to be removed, and the converted file in the
    // cache is not counted either.
    EXPECT_EQ(before.total_disk_bytes, 10 + 5 + 3);
    EXPECT_TRUE(before.has_media_file);
    EXPECT_FALSE(before.is_already_media_deleted);

    // The command returns the paths it could not remove, so an empty list means that no removal
    // failed.
    EXPECT_TRUE(delete_video(*state_, video_, "media_only", true).empty());
    auto after = get_deletion_impact(*state_, video_);
    EXPECT_TRUE(after.is_already_media_deleted);
    // The flag turns false although the file is still on disk, as checked further down; do not
    // read it as a test for the file itself.
    EXPECT_FALSE(after.has_media_file);
    // Subtitles and cards outlive this mode: it drops derived files and marks the item, so study
    // can go on.
    EXPECT_EQ(after.subtitle_count, 2);
    EXPECT_EQ(after.vocab_card_count, 2);
    EXPECT_FALSE(fs::exists(activated_));
    EXPECT_FALSE(fs::exists(waveform_));
    EXPECT_TRUE(fs::exists(media_)); // the learner's own file stays
    EXPECT_TRUE(fs::exists(cache_)); // only the full deletion removes the cache folder
}

TEST_F(Deletion, MediaAndDataDetachesCardsWithTheirLogs) {
    EXPECT_TRUE(delete_video(*state_, video_, "media_and_data", true).empty());
    // The cards need an item to belong to once theirs is gone, so they pass to a row of kind
    // `detached`, looked up here because its id is not known beforehand.
    std::int64_t detached = num("SELECT id FROM videos WHERE kind = 'detached'");
    EXPECT_EQ(num("SELECT COUNT(*) FROM vocab_cards WHERE media_id = ?1", detached), 2);
    // Logs hang on the card and not on the item, so they stay for as long as the card does.
    EXPECT_EQ(num("SELECT COUNT(*) FROM review_logs WHERE card_id = 'c1'"), 2);
    EXPECT_EQ(num("SELECT COUNT(*) FROM subtitles"), 0);
    // The stored count has to fall with the item, from 1 to 0, though the speaker's row itself
    // remains.
    EXPECT_EQ(num("SELECT media_count FROM speakers WHERE id = 's1'"), 0);
    EXPECT_EQ(num("SELECT COUNT(*) FROM videos WHERE id = ?1", video_), 0);
    EXPECT_FALSE(fs::exists(cache_));
    EXPECT_FALSE(fs::exists(activated_));
    EXPECT_TRUE(fs::exists(media_));

    // The sentinel that now owns the cards is never deleted.
    EXPECT_EQ(error_of([&] { delete_video(*state_, detached, "media_and_data", true); }),
              "refusing to delete internal sentinel row");
    EXPECT_EQ(num("SELECT COUNT(*) FROM videos WHERE id = ?1", detached), 1);
}

// A database failure leaves every file in place, so no row is left pointing at removed files.
TEST_F(Deletion, FilesStayWhenTheDatabaseStepFails) {
    // The trigger makes SQLite refuse to delete the item's row. That forces an error inside the
    // database step, which therefore has to finish before the first file is removed.
    sql("CREATE TRIGGER no_delete BEFORE DELETE ON videos BEGIN SELECT RAISE(ABORT, 'blocked'); "
        "END;");
    EXPECT_EQ(error_of([&] { delete_video(*state_, video_, "media_and_data", true); }), "blocked");
    EXPECT_TRUE(fs::exists(activated_));
    EXPECT_TRUE(fs::exists(waveform_));
    EXPECT_TRUE(fs::exists(cache_ / "compatibility" / "converted.mp4"));
    // Nothing of the transaction stayed: the cards still belong to the item.
    EXPECT_EQ(num("SELECT COUNT(*) FROM vocab_cards WHERE media_id = ?1", video_), 2);
}

TEST_F(Deletion, AFolderAsDerivedPathIsReported) {
    // A folder where a file is expected stands in for a file that cannot be removed.
    fs::path folder = dir_ / "derived" / "folder.pek";
    fs::create_directories(folder);
    sql("UPDATE videos SET waveform_path = '" + folder.string() + "'");
    // The failure is returned and not thrown, and it does not stop the rest: the enhanced copy is
    // missing from the list because it was removed.
    auto failed = delete_video(*state_, video_, "media_only", true);
    EXPECT_EQ(failed, std::vector<std::string>{folder.string()});
}

// ---- subtitle look and sections ----------------------------------------------------------

TEST_F(Library, SubtitleAppearanceValidation) {
    using db::subtitle_appearance::SubtitleAppearance;
    std::int64_t id = add("/x/a.mp4");
    // The first two rows sit on the limits, sizes 10 and 48, position 90 and opacity 0 and 1, and
    // are accepted; those after them step just outside. In the row with 60, 100 and 1.01 three
    // values are wrong and only the font size is named, since checking stops at the first. Family
    // names are matched by case and quoted with escapes in the message.
    const std::pair<SubtitleAppearance, std::string> cases[] = {
        {{10, 0, 0, "system", true}, "<ok>"},
        {{48, 90, 1, "sans", false}, "<ok>"},
        {{9.99, 0, 0, "sans", false}, "subtitle font size out of range: 9.99"},
        {{48.01, 0, 0, "sans", false}, "subtitle font size out of range: 48.01"},
        {{20, 90.5, 0, "sans", false}, "subtitle vertical position out of range: 90.5"},
        {{20, 10, 1.01, "sans", false}, "subtitle background opacity out of range: 1.01"},
        {{60, 100, 1.01, "sans", false}, "subtitle font size out of range: 60"},
        {{20, 10, 0.5, "Sans", false}, "unknown subtitle font family: \"Sans\""},
        {{20, 10, 0.5, "mono\"space", false}, "unknown subtitle font family: \"mono\\\"space\""},
    };
    for (const auto &[a, want] : cases)
        EXPECT_EQ(error_of([&] { set_video_subtitle_appearance(*state_, id, a); }), want) << want;
    // The cases ran in order on one item, so this is the second row: the last one accepted,
    // untouched by the refusals after it.
    EXPECT_EQ(
        get_video_subtitle_appearance(*state_, id).dump(),
        R"({"fontSize":48.0,"bottomPct":90.0,"bgAlpha":1.0,"fontFamily":"sans","showSecondary":false})");

    set_video_subtitle_appearance(*state_, id, std::nullopt);
    EXPECT_TRUE(get_video_subtitle_appearance(*state_, id).is_null());
    // Damaged or repeated-key text reads as no look.
    for (
        const char *stored :
        {R"({"fontSize":20,"bottomPct)",
         R"({"fontSize":20,"fontSize":21,"bottomPct":1,"bgAlpha":1,"fontFamily":"sans","showSecondary":true})",
         R"({"fontSize":20,"bottomPct":1,"bgAlpha":1,"fontFamily":"sans","showSecondary":true,"color":"red"})"}) {
        // Written straight to the column, because the command would not store such text.
        state_->db.locked_conn()->execute("UPDATE videos SET subtitle_appearance = ?1", stored);
        EXPECT_TRUE(get_video_subtitle_appearance(*state_, id).is_null()) << stored;
    }
    // Reading an unknown item is an error, while clearing its look below updates no row and
    // succeeds.
    EXPECT_EQ(error_of([&] { get_video_subtitle_appearance(*state_, 999); }),
              "Query returned no rows");
    EXPECT_EQ(error_of([&] { set_video_subtitle_appearance(*state_, 999, std::nullopt); }), "<ok>");

    // Decoding the argument is strict.
    using D = Decode<SubtitleAppearance>;
    // The whole numbers are deliberate: a size given as 20 must be accepted for a field that holds
    // fractions.
    nlohmann::json ok = {{"fontSize", 20},
                         {"bottomPct", 5},
                         {"bgAlpha", 0.5},
                         {"fontFamily", "serif"},
                         {"showSecondary", true}};
    EXPECT_EQ(D::from(ok).font_family, "serif");
    // Each variant changes one thing in a valid object, so the exception can only come from the
    // added or the missing key.
    auto extra = ok;
    extra["color"] = "red";
    EXPECT_THROW(D::from(extra), DecodeError);
    auto missing = ok;
    missing.erase("showSecondary");
    EXPECT_THROW(D::from(missing), DecodeError);
}

TEST_F(Library, SectionsReplaceSortedAndValidated) {
    std::int64_t id = add("/x/a.mp4");
    // Given out of order and untrimmed; the answer is the stored list, sorted by start and with
    // clean titles.
    auto stored = sections::set_video_sections(*state_, id, {{5000, "B"}, {0, "  A \n"}});
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].title, "A");
    EXPECT_EQ(stored[0].start_ms, 0);
    EXPECT_EQ(stored[1].title, "B");
    // Compares the text and not the values, so the names and the order of the keys are fixed as
    // well.
    EXPECT_EQ(nlohmann::ordered_json(stored[0]).dump(), R"({"id":)" + std::to_string(stored[0].id) +
                                                            R"(,"videoId":)" + std::to_string(id) +
                                                            R"(,"startMs":0,"title":"A"})");

    // Checking follows the order given, before any sorting, and looks at the start ahead of the
    // title. `{-1, " "}` is wrong twice and reported for its start. In the last row the blank
    // title at 1500 is reported, although sorting would have put the section at -1 first.
    const std::pair<std::vector<db::sections::SectionInput>, std::string> bad[] = {
        {{{10, "x"}, {10, "y"}}, "two sections may not share a start time"},
        {{{-1, " "}}, "section start must not be negative: -1"},
        {{{1500, "  "}, {-1, "z"}}, "section title must not be blank (start 1500ms)"},
    };
    for (const auto &[input, want] : bad)
        EXPECT_EQ(error_of([&] { sections::set_video_sections(*state_, id, input); }), want);
    // The two sections stored earlier are still there, so a refused list does not clear what it
    // was meant to replace.
    EXPECT_EQ(sections::list_video_sections(*state_, id).size(), 2u);
    // The list replaces what was stored, so an empty one removes the sections.
    EXPECT_TRUE(sections::set_video_sections(*state_, id, {}).empty());

    // Arguments decode from objects or pairs; a fraction is refused.
    using D = Decode<db::sections::SectionInput>;
    EXPECT_EQ(D::from(nlohmann::json::parse(R"([250, "t"])")).start_ms, 250);
    EXPECT_EQ(D::from(nlohmann::json::parse(R"({"startMs": 3, "title": "t"})")).start_ms, 3);
    // A start of 3.5 is refused and not cut to 3, so a caller sending fractions finds out.
    EXPECT_THROW(D::from(nlohmann::json::parse(R"({"startMs": 3.5, "title": "t"})")), DecodeError);

    auto info = sections::get_media_info(*state_, id);
    // `/x/a.mp4` has no file behind it, and the unknown length is given as null, not as 0.
    EXPECT_TRUE(info["durationSecs"].is_null());
    EXPECT_EQ(info["kind"], "media");
    EXPECT_EQ(info.size(), 9u);
    EXPECT_EQ(error_of([&] { sections::get_media_info(*state_, 999); }), "Query returned no rows");
}

} // namespace
} // namespace lumora::commands::library
