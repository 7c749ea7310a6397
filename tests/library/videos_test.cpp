/*
 * Checks the database functions for library videos on a real database file, with media files
 * beside it in a temporary directory that is made anew for each test. Rows are created by
 * upsert_video, changed by setters or plain SQL, and read back by id or through the listing.
 * Sentinel rows can be reached by path and id but must stay out of the listings. Whether media is
 * missing depends on the files on disk, so the tests create and remove real files.
 */
#include "library/videos.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;

class VideoRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("lumora-videos");
        db_.emplace(Database::open((dir_ / "vuverodiv.db").string()));
    }
    void TearDown() override {
        // The database is closed before its directory goes, since some platforms refuse to remove
        // a file that is still open.
        db_.reset();
        fs::remove_all(dir_);
    }
    // Writes a real file and returns its path, because the rule for missing media looks at the
    // disk.
    fs::path media(const std::string &name) {
        fs::path p = dir_ / name;
        test::write_file(p, "media bytes");
        return p;
    }
    void sql(const std::string &text) { db_->locked_conn()->execute_batch(text); }
    std::int64_t label(const std::string &name) {
        // One connection is held for both steps, as last_insert_rowid reports the latest insert
        // made on that connection.
        auto conn = db_->locked_conn();
        conn->execute("INSERT INTO labels (name, color) VALUES (?1, ?2)", name, "#fff");
        return conn->last_insert_rowid();
    }
    void attach(std::int64_t video, std::int64_t label_id) {
        db_->locked_conn()->execute("INSERT INTO video_labels (video_id, label_id) VALUES (?1, ?2)",
                                    video, label_id);
    }
    const Database &db() { return *db_; }

    fs::path dir_;
    std::optional<Database> db_;
};

TEST_F(VideoRecords, UpsertKeepsTheExistingRow) {
    std::string path = media("Talk.mp4").string();
    auto first = upsert_video(db(), path, "Talk");
    // Gives the row a deletion mark and a duration, so the second upsert has something it could
    // wrongly overwrite. It must return the same row and leave title, mark and duration alone.
    sql("UPDATE videos SET deleted_at = 123, duration_secs = 9.5");
    auto again = upsert_video(db(), path, "Other title");
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.duration_secs, 9.5);
    auto info = get_video_by_id(db(), first.id).value();
    EXPECT_EQ(info.title, "Talk");
    EXPECT_EQ(info.deleted_at, 123);
    EXPECT_FALSE(info.created_at.empty());

    // A path held by a sentinel row answers that row.
    auto notebook = notebook_media_id(*db_->locked_conn());
    EXPECT_EQ(upsert_video(db(), kNotebookPath, "x").id, notebook);

    // Size and duration are filled once.
    set_file_size(db(), first.id, 10);
    set_file_size(db(), first.id, 20);
    set_duration(db(), path, 1.0);
    EXPECT_EQ(
        db_->locked_conn()->query_int("SELECT file_size_bytes FROM videos WHERE id = ?1", first.id),
        10);
    // The duration was already 9.5 from the SQL above, so setting 1.0 changes nothing.
    EXPECT_EQ(get_video_by_id(db(), first.id)->duration_secs, 9.5);
}

TEST_F(VideoRecords, MediaMissingRule) {
    const std::string here = media("here.mp4").string();
    const std::string gone = (dir_ / "gone.mp4").string();
    struct Case {
        const char *why;
        std::optional<std::int64_t> deleted;
        std::optional<std::string> activated;
        std::string path;
        bool missing;
    };
    const Case cases[] = {
        {"file present", std::nullopt, std::nullopt, here, false},
        {"file gone", std::nullopt, std::nullopt, gone, true},
        {"replacement present, original gone", std::nullopt, here, gone, false},
        // The replacement is a copy in the cache: gone, the original plays.
        {"replacement gone, original present", std::nullopt, gone, here, false},
        {"replacement and original gone", std::nullopt, gone, gone, true},
        {"deleted media never counts", 5, std::nullopt, gone, false},
    };
    // Media that is not deleted is missing when neither the replacement nor the original exists.
    // In the third row the original is gone but the replacement is there, giving false; in the
    // fifth both are gone, giving true.
    for (const auto &c : cases)
        EXPECT_EQ(videos::media_is_missing(c.deleted, c.activated, c.path), c.missing) << c.why;

    // The listing applies the rule per item.
    auto a = upsert_video(db(), gone, "a").id;
    auto b = upsert_video(db(), here, "b").id;
    // Item a now has a lost original and the existing file as its replacement, so it counts as
    // present.
    set_activated_path(db(), gone, here, false);
    // Reads the listing afresh on each call, so changes on disk show up, and throws for an id that
    // is not listed.
    auto by_id = [&](std::int64_t id) {
        for (auto &v : get_all_videos(db()))
            if (v.id == id)
                return v;
        throw std::runtime_error("not listed");
    };
    EXPECT_FALSE(by_id(a).media_missing);
    EXPECT_FALSE(by_id(a).is_enhanced);
    EXPECT_FALSE(by_id(b).media_missing);
    // This one file is the replacement of a and the original of b, so removing it makes both
    // missing. No row is touched, which shows the flag is worked out when reading.
    fs::remove(here);
    EXPECT_TRUE(by_id(a).media_missing);
    EXPECT_TRUE(get_video_by_id(db(), b)->media_missing);
}

