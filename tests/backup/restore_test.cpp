#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "backup/archive_writer.hpp"
#include "backup/auto_backup.hpp"
#include "backup/fixtures.hpp"
#include "backup/restore.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "db/schema.hpp"
#include "progress/practice.hpp"
#include "support/waits.hpp"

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

// A database that opens but whose pages are scribbled over: the quick check finds the damage.
std::string damaged_database_bytes() {
    const test::TempDir dir_tmp{"lumora-db"};
    const std::filesystem::path &dir = dir_tmp.path();
    {
        db::Connection c((dir / "d.db").string());
        c.execute_batch("PRAGMA user_version = 47; CREATE TABLE big(id INTEGER PRIMARY KEY, v);"
                        "CREATE INDEX big_v ON big(v);");
        db::Transaction tx(c);
        for (int i = 0; i < 3000; ++i)
            c.execute("INSERT INTO big(v) VALUES (?)", "value-" + std::to_string(i * 7919 % 3001));
        tx.commit();
    }
    std::string bytes = test::read_file(dir / "d.db");
    fs::remove_all(dir);
    for (std::size_t off = bytes.size() - 20 * 4096; off < bytes.size(); off += 4096)
        bytes.replace(off + 100, 16, "\x0d\xff\xff\xff\x7f\x7f\x7f\x7fgarbage!");
    return bytes;
}

