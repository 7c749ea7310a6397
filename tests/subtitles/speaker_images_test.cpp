/*
 * Exercises picture storage for speakers on real temporary folders: saving under a name derived
 * from the content, deleting, checking ids, decoding base64, and moving inline data URLs out of
 * the database into files. The fixture gives each test a fresh root and the path of a picture
 * folder inside it. Results are mostly checked by listing the whole folder, so a leftover file
 * fails a test just as a missing one does.
 */
#include "subtitles/speaker_images.hpp"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "library/videos.hpp"
#include "subtitles/speakers.hpp"
#include "support/test_support.hpp"

namespace lumora::speaker_images {
namespace {
namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Sorted because `directory_iterator` promises no order. Folders are listed too, which the
// failed-save test relies on.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SpeakerImages : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = test::make_temp_dir("lumora-speaker-images");
        // Just a path: the folder is not created here, so a first save has to make it.
        dir_ = root_ / "speaker_images";
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_, dir_;
};

TEST_F(SpeakerImages, NamesAreIdAndHashAndASaveReplacesTheOldFile) {
    // SHA-256("abc") begins ba7816bf8f01cfea.
    auto abc = bytes_of("abc");
    // The name is the id, an underscore, the first 16 hex digits of the hash and `.jpg`, whatever
    // format the bytes have.
    EXPECT_EQ(save_bytes_in(dir_, "s_1", abc), "s_1_ba7816bf8f01cfea.jpg");
    EXPECT_EQ(test::read_file(dir_ / "s_1_ba7816bf8f01cfea.jpg"), "abc");
    // The same bytes give the same name, so the clean-up of old files must spare the file that was
    // just saved.
    EXPECT_EQ(save_bytes_in(dir_, "s_1", abc), "s_1_ba7816bf8f01cfea.jpg");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"s_1_ba7816bf8f01cfea.jpg"});

    // A name without a hash is the form the migration writes, so the clean-up after a save has to
    // recognise both forms.
    test::write_file(dir_ / "s_1.png", "migrated");
    auto other = save_bytes_in(dir_, "s_1", bytes_of("\x89PNG other"));
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{other}); // no old or temporary files
    EXPECT_TRUE(other.starts_with("s_1_") && other.ends_with(".jpg"));

    // Empty bytes still make a (empty) file.
    auto empty = save_bytes_in(dir_, "s_2", {});
    EXPECT_EQ(fs::file_size(dir_ / empty), 0u);
}

TEST_F(SpeakerImages, AFailedSaveKeepsThePreviousPicture) {
    auto first = save_bytes_in(dir_, "s_1", bytes_of("one"));
    // A folder in the way of the new name makes the final rename fail.
    auto blocked = file_name_for("s_1", bytes_of("two"));
    fs::create_directories(dir_ / blocked / "inside");
    EXPECT_ANY_THROW(save_bytes_in(dir_, "s_1", bytes_of("two")));
    EXPECT_EQ(test::read_file(dir_ / first), "one");
    // The listing also shows that the failed save left no temporary file. The expected order
    // follows from the hashes of "one" and "two", so other texts may need the names swapped.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{blocked, first}));
}

TEST_F(SpeakerImages, OversizedPicturesAreRefusedAndThePreviousOneKept) {
    auto first = save_bytes_in(dir_, "s_1", bytes_of("one"));
    const std::vector<std::uint8_t> at_cap(kMaxImageBytes, 1);
    // One byte past the limit is refused, while `at_cap` is accepted below, which pins the
    // comparison as "greater than".
    const std::vector<std::uint8_t> over(kMaxImageBytes + 1, 1);
    try {
        save_bytes_in(dir_, "s_1", over);
        ADD_FAILURE() << "an oversized picture was stored";
    } catch (const std::exception &e) {
        // The numbers are written out: 10485760 is 10 * 1024 * 1024, so a new limit means a new
        // text here.
        EXPECT_STREQ(e.what(), "speaker image too large: 10485761 bytes (at most 10485760)");
    }
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{first});
    EXPECT_EQ(fs::file_size(dir_ / save_bytes_in(dir_, "s_1", at_cap)), kMaxImageBytes);
}

TEST_F(SpeakerImages, DeletingRemovesOnlyTheSpeakersOwnFiles) {
    fs::create_directories(dir_);
    // Ids may contain underscores, so `s_1_x_00112233aabbccdd.jpg` belongs to the speaker `s_1_x`.
    // Matching on the prefix `s_1_` alone would delete it; what follows the prefix must be just a
    // hash.
    for (const char *name : {"s_1.png", "s_1_00112233aabbccdd.jpg", "s_12_00112233aabbccdd.jpg",
                             "s_1_x_00112233aabbccdd.jpg", "s_1x.jpg", "other.jpg"})
        test::write_file(dir_ / name, "x");
    delete_for_speaker_in(dir_, "s_1");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"other.jpg", "s_12_00112233aabbccdd.jpg",
                                                        "s_1_x_00112233aabbccdd.jpg", "s_1x.jpg"}));
    delete_for_speaker_in(root_ / "missing", "s_1"); // no folder: nothing to do
    EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(SpeakerImages, IdsOutsideTheIdAlphabetAreRefusedBeforeAnyFileWork) {
    fs::create_directories(dir_);
    test::write_file(dir_ / "keep.jpg", "x");
    // The id with a NUL inside is built with an explicit length, since a plain literal would be
    // cut to "a". The last one uses a permitted letter and is refused for its length of 129.
    for (const std::string &id :
         std::vector<std::string>{"", "../x", "a/b", ".", "..", "s_1.jpg", "s 1",
                                  std::string("a\0b", 3), std::string(129, 'a')}) {
        EXPECT_FALSE(is_valid_speaker_id(id)) << id;
        EXPECT_THROW(save_bytes_in(dir_ / "sub", id, bytes_of("x")), Error) << id;
        EXPECT_THROW(delete_for_speaker_in(dir_, id), Error) << id;
    }
    EXPECT_FALSE(fs::exists(dir_ / "sub")); // refused before the folder was even made
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"keep.jpg"});
    // An id such as "../x" would write next to the picture folder, so the parent is listed as
    // well.
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"speaker_images"});
    for (const std::string id : {"s_0123abcd", "e7c1b2f0-3c1d-4b7a-9f5e-1234567890ab", "A-b_9"})
        EXPECT_TRUE(is_valid_speaker_id(id)) << id;
}