TEST_F(VideoRecords, LabelsComeCaseInsensitivelyOrdered) {
    auto v = upsert_video(db(), media("v.mp4").string(), "v").id;
    auto w = upsert_video(db(), media("w.mp4").string(), "w").id;
    attach(v, label("Banana"));
    attach(v, label("apple"));
    attach(v, label("Cherry"));
    auto names = [](const models::VideoInfo &info) {
        std::vector<std::string> n;
        for (const auto &l : info.labels)
            n.push_back(l.name);
        return n;
    };
    // Comparing bytes would put "apple" last, because capitals sort before small letters.
    const std::vector<std::string> want{"apple", "Banana", "Cherry"};
    EXPECT_EQ(names(get_video_by_id(db(), v).value()), want);
    // The listing must give the same order as the read by id, and w shows that labels do not spill
    // over to another item.
    for (const auto &info : get_all_videos(db())) {
        if (info.id == v)
            EXPECT_EQ(names(info), want);
        if (info.id == w)
            EXPECT_TRUE(info.labels.empty());
    }
}

TEST_F(VideoRecords, SentinelsStayOutOfTheLibrary) {
    std::int64_t notebook = 0, detached = 0;
    {
        // The block gives the connection back before the calls below that take the database
        // themselves.
        auto conn = db_->locked_conn();
        notebook = notebook_media_id(*conn);
        detached = detached_media_id(*conn);
        EXPECT_EQ(notebook_media_id(*conn), notebook); // created once
        EXPECT_NE(notebook, detached);
        EXPECT_THROW(videos::require_media_kind(*conn, notebook), Error);
        // An id without a row passes: the check refuses internal rows and does not test for
        // existence.
        EXPECT_NO_THROW(videos::require_media_kind(*conn, 999999));
    }
    EXPECT_EQ(get_video_title(db(), notebook), kNotebookTitle);
    auto item = upsert_video(db(), media("m.mp4").string(), "m").id;
    EXPECT_NO_THROW(videos::require_media_kind(*db_->locked_conn(), item));

    EXPECT_EQ(get_video_by_id(db(), notebook), std::nullopt);
    auto all = get_all_videos(db());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, item);
    // The limit of 10 is well above the row count, so the sentinels are absent because they are
    // filtered and not because the list was cut.
    auto bare = videos_missing_subtitles(db(), 10);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].id, item);
    try {
        videos::require_media_kind(*db_->locked_conn(), detached);
        FAIL();
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), "refusing to delete internal sentinel row");
    }
    // For an unknown id this function throws, while the two below return no value, so callers have
    // to handle them differently.
    EXPECT_THROW(get_video_title(db(), 424242), SqliteError);
    EXPECT_EQ(get_media_title(db(), 424242), std::nullopt);
    EXPECT_EQ(get_video_path(db(), 424242), std::nullopt);
}

TEST_F(VideoRecords, KnownPathsThroughLinksAndOtherColumns) {
    fs::create_directories(dir_ / "Volumes/Media/Movies");
    test::write_file(dir_ / "Volumes/Media/Movies/x.mp4", "x");
    fs::create_directories(dir_ / "Users/a");
    fs::create_directory_symlink(dir_ / "Volumes/Media/Movies", dir_ / "Users/a/Movies");
    // The canonical path is needed because the temporary directory may itself lie behind a link.
    const fs::path real = fs::canonical(dir_ / "Volumes/Media/Movies/x.mp4");

    // Stored through the link: only the scan, which resolves it, can find it.
    upsert_video(db(), (dir_ / "Users/a/Movies/x.mp4").string(), "x");
    EXPECT_TRUE(is_known_media_path(db(), real));
    // A trailing or doubled slash must not hide a known file, so the path is normalised before it
    // is compared.
    EXPECT_TRUE(is_known_media_path(db(), real.string() + "/"));
    EXPECT_TRUE(is_known_media_path(db(), fs::path(real.parent_path().string() + "//x.mp4")));

    // An existing file that no row names is not part of the library.
    fs::path other = media("other.mp4");
    // The file exists on disk, so the answer rests on the rows alone.
    EXPECT_FALSE(is_known_media_path(db(), fs::canonical(other)));

    // Replacement columns count, found by the exact query.
    db_->locked_conn()->execute("UPDATE videos SET converted_path = ?1",
                                fs::canonical(other).string());
    EXPECT_TRUE(is_known_media_path(db(), fs::canonical(other)));

    // A path that is not valid UTF-8 must give a plain no and not an exception.
    EXPECT_FALSE(is_known_media_path(db(), fs::path(std::string("/tmp/\xff.mp4"))));
}

} // namespace
} // namespace lumora::db