std::string database_with_version(int version) {
    const test::TempDir dir_tmp{"lumora-db"};
    const std::filesystem::path &dir = dir_tmp.path();
    {
        db::Connection c((dir / "v.db").string());
        c.execute_batch("CREATE TABLE t(x); PRAGMA user_version = " + std::to_string(version));
    }
    std::string bytes = test::read_file(dir / "v.db");
    fs::remove_all(dir);
    return bytes;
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

    const std::string good_db = database_bytes();
    std::string no_entries =
        R"({"schema":"lumora-backup-v1","app_version":"x","created_at_unix":1})";
    std::string negative_time =
        R"({"schema":"lumora-backup-v1","app_version":"x","created_at_unix":-1,"entries":[]})";
    // An incompressible database of 1 MB whose directory says 1 GiB.
    std::string megabyte(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto &c : megabyte)
        c = static_cast<char>(rng());
    struct Case {
        const char *name;
        std::vector<ZipItem> items; // empty: write `raw` as the file instead
        std::string raw;
        std::string error_prefix;
        std::optional<std::uint32_t> forged_db_size{};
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
        {"manifest only",
         {{"manifest.json", manifest_text()}},
         "",
         "Invalid backup: the manifest lists vuverodiv.db, which the archive does not hold"},
        {"no database listed or held",
         {{"voice_profile.json", "v"}, {"manifest.json", manifest_text(kSchema, {})}},
         "",
         "Invalid backup: the archive holds no database (vuverodiv.db)"},
        {"recordings missing",
         {{"vuverodiv.db", good_db},
          {"recordings/a.wav", "a"},
          {"manifest.json", manifest_text(kSchema, {"vuverodiv.db", "recordings/ (2 files)"})}},
         "",
         "Invalid backup: the manifest lists recordings/ (2 files), but the archive holds 1 of "
         "them"},
        {"folder as database",
         {{"vuverodiv.db", "", 0, false, true}, {"manifest.json", manifest_text(kSchema, {})}},
         "",
         "Invalid backup: vuverodiv.db in the archive is a folder, not a file"},
        {"files below the database's name",
         {{"vuverodiv.db/x", "x"}, {"manifest.json", manifest_text(kSchema, {})}},
         "",
         "Invalid backup: vuverodiv.db in the archive is a folder, not a file"},
        {"recordings as a file",
         {{"vuverodiv.db", good_db}, {"recordings", "r"}, {"manifest.json", manifest_text()}},
         "",
         "Invalid backup: recordings in the archive is a file, not a folder"},
        {"junk database",
         {{"vuverodiv.db", std::string(8192, 'j')}, {"manifest.json", manifest_text()}},
         "",
         "Invalid backup: the database cannot be read: file is not a database"},
        {"empty database",
         {{"vuverodiv.db", ""}, {"manifest.json", manifest_text()}},
         "",
         "Invalid backup: the database holds none of this program's data (schema version 0)"},
        {"damaged database",
         {{"vuverodiv.db", damaged_database_bytes()}, {"manifest.json", manifest_text()}},
         "",
         "Invalid backup: the database failed its integrity check: "},
        {"newer database",
         {{"vuverodiv.db", database_with_version(db::schema::kSchemaVersion + 1)},
          {"manifest.json", manifest_text()}},
         "",
         "Invalid backup: the database was written by a newer version of the program"},
        {"1 GiB declared in a 1 MB archive",
         {{"vuverodiv.db", megabyte}, {"manifest.json", manifest_text()}},
         "",
         "Invalid archive: its entries declare 1073.7 MB, far more than an archive of 1.0 MB can "
         "hold",
         1u << 30},
        {"more than declared",
         {{"vuverodiv.db", good_db}, {"manifest.json", manifest_text()}},
         "",
         "Invalid archive: vuverodiv.db holds more than it declares",
         1000},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        auto path = dir / ("case" + std::to_string(i) + ".zip");
        if (c.items.empty())
            test::write_file(path, c.raw);
        else
            write_zip(path, c.items);
        if (c.forged_db_size)
            set_declared_size(path, kDatabaseName, *c.forged_db_size);
        EXPECT_EQ(test::error_of([&] {
                      restore_archive(h.data, path.string());
                  }).rfind(c.error_prefix, 0),
                  0u)
            << c.name << ": " << test::error_of([&] { restore_archive(h.data, path.string()); });
        EXPECT_EQ(tree(h.data), before) << c.name;
        EXPECT_FALSE(db::writes_closed()) << c.name;
    }
    EXPECT_EQ(test::error_of([&] { restore_archive(h.data, (dir / "missing.zip").string()); }),
              "Open archive: No such file or directory");
    EXPECT_FALSE(fs::exists(h.home.path() / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/abs-evil"));
    // The room the files would take is checked before any is written.
    EXPECT_EQ(test::error_of([&] {
                  ensure_free_space(h.data, 1ull << 62);
              }).rfind("Not enough free space to restore: ", 0),
              0u);
}

TEST(Restore, OnlyWhatTheArchiveHoldsIsReplaced) {
    DataHome h;
    h.add_rows(1, 3);
    test::write_file(h.data / kVoiceProfileName, "live voice");
    test::write_file(h.data / "notes.txt", "live notes");
    test::write_file(h.data / "recordings/keep.wav", "k");
    auto path = h.home.path() / "x.zip";
    write_zip(path, {{"./vuverodiv.db", database_bytes("archived")},
                     {"vuverodiv.db-wal", "a log that is never restored"},
                     {"notes.txt", "archived notes"},
                     {"sub/a/../b.txt", "b"},
                     {"manifest.json", manifest_text()}});
    auto r = restore_archive(h.data, path.string());
    EXPECT_EQ(r.entries_restored, 1u);
    fs::path snap = r.previous_state_at;
    EXPECT_TRUE(fs::exists(snap / kDatabaseName));
    EXPECT_TRUE(fs::exists(snap / "vuverodiv.db-wal"));
    EXPECT_FALSE(fs::exists(snap / kVoiceProfileName));
    EXPECT_FALSE(fs::exists(snap / "recordings"));
    // What the archive does not replace stays in place, and entries never restored are skipped.
    EXPECT_EQ(test::read_file(h.data / kVoiceProfileName), "live voice");
    EXPECT_EQ(test::read_file(h.data / "recordings/keep.wav"), "k");
    EXPECT_EQ(test::read_file(h.data / "notes.txt"), "live notes");
    EXPECT_FALSE(fs::exists(h.data / "sub"));
    EXPECT_FALSE(fs::exists(h.data / "vuverodiv.db-wal"));
    h.db.reset();
    db::reopen_writes(); // as the next start would
    h.open();
    EXPECT_EQ(h.db->setting_get("marker"), "archived");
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
    write_zip(path, {{"vuverodiv.db", database_bytes()},
                     {"voice_profile.json", "archived voice"},
                     {"recordings/r.wav", "r"},
                     {"manifest.json", manifest_text()}});
    auto err = test::error_of([&] { restore_archive(h.data, path.string()); });
    EXPECT_EQ(err.rfind("Move ", 0), 0u) << err;
    EXPECT_NE(err.find(" → "), std::string::npos);
    EXPECT_EQ(tree(h.data), before);
    EXPECT_TRUE(fs::is_symlink(h.data / "recordings"));
    // Nothing was replaced, so the process goes on writing.
    EXPECT_FALSE(db::writes_closed());
}

// A backup of a library of ten rows, made in its own home and written into `outer`.
std::filesystem::path ten_row_backup(const test::TempHome &outer) {
    auto archive = outer.path() / "backup.zip";
    DataHome src;
    src.add_rows(1, 10);
    create_backup(src.data, *src.db, archive, false);
    return archive;
}

// Writers on the live database's pool race a restore: a write either commits before the file is
// moved aside (and so belongs to the replaced data, as the learner asked) or fails with the
// restart message; none reports success and lands in the copy afterwards.
TEST(Restore, WritesRacingARestoreNeverSucceedAfterIt) {
    test::TempHome outer;
    const auto archive = ten_row_backup(outer);
    DataHome h;
    h.add_rows(1, 1);
    struct Attempt {
        int id;
        bool after_restore;
        std::string error;
    };
    constexpr int kWriters = 6;
    std::vector<std::vector<Attempt>> attempts(kWriters);
    std::atomic<int> next_id{1000};
    std::atomic<bool> restored{false}, stop{false};
    std::atomic<int> made{0};
    std::vector<std::thread> writers;
    // However the test leaves, the writers stop first.
    struct Joiner {
        std::atomic<bool> &stop;
        std::vector<std::thread> &threads;
        ~Joiner() {
            stop = true;
            for (auto &t : threads)
                if (t.joinable())
                    t.join();
        }
    } joiner{stop, writers};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            while (!stop) {
                Attempt a{next_id++, restored.load(), ""};
                a.error = test::error_of(
                    [&] {
                        h.db->with_conn([&](db::Connection &c) {
                            if (a.id % 2 == 0) {
                                c.execute("INSERT INTO t_parent(id, v) VALUES (?, 'w')", a.id);
                                return;
                            }
                            db::Transaction tx(c);
                            c.execute("INSERT INTO t_parent(id, v) VALUES (?, 'w')", a.id);
                            c.execute("INSERT INTO t_child(parent, v) VALUES (?, 'w')", a.id);
                            tx.commit();
                        });
                    },
                    "");
                attempts[w].push_back(a);
                ++made;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    ASSERT_TRUE(test::eventually([&] { return made >= 100; }));
    auto r = restore_archive(h.data, archive.string());
    restored = true;
    const int at_restore = made;
    ASSERT_TRUE(test::eventually([&] { return made >= at_restore + 100; }));
    stop = true;
    for (auto &t : writers)
        t.join();

    // The restored file is open (its log with it) before the old pool closes.
    auto restored_db = db::Database::open((h.data / kDatabaseName).string());
    EXPECT_EQ(restored_db.with_conn(
                  [](db::Connection &c) { return c.query_int("SELECT count(*) FROM t_parent"); }),
              10);
    h.db.reset();
    // The old pool's end leaves the restored file's log alone (SQLite sees its own file moved).
    EXPECT_TRUE(fs::exists(h.data / "vuverodiv.db-wal"));

    std::set<std::int64_t> succeeded;
    int refused = 0;
    for (const auto &list : attempts)
        for (const auto &a : list) {
            if (a.error.empty()) {
                EXPECT_FALSE(a.after_restore) << a.id;
                succeeded.insert(a.id);
            } else {
                EXPECT_EQ(a.error, db::kRestartRequired) << a.id;
                ++refused;
            }
        }
    EXPECT_GE(refused, 100);
    EXPECT_FALSE(succeeded.empty());
    // Exactly the writes that reported success are in the replaced data.
    db::Connection old((fs::path(r.previous_state_at) / kDatabaseName).string(),
                       SQLITE_OPEN_READONLY);
    std::set<std::int64_t> in_copy;
    auto st = old.prepare("SELECT id FROM t_parent WHERE id >= 1000");
    while (st.step())
        in_copy.insert(st.get_int(0));
    EXPECT_EQ(in_copy, succeeded);
}

// The database an archive holds, opened from a copy beside it.
std::int64_t archived_rows(const fs::path &archive, const char *table) {
    fs::path copy = archive.parent_path() / (archive.filename().string() + ".db");
    for (const auto &it : read_zip(archive))
        if (it.name == kDatabaseName)
            test::write_file(copy, it.content);
    db::Connection c(copy.string(), SQLITE_OPEN_READONLY);
    return c.query_int(std::string("SELECT count(*) FROM ") + table);
}

TEST(Restore, ABackupAfterTheRestoreHoldsTheRestoredData) {
    test::TempHome outer;
    const auto archive = ten_row_backup(outer);
    DataHome h;
    h.add_rows(1000, 3);
    restore_archive(h.data, archive.string());
    // The pool still reads the file moved aside until the restart; both kinds of backup read the
    // restored one.
    EXPECT_EQ(h.count("t_parent"), 3);
    auto again = outer.path() / "after-restore.zip";
    create_backup(h.data, *h.db, again, true);
    EXPECT_EQ(archived_rows(again, "t_parent"), 10);
    auto made = create_auto_backup_in(h.data, *h.db);
    ASSERT_TRUE(std::holds_alternative<Created>(made));
    EXPECT_EQ(archived_rows(std::get<Created>(made).path, "t_parent"), 10);
}

TEST(Restore, MediaFoldersComeBackInAnEmptyHome) {
    test::TempHome outer;
    auto archive = outer.path() / "backup.zip";
    {
        DataHome src;
        test::write_file(src.data / "card_media/0123456789abcdef.jpg", "card picture");
        test::write_file(src.data / "sentence_mines/card-1/clip.mp3", "mined clip");
        test::write_file(src.data / "speaker_images/sp1_0011223344556677.jpg", "face");
        test::write_file(src.data / "recordings/take.wav", "take");
        auto s = create_backup(src.data, *src.db, archive, true);
        EXPECT_EQ(s.included, (std::vector<std::string>{
                                  "vuverodiv.db", "recordings/ (1 files)", "card_media/ (1 files)",
                                  "sentence_mines/ (1 files)", "speaker_images/ (1 files)"}));
        // Automatic backups leave the bulky media out, but not the pictures that were rows once.
        auto small = create_zip(src.data, outer.path() / "small.zip", false);
        EXPECT_EQ(small.included,
                  (std::vector<std::string>{"vuverodiv.db", "speaker_images/ (1 files)"}));
    }
    DataHome dst;
    auto r = restore_archive(dst.data, archive.string());
    EXPECT_EQ(r.entries_restored, 5u);
    EXPECT_EQ(test::read_file(dst.data / "card_media/0123456789abcdef.jpg"), "card picture");
    // The learner's alone, as the start-up leaves the data folder, under any umask.
    for (const char *item : {"vuverodiv.db", "card_media", "card_media/0123456789abcdef.jpg",
                             "sentence_mines/card-1", "recordings/take.wav", ""}) {
        const auto p = item[0] ? dst.data / item : fs::path(r.previous_state_at);
        EXPECT_EQ(fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << p;
    }
    EXPECT_EQ(test::read_file(dst.data / "sentence_mines/card-1/clip.mp3"), "mined clip");
    EXPECT_EQ(test::read_file(dst.data / "speaker_images/sp1_0011223344556677.jpg"), "face");

    // Restored again over live media: the live folders go aside whole, as the recordings do.
    test::write_file(dst.data / "card_media/new.jpg", "made since");
    auto again = restore_archive(dst.data, archive.string());
    EXPECT_EQ(test::read_file(fs::path(again.previous_state_at) / "card_media/new.jpg"),
              "made since");
    EXPECT_FALSE(fs::exists(dst.data / "card_media/new.jpg"));
}

// Card media grow past 65,535 files for a dedicated learner, which a ZIP directory without its
// ZIP64 records cannot count: an archive the backup's writer makes of them restores whole, and the
// next backup may replace it. The entries go to the writer as they are made: 65,600 files written
// first would only add the disk's time to the case.
TEST(Restore, ALibraryOfMoreThan65535FilesRestoresIntoAnEmptyHome) {
    constexpr int kFiles = 65'600;
    test::TempHome outer;
    const auto archive = outer.path() / "backup.zip";
    {
        DataHome src;
        const auto snapshot = outer.path() / "snapshot.db";
        with_backup_source(
            src.data, *src.db, [&](db::Connection &c) { snapshot_database(c, snapshot); },
            "Snapshot: ");
        const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        {
            ZipWriter w(fd, kFastArchiveLevel);
            const EntryOptions opts = entry_options_at(std::time(nullptr));
            add_file(w, snapshot, kDatabaseName, opts);
            for (int i = 0; i < kFiles; ++i) {
                const std::string content = std::to_string(i);
                w.start_entry(fmt::format("{}/{:016x}.jpg", kCardMediaName, i), content.size(),
                              opts);
                w.write(content.data(), content.size());
            }
            Manifest m;
            m.app_version = LUMORA_VERSION;
            m.created_at_unix = unix_now_secs();
            m.entries = {kDatabaseName, fmt::format("{}/ ({} files)", kCardMediaName, kFiles)};
            const std::string text = print_manifest(m);
            w.start_entry(kManifestName, text.size(), opts);
            w.write(text.data(), text.size());
            w.finish();
        }
        ASSERT_EQ(::close(fd), 0);
        EXPECT_NO_THROW(check_destination(src.data, archive));
    }
    DataHome dst;
    auto r = restore_archive(dst.data, archive.string());
    EXPECT_EQ(r.entries_restored, kFiles + 1u);
    std::size_t restored = 0;
    for (const auto &e : fs::directory_iterator(dst.data / kCardMediaName)) {
        (void)e;
        ++restored;
    }
    EXPECT_EQ(restored, std::size_t{kFiles});
    EXPECT_EQ(test::read_file(dst.data / kCardMediaName / fmt::format("{:016x}.jpg", kFiles - 1)),
              std::to_string(kFiles - 1));
}

// Rows name the mined clips and frames and the takes by their place in the data folder, so in a
// new home, the old one moved away, each plays its own file; rows an earlier version wrote with
// the old home's whole path are mended by the next start.
TEST(Restore, AMinedCardAndATakePlayTheirOwnFilesInANewHome) {
    test::TempHome outer;
    const auto archive = outer.path() / "backup.zip";
    const auto mined = [](const fs::path &data, const std::string &id) {
        sentence_srs::SentenceCard c;
        c.card_id = id;
        c.text = "Sentence " + id;
        c.created_at = 1;
        c.clip_audio_path = (data / kSentenceMinesName / (id + "_1.mp3")).string();
        c.clip_image_path = (data / kSentenceMinesName / (id + ".jpg")).string();
        c.context_audio_path = (data / kSentenceMinesName / (id + ".mp3")).string();
        for (const auto &p : {*c.clip_audio_path, *c.clip_image_path, *c.context_audio_path})
            test::write_file(p, fs::path(p).filename().string());
        return c;
    };
    {
        DataHome src;
        src.db->with_conn([](db::Connection &c) {
            c.execute("INSERT INTO videos(id, path, title) VALUES (1, '/v/a.mp4', 'a')");
            c.execute("INSERT INTO subtitles(id, video_id, start_time, end_time, text) "
                      "VALUES (1, 1, 0, 1, 'take')");
        });
        db::sentence_insert_card(*src.db, mined(src.data, "now"));
        db::practice::PronunciationInput take;
        take.subtitle_id = 1;
        take.video_id = 1;
        take.language = "en";
        take.reference_text = "take";
        take.raw_json = "{}";
        take.audio_path = (src.data / kRecordingsName / "now.wav").string();
        test::write_file(*take.audio_path, "now.wav");
        db::insert_pronunciation_attempt(*src.db, take);

        // As an earlier version wrote them, at the version before this one.
        const auto old = mined(src.data, "earlier");
        test::write_file(src.data / kRecordingsName / "earlier.wav", "earlier.wav");
        src.db->with_conn([&](db::Connection &c) {
            c.execute("INSERT INTO sentence_cards(card_id, subtitle_id, text, start_ms, end_ms, "
                      "created_at, clip_audio_path, clip_image_path, context_audio_path) "
                      "VALUES (?1, 0, ?2, 0, 0, 1, ?3, ?4, ?5)",
                      old.card_id, old.text, *old.clip_audio_path, *old.clip_image_path,
                      *old.context_audio_path);
            c.execute("INSERT INTO pronunciation_attempts(subtitle_id, video_id, created_at, "
                      "language, reference_text, audio_path, raw_json) "
                      "VALUES (0, 1, 2, 'en', 'take', ?1, '{}')",
                      (src.data / kRecordingsName / "earlier.wav").string());
            // Nor had that file the mark of the mending.
            c.execute("DELETE FROM app_settings WHERE key = 'data_folder_paths_relative_v1'");
            c.execute_batch(
                fmt::format("PRAGMA user_version = {}", db::schema::kSchemaVersion - 1));
        });
        create_backup(src.data, *src.db, archive, true);
    } // the old home goes

    DataHome dst;
    dst.db.reset();
    restore_archive(dst.data, archive.string());
    db::reopen_writes(); // as the next start would
    dst.open();
    const auto cards = db::sentence_get_all_due_cards(*dst.db, std::nullopt, false);
    ASSERT_EQ(cards.size(), 2u);
    for (const auto &c : cards) {
        for (const auto &[path, name] : {std::pair{c.clip_audio_path, c.card_id + "_1.mp3"},
                                         std::pair{c.clip_image_path, c.card_id + ".jpg"},
                                         std::pair{c.context_audio_path, c.card_id + ".mp3"}}) {
            ASSERT_TRUE(path) << c.card_id;
            EXPECT_EQ(fs::path(*path).parent_path(), dst.data / kSentenceMinesName);
            EXPECT_EQ(test::read_file(*path), name);
        }
    }
    const auto takes = db::list_recent_pronunciation_attempts(*dst.db, 10);
    ASSERT_EQ(takes.size(), 2u);
    std::set<std::string> heard;
    for (const auto &t : takes) {
        ASSERT_TRUE(t.audio_path);
        EXPECT_EQ(fs::path(*t.audio_path).parent_path(), dst.data / kRecordingsName);
        heard.insert(test::read_file(*t.audio_path));
    }
    EXPECT_EQ(heard, (std::set<std::string>{"now.wav", "earlier.wav"}));
}

// A file with the first step's tables and columns only, as every version of this program made.
std::string first_shape_database(int version) {
    const test::TempDir dir_tmp{"lumora-db"};
    const std::filesystem::path &dir = dir_tmp.path();
    {
        db::Connection c((dir / "old.db").string());
        c.execute_batch(
            "CREATE TABLE videos(id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE NOT NULL, "
            "title TEXT NOT NULL DEFAULT '', created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
            "CREATE TABLE subtitles(id INTEGER PRIMARY KEY AUTOINCREMENT, video_id INTEGER NOT "
            "NULL, start_time REAL NOT NULL, end_time REAL NOT NULL, text TEXT NOT NULL DEFAULT "
            "'', note TEXT NOT NULL DEFAULT '', marker_color TEXT NOT NULL DEFAULT 'none');"
            "CREATE TABLE words(id INTEGER PRIMARY KEY AUTOINCREMENT, video_id INTEGER NOT NULL, "
            "start_time INTEGER NOT NULL, end_time INTEGER NOT NULL, text TEXT NOT NULL DEFAULT "
            "'', speaker TEXT);"
            "INSERT INTO videos(path, title) VALUES ('/v/a.mp4', 'kept');"
            "PRAGMA user_version = " +
            std::to_string(version));
    }
    std::string bytes = test::read_file(dir / "old.db");
    return bytes;
}

std::string foreign_database(int version) {
    const test::TempDir dir_tmp{"lumora-db"};
    const std::filesystem::path &dir = dir_tmp.path();
    {
        db::Connection c((dir / "other.db").string());
        c.execute_batch("CREATE TABLE invoices(id INTEGER PRIMARY KEY, total REAL);"
                        "INSERT INTO invoices(total) VALUES (12.5);"
                        "PRAGMA user_version = " +
                        std::to_string(version));
    }
    return test::read_file(dir / "other.db");
}

TEST(Restore, OnlyThisProgramsDatabaseReplacesTheLibrary) {
    DataHome h;
    h.add_rows(1, 3);
    h.db.reset();
    auto before = tree(h.data);
    struct Case {
        const char *name;
        std::string db;
        std::string error;
    };
    const std::vector<Case> refused = {
        {"another program's file", foreign_database(3),
         "Invalid backup: the database is not this program's (it has no table videos, schema "
         "version 3)"},
        // The lowest version a file of this program has: the check holds there too.
        {"another program's file claiming the first version", foreign_database(1),
         "Invalid backup: the database is not this program's (it has no table videos, schema "
         "version 1)"},
        {"the first shape claiming the current version",
         first_shape_database(db::schema::kSchemaVersion),
         "Invalid backup: the database is not this program's (its table videos has no column "
         "is_enhanced, schema version " +
             std::to_string(db::schema::kSchemaVersion) + ")"},
    };
    for (const auto &c : refused) {
        auto path = h.home.path() / "case.zip";
        write_zip(path, {{kDatabaseName, c.db}, {kManifestName, manifest_text()}});
        EXPECT_EQ(test::error_of([&] { restore_archive(h.data, path.string()); }), c.error)
            << c.name;
        EXPECT_EQ(tree(h.data), before) << c.name;
        EXPECT_FALSE(db::writes_closed()) << c.name;
    }

    // A file of an earlier version is taken, and the next start migrates it.
    auto path = h.home.path() / "old.zip";
    write_zip(path, {{kDatabaseName, first_shape_database(12)}, {kManifestName, manifest_text()}});
    restore_archive(h.data, path.string());
    db::reopen_writes(); // as the next start would
    h.open();
    EXPECT_EQ(h.count("videos"), 1);
}

// A borrower that committed and still holds its connection has not been answered yet: the
// restore waits for it, so its write is one of the replaced data's and acknowledged before the
// restore is.
TEST(Restore, AnswersOnlyOnceCommittedWritesAreAcknowledged) {
    test::TempHome outer;
    const auto archive = ten_row_backup(outer);
    DataHome h;
    h.add_rows(1, 1);
    std::atomic<bool> committed{false}, acknowledged{false};
    std::thread writer([&] {
        h.db->with_conn([&](db::Connection &c) {
            c.execute("INSERT INTO t_parent(id, v) VALUES (500, 'slow')");
            committed = true;
            // Held until the restore has closed the writes, and so stands at its wait, then a
            // while more: a restore that did not wait would answer meanwhile, however long its
            // earlier steps took.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!db::writes_closed() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The last step before the connection goes back, which the restore must wait for
            // (set after `with_conn` returns, a busy machine could run the check first).
            acknowledged = true;
        });
    });
    while (!committed)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto r = restore_archive(h.data, archive.string());
    EXPECT_TRUE(acknowledged);
    writer.join();
    db::Connection old((fs::path(r.previous_state_at) / kDatabaseName).string(),
                       SQLITE_OPEN_READONLY);
    EXPECT_EQ(old.query_int("SELECT count(*) FROM t_parent WHERE id = 500"), 1);

    // One that keeps its connection past the wait stops the restore, with the writes open.
    db::reopen_writes();
    DataHome busy;
    busy.add_rows(1, 1);
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        busy.db->with_conn([&](db::Connection &c) {
            c.execute("INSERT INTO t_parent(id, v) VALUES (600, 'held')");
            holding = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!holding)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(test::error_of([&] {
                  db::close_writes_for_restore((busy.data / kDatabaseName).string(),
                                               std::chrono::milliseconds(50));
              }),
              "Cannot restore while the database is busy: a change is still being saved");
    EXPECT_FALSE(db::writes_closed());
    release = true;
    holder.join();
    EXPECT_EQ(busy.count("t_parent"), 2);
}

} // namespace
} // namespace lumora::backup