TEST_F(SpeakerImages, ResolveJoinsPlainNamesOnly) {
    // `images_dir` takes no folder and answers with a path under the home directory, so the test
    // needs a temporary home.
    test::TempHome home;
    auto folder = images_dir();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(folder, home.path() / ".local/share/com.lumora/speaker_images");
    EXPECT_EQ(resolve("x.jpg"), (folder / "x.jpg").string());
    for (const char *bad : {"", ".", "..", "../db.sqlite", "a/b.jpg"})
        EXPECT_THROW(resolve(bad), Error) << bad;
}

TEST(SpeakerImageBase64, StrictStandardAlphabet) {
    // `nullopt` means refused, while an empty text is a valid encoding of zero bytes. In "YR=="
    // the R stands for 010001: two bits complete the "a" and the remaining 0001 should have been
    // zero, as they are in "YQ==".
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"", std::string()},
        {"YWJj", std::string("abc")},
        {"YWI=", std::string("ab")},
        {"YQ==", std::string("a")},
        {"+/8=", std::string("\xfb\xff")},
        {"YQ", std::nullopt},   // padding required
        {"YR==", std::nullopt}, // stray bits
        {"Y===", std::nullopt},
        {"YW=j", std::nullopt},
        {"YWJj\n", std::nullopt},
        {"-_8=", std::nullopt}, // URL-safe alphabet
        {"YQ==YWJj", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        auto got = decode_base64(text);
        if (!expected) {
            EXPECT_FALSE(got) << text;
        } else {
            ASSERT_TRUE(got) << text;
            EXPECT_EQ(std::string(got->begin(), got->end()), *expected) << text;
        }
    }
}

TEST_F(SpeakerImages, MigrationTurnsInlinePicturesIntoFiles) {
    // The database file sits beside the picture folder, not in it, so the listings below contain
    // pictures alone.
    auto db = db::Database::open((root_ / "vuverodiv.db").string());
    auto video = db::upsert_video(db, "/m/a.mp4", "a").id;
    // The first three rows are converted. The others stay as they are: an extra parameter, a
    // broken payload, an upper-case scheme, no `;base64`, an id that is no plain name, and a value
    // that is already a file name.
    const std::pair<const char *, const char *> rows[] = {
        {"s_jpeg", "data:image/jpeg;base64,YWJj"},
        {"s_webp", "data:image/webp;base64,YWJj"},
        {"s_svg", "data:image/svg+xml;base64,YWJj"},
        {"s_param", "data:image/png;charset=utf-8;base64,YWJj"},
        {"s_bad", "data:image/png;base64,Y"},
        {"s_upper", "DATA:image/png;base64,YWJj"},
        {"s_nosemi", "data:image/png,YWJjYWJj"},
        {"../evil", "data:image/png;base64,YWJj"},
        {"s_file", "s_file_00112233aabbccdd.jpg"},
    };
    {
        // The inner scope lets go of the connection before the migration works on the same
        // database.
        auto conn = db.locked_conn();
        for (const auto &[id, image] : rows)
            conn->execute("INSERT INTO speakers (id, name, image) VALUES (?1, 'n', ?2)", id, image);
        conn->execute("INSERT INTO media_entities (id, speaker_id, video_id, name, image) VALUES "
                      "('e', 's_file', ?1, 'n', 'stale')",
                      video);
    }
    test::write_file(dir_ / "s_jpeg.jpg", "old"); // replaced

    migrate_base64_to_files_in(dir_, db);

    // Migrated names are the id plus an extension, without a hash. WebP keeps its own extension,
    // while the SVG row ends up as `.jpg`.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"s_jpeg.jpg", "s_svg.jpg", "s_webp.webp"}));
    EXPECT_EQ(test::read_file(dir_ / "s_jpeg.jpg"), "abc");
    // Joined to the picture folder, "../evil" would land in the root.
    EXPECT_FALSE(fs::exists(root_ / "evil.png")); // an id that is not a plain name is skipped
    auto image = [&](const char *id) { return db::get_speaker_image_filename(db, id); };
    EXPECT_EQ(image("s_jpeg"), "s_jpeg.jpg");
    EXPECT_EQ(image("s_webp"), "s_webp.webp");
    EXPECT_EQ(image("s_svg"), "s_svg.jpg");
    for (const auto &[id, value] : rows) {
        std::string_view sid(id);
        if (sid != "s_jpeg" && sid != "s_webp" && sid != "s_svg")
            EXPECT_EQ(image(id), value) << id; // left as it was
    }
    // The stale copy belonged to `s_file`, whose own image was not converted, so entity images are
    // cleared whether or not their speaker was migrated.
    EXPECT_EQ(
        db.locked_conn()->query_int("SELECT COUNT(*) FROM media_entities WHERE image IS NOT NULL"),
        0);
}

} // namespace
} // namespace lumora::speaker_images
