#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/archive_writer.hpp"
#include "backup/fixtures.hpp"
#include "backup/restore.hpp"

namespace lumora::backup {
namespace {

TEST(Restore, RoundTripIntoAFreshHomeMovesTheOldDataAside) {
    fs::path archive;
    test::TempHome outer;
    archive = outer.path() / "backup.zip";
    {
        DataHome src;
        src.add_rows(1, 120);
        test::write_file(src.data / kVoiceProfileName, "voice-A");
        test::write_file(src.data / "recordings/d1/one.wav", "1");
        test::write_file(src.data / "recordings/two.wav", "22");
        test::write_file(src.data / "recordings/d1/d2/three.wav", "333");
        auto s = create_backup(src.data, *src.db, archive, true);
        EXPECT_EQ(s.included.back(), "recordings/ (3 files)");
    }
    DataHome dst;
    dst.add_rows(1000, 2);
    test::write_file(dst.data / kVoiceProfileName, "voice-B");
    test::write_file(dst.data / "recordings/old.wav", "old");
    auto before = tree(dst.data);

    auto r = restore_archive(dst.data, archive.string());
    EXPECT_EQ(r.entries_restored, 5u);
    EXPECT_TRUE(r.requires_restart);
    nlohmann::ordered_json reply = r;
    EXPECT_EQ(reply.dump().substr(0, 20), R"({"entries_restored":)");

    // The replaced data lies in the snapshot folder, byte for byte.
    fs::path snap = r.previous_state_at;
    EXPECT_EQ(snap.parent_path(), dst.data);
    EXPECT_EQ(snap.filename().string().rfind(".pre_restore_", 0), 0u);
    EXPECT_EQ(test::read_file(snap / kVoiceProfileName), "voice-B");
    EXPECT_EQ(test::read_file(snap / "recordings/old.wav"), "old");
    EXPECT_TRUE(fs::exists(snap / "vuverodiv.db"));
    EXPECT_TRUE(fs::exists(snap / "vuverodiv.db-wal"));
    EXPECT_EQ(before["recordings/old.wav"], "old");

    EXPECT_EQ(test::read_file(dst.data / kVoiceProfileName), "voice-A");
    EXPECT_EQ(test::read_file(dst.data / "recordings/d1/d2/three.wav"), "333");
    EXPECT_FALSE(fs::exists(dst.data / "recordings/old.wav"));
    EXPECT_FALSE(fs::exists(dst.data / "vuverodiv.db-wal"));
    for (auto &e : fs::directory_iterator(dst.data))
        EXPECT_EQ(e.path().filename().string().find(".restore_staging_"), std::string::npos);

    // The next opening sees the restored rows.
    dst.db.reset();
    dst.open();
    EXPECT_EQ(dst.count("t_parent"), 120);
    EXPECT_EQ(dst.count("t_child"), 120);

    // A second restore within the same second gets folders of its own.
    auto again = restore_archive(dst.data, archive.string());
    EXPECT_NE(again.previous_state_at, r.previous_state_at);
    EXPECT_EQ(test::read_file(snap / kVoiceProfileName), "voice-B");
}

TEST(Restore, RefusalsLeaveTheFolderUnchanged) {
    DataHome h;
    h.add_rows(1, 3);
    test::write_file(h.data / kVoiceProfileName, "voice");
    test::write_file(h.data / "recordings/r.wav", "r");
    h.db.reset(); // no connection changes the files while we compare
    auto before = tree(h.data);
    auto dir = h.home.path() / "archives";
    fs::create_directories(dir);

    std::string no_entries =
        R"({"schema":"lumora-backup-v1","app_version":"x","created_at_unix":1})";
    std::string negative_time =
        R"({"schema":"lumora-backup-v1","app_version":"x","created_at_unix":-1,"entries":[]})";
    struct Case {
        const char *name;
        std::vector<ZipItem> items; // empty: write `raw` as the file instead
        std::string raw;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"no manifest", {{"vuverodiv.db", "db"}}, "", "manifest.json missing — not a valid backup"},
        {"other schema",
         {{"vuverodiv.db", "db"}, {"manifest.json", manifest_text("other-v9")}},
         "",
         "Backup schema mismatch: expected lumora-backup-v1, got other-v9"},
        {"manifest without entries", {{"manifest.json", no_entries}}, "", "Parse manifest: "},
        {"negative time", {{"manifest.json", negative_time}}, "", "Parse manifest: "},
        {"manifest not JSON", {{"manifest.json", "{"}}, "", "Parse manifest: "},
        {"manifest not UTF-8", {{"manifest.json", "\xff\xfe"}}, "", "Read manifest: "},
        {"climbing entry",
         {{"vuverodiv.db", "db"}, {"../evil", "x"}, {"manifest.json", manifest_text()}},
         "",
         "Suspicious entry path in archive: ../evil"},
        {"absolute entry",
         {{"/tmp/abs-evil", "x"}, {"manifest.json", manifest_text()}},
         "",
         "Suspicious entry path in archive: /tmp/abs-evil"},
        {"link entry",
         {{"recordings/l", "/etc/passwd", 0, true}, {"manifest.json", manifest_text()}},
         "",
         "Suspicious entry path in archive: recordings/l"},
        {"not an archive", {}, "just text, not a zip file at all", "Invalid archive: "},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        auto path = dir / ("case" + std::to_string(i) + ".zip");
        if (c.items.empty())
            test::write_file(path, c.raw);
        else
            write_zip(path, c.items);
        try {
            restore_archive(h.data, path.string());
            ADD_FAILURE() << c.name;
        } catch (const Error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error_prefix, 0), 0u)
                << c.name << ": " << e.what();
        }
        EXPECT_EQ(tree(h.data), before) << c.name;
    }
    try {
        restore_archive(h.data, (dir / "missing.zip").string());
        ADD_FAILURE();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "Open archive: No such file or directory");
    }
    EXPECT_FALSE(fs::exists(h.home.path() / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/abs-evil"));
}

TEST(Restore, OnlyKnownNamesAreMovedIntoPlace) {
    DataHome h;
    test::write_file(h.data / "notes.txt", "live notes");
    test::write_file(h.data / "recordings/keep.wav", "k");
    h.db.reset();
    auto path = h.home.path() / "x.zip";
    write_zip(path, {{"vuverodiv.db", "not really a db"},
                     {"notes.txt", "archived notes"},
                     {"sub/a/../b.txt", "b"},
                     {"manifest.json", manifest_text()}});
    auto r = restore_archive(h.data, path.string());
    EXPECT_EQ(r.entries_restored, 3u);
    EXPECT_EQ(test::read_file(h.data / "notes.txt"), "live notes");
    EXPECT_EQ(test::read_file(h.data / "vuverodiv.db"), "not really a db");
    // An archive without recordings still moves the live folder aside.
    EXPECT_FALSE(fs::exists(h.data / "recordings"));
    EXPECT_EQ(test::read_file(fs::path(r.previous_state_at) / "recordings/keep.wav"), "k");
    EXPECT_FALSE(fs::exists(h.data / "sub"));
}

TEST(Restore, AFailedSwapPutsEverythingBack) {
    DataHome h;
    h.add_rows(1, 3);
    test::write_file(h.data / kVoiceProfileName, "live voice");
    h.db.reset();
    // A dangling link counts as no live folder, and a folder cannot be renamed over it.
    fs::create_symlink(h.data / "gone", h.data / "recordings");
    auto before = tree(h.data);
    auto path = h.home.path() / "x.zip";
    write_zip(path, {{"vuverodiv.db", "archived db"},
                     {"voice_profile.json", "archived voice"},
                     {"recordings/r.wav", "r"},
                     {"manifest.json", manifest_text()}});
    try {
        restore_archive(h.data, path.string());
        ADD_FAILURE();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Move ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(" → "), std::string::npos);
    }
    EXPECT_EQ(tree(h.data), before);
    EXPECT_TRUE(fs::is_symlink(h.data / "recordings"));
}

} // namespace
} // namespace lumora::backup
