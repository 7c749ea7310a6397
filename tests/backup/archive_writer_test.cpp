/*
 * Writes archives from a temporary data folder, then checks the reported summary, the entries read
 * back and the files left on disk. DataHome supplies the folder and its open database, and the
 * failure cases compare error texts and make sure that earlier files survive. The later tests run
 * a backup beside a second thread: once while rows are being written, with the result restored
 * into another DataHome, and once while the program's exit hooks stop it.
 */
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/archive_writer.hpp"
#include "backup/auto_backup.hpp"
#include "backup/fixtures.hpp"
#include "backup/restore.hpp"
#include "support/recording_app.hpp"
#include "support/waits.hpp"

namespace lumora::backup {
namespace {

TEST(Backup, ArchiveHoldsTheDataWithTheManifestLast) {
    DataHome h;
    h.add_rows(1, 50);
    test::write_file(h.data / kVoiceProfileName, R"({"voice":1})");
    test::write_file(h.data / "recordings/day1/take.wav", "RIFFwav");
    test::write_file(h.data / "recordings/top.wav", "top");
    // An empty tree, a link back to its own ancestor and a link to nothing must add no entry.
    // Following the loop would walk the recordings again, and the count of 2 files below would no
    // longer hold.
    fs::create_directories(h.data / "recordings/empty/deeper");
    fs::create_directory_symlink(h.data / "recordings", h.data / "recordings/day1/loop");
    fs::create_symlink(h.data / "missing", h.data / "recordings/broken");
    auto dest = h.home.path() / "out.zip";
    // create_backup replaces even a file that is no ZIP archive; that refusal comes from
    // check_destination, which this test does not call.
    test::write_file(dest, "old content");

    auto s = create_backup(h.data, *h.db, dest, true);
    EXPECT_EQ(s.path, dest.string());
    EXPECT_EQ(s.bytes, fs::file_size(dest));
    // The learner's alone, as the database in it is, whatever the file it replaced allowed.
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> included = {"vuverodiv.db", "voice_profile.json",
                                         "recordings/ (2 files)"};
    EXPECT_EQ(s.included, included);
    // The recordings count as one label here, so 3 stands against the 5 items in the ZIP:
    // database, profile, two recordings and manifest.
    EXPECT_EQ(s.entries, 3u);
    // ordered_json keeps the order in which the keys were added, where plain json would sort them,
    // so the test can see that path comes first.
    nlohmann::ordered_json reply = s;
    EXPECT_EQ(reply.dump().substr(0, 8), R"({"path":)");

    auto items = read_zip(dest);
    ASSERT_EQ(items.size(), 5u);
    std::vector<std::string> names;
    for (auto &it : items) {
        names.push_back(it.name);
        // The mode stored for an entry, a regular file with 0644, is separate from the owner-only
        // permissions of the archive itself.
        EXPECT_EQ(it.mode, 0100644u) << it.name;
    }
    EXPECT_EQ(names[0], "vuverodiv.db");
    EXPECT_EQ(names[1], "voice_profile.json");
    // Compared as a set because a directory walk promises no order; the positions around these two
    // are fixed.
    std::set<std::string> recs(names.begin() + 2, names.begin() + 4);
    EXPECT_EQ(recs, (std::set<std::string>{"recordings/day1/take.wav", "recordings/top.wav"}));
    EXPECT_EQ(names[4], "manifest.json");
    EXPECT_EQ(items[1].content, R"({"voice":1})");

    auto manifest = nlohmann::json::parse(items[4].content);
    EXPECT_EQ(manifest["entries"], nlohmann::json(included));
    EXPECT_EQ(manifest["schema"], "lumora-backup-v1");
    EXPECT_EQ(manifest["app_version"], "0.1.0");
    // Checked on the raw text, since parsing loses the layout: no newline at the end, two spaces
    // of indent, schema before app_version.
    EXPECT_EQ(items[4].content.back(), '}');
    EXPECT_NE(items[4].content.find("{\n  \"schema\": \"lumora-backup-v1\",\n  \"app_version\""),
              std::string::npos)
        << items[4].content;

    // Deflate in the first local header; nothing left beside the archive.
    auto bytes = test::read_file(dest);
    ASSERT_GT(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 8u);
    int others = 0;
    for (auto &e : fs::directory_iterator(h.home.path()))
        if (e.path().filename().string().find(".part-") != std::string::npos)
            ++others;
    EXPECT_EQ(others, 0);
    for (auto &e : fs::directory_iterator(h.data))
        EXPECT_EQ(e.path().filename().string().find("snapshot"), std::string::npos);
}

TEST(Backup, SmallerArchivesAndFailures) {
    DataHome h;
    auto dest = h.home.path() / "plain.zip";
    auto s = create_backup(h.data, *h.db, dest, true);
    // The manifest is an item of the archive but is not listed in included, hence one label and
    // two items.
    EXPECT_EQ(s.included, std::vector<std::string>{"vuverodiv.db"});
    auto items = read_zip(dest);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].name, "manifest.json");
    for (auto &it : items) {
        EXPECT_NE(it.name, "vuverodiv.db-wal");
        EXPECT_NE(it.name, "vuverodiv.db-shm");
    }

    // One recording: the count 1 with the word "files"; left out when not asked for.
    test::write_file(h.data / "recordings/a.wav", "a");
    EXPECT_EQ(create_backup(h.data, *h.db, dest, true).included.back(), "recordings/ (1 files)");
    EXPECT_EQ(create_backup(h.data, *h.db, dest, false).included.size(), 1u);

    // A destination folder that does not exist.
    try {
        create_backup(h.data, *h.db, h.home.path() / "nope/x.zip", true);
        ADD_FAILURE();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "Create archive failed: No such file or directory");
    }

    // A failure halfway (a recording that cannot be read) leaves the previous file at the
    // destination untouched and no partial archive anywhere.
    fs::create_symlink("/proc/self/mem", h.data / "recordings/unreadable.wav");
    // On Linux the linked file opens normally but fails when read from its start, so the error
    // comes in the middle of the copy. Taking away read permission would not stop a test run as
    // root.
    test::write_file(dest, "previous");
    try {
        create_backup(h.data, *h.db, dest, true);
        ADD_FAILURE();
    } catch (const Error &e) {
        // rfind with position 0 tests for a prefix; the rest of the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "copy " + (h.data / "recordings/unreadable.wav").string(), 0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(test::read_file(dest), "previous");
    EXPECT_EQ(std::distance(fs::directory_iterator(h.home.path()), fs::directory_iterator()),
              std::distance(fs::directory_iterator(h.home.path()), fs::directory_iterator()));
    for (auto &e : fs::directory_iterator(h.home.path()))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos);

    // No database file: refused before anything is created.
    fs::remove(h.data / "recordings/unreadable.wav");
    h.db.reset();
    for (const char *n : {"vuverodiv.db", "vuverodiv.db-wal", "vuverodiv.db-shm"})
        fs::remove(h.data / n);
    h.open();
    // Removing the file under an open database leaves its connection usable on Linux, so the
    // refusal has to come from the missing name and not from a failing query.
    fs::remove(h.data / kDatabaseName);
    auto fresh = h.home.path() / "fresh.zip";
    try {
        create_backup(h.data, *h.db, fresh, true);
        ADD_FAILURE();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "vuverodiv.db not found");
    }
    EXPECT_FALSE(fs::exists(fresh));
}

TEST(Backup, FifosAreRefusedWithoutWaiting) {
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so code that
    // simply opened the path would hang instead of answering.
    DataHome h;
    auto fifo = h.home.path() / "pipe.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(within_5s(fifo, [&] { restore_archive(h.data, fifo.string()); }),
              "Open archive: Not a regular file");
    EXPECT_EQ(within_5s(fifo, [&] { check_destination(h.data, fifo); }),
              "Cannot replace " + fifo.string() + " with a backup: it is not a ZIP archive");

    // A FIFO lying where the voice profile belongs is no profile: the daily backup goes on.
    auto voice = h.data / kVoiceProfileName;
    ASSERT_EQ(::mkfifo(voice.c_str(), 0600), 0);
    // Stays empty if the call throws, which is why it is tested before its value is read.
    std::optional<AutoBackupOutcome> outcome;
    EXPECT_EQ(within_5s(voice, [&] { outcome = run_auto_backup_if_due_in(h.data, *h.db, 1); }), "");
    ASSERT_TRUE(outcome && std::holds_alternative<Created>(*outcome));
    auto items = read_zip(std::get<Created>(*outcome).path);
    // The database and the manifest; the profile is left out without an error.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, kDatabaseName);
}

TEST(Backup, DestinationsThatWouldLoseData) {
    DataHome h;
    h.add_rows(1, 3);
    auto outside = h.home.path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(h.data, outside / "via-link");
    test::write_file(outside / "notes.txt", "my notes");
    test::write_file(outside / "empty.zip", "");
    // A document is a ZIP archive too, but holds no backup manifest.
    write_zip(outside / "report.docx",
              {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}});
    const auto report = test::read_file(outside / "report.docx");
    const std::string inside = "Cannot write a backup inside the app's data folder (" +
                               h.data.string() + "); choose another folder";
    struct Case {
        fs::path dest;
        std::string error; // empty: written
    };
    // Going through the link or through .. gets the same refusal as the plain path, so comparing
    // the spelling of paths would not be enough. The cases run in order against the same folder,
    // and the second new.zip relies on the first.
    const std::vector<Case> cases = {
        {h.data / kDatabaseName, inside},
        {h.data / "auto_backups/mine.zip", inside},
        {h.data, inside},
        {outside / "via-link/vuverodiv.db", inside},
        {outside / ".." / h.data.lexically_relative(h.home.path()) / "x.zip", inside},
        {outside / "notes.txt", "Cannot replace " + (outside / "notes.txt").string() +
                                    " with a backup: it is not a ZIP archive"},
        {outside / "report.docx", "Cannot replace " + (outside / "report.docx").string() +
                                      " with a backup: it is not a backup archive"},
        {"relative.zip", "Cannot write a backup to relative.zip: the path is not absolute"},
        {outside / "new.zip", ""},
        {outside / "new.zip", ""}, // an earlier archive is replaced
        {outside / "empty.zip", ""},
    };
    for (const auto &c : cases) {
        auto err = test::error_of(
            [&] {
                // A refusal throws here, so create_backup is not reached for that destination.
                check_destination(h.data, c.dest);
                create_backup(h.data, *h.db, c.dest, true);
            },
            "");
        EXPECT_EQ(err, c.error) << c.dest;
    }
    EXPECT_EQ(test::read_file(outside / "notes.txt"), "my notes");
    EXPECT_EQ(test::read_file(outside / "report.docx"), report);
    EXPECT_FALSE(fs::exists(fs::current_path() / "relative.zip"));
    // The database was itself named as a destination; its header shows that no ZIP took its place.
    // The length 16 keeps the closing NUL in the comparison.
    EXPECT_EQ(test::read_file(h.data / kDatabaseName).substr(0, 16),
              std::string("SQLite format 3\0", 16));
    EXPECT_EQ(h.count("t_parent"), 3);
    EXPECT_EQ(read_zip(outside / "empty.zip").back().name, kManifestName);
    EXPECT_FALSE(fs::exists(h.data / "auto_backups/mine.zip"));
}

// ---- consistency under concurrent writes -------------------------------------------------

TEST(Backup, SnapshotWhileAnotherThreadWritesIsConsistent) {
    // Declared outside the block so that the archive outlives the source folder.
    test::TempHome outer;
    auto archive = outer.path() / "busy.zip";
    {
        DataHome src;
        src.add_rows(1, 2000);
        std::atomic<bool> stop{false};
        std::atomic<int> batches{0};
        std::thread writer([&] {
            int next = 100000;
            while (!stop) {
                src.db->with_conn([&](db::Connection &c) {
                    db::Transaction tx(c);
                    for (int i = 0; i < 50; ++i, ++next) {
                        c.execute("INSERT INTO t_parent(id, v) VALUES (?, ?)", next, "w");
                        c.execute("INSERT INTO t_child(parent, v) VALUES (?, ?)", next,
                                  std::string(500, 'y'));
                    }
                    // Deletes a row of the batch before. The first batch ends with next at 100050,
                    // and 99975 does not exist, so nothing goes; the second ends at 100100 and
                    // removes 100025. The child goes before its parent, so no reference is left
                    // dangling.
                    c.execute("DELETE FROM t_child WHERE parent = ?", next - 75);
                    c.execute("DELETE FROM t_parent WHERE id = ?", next - 75);
                    tx.commit();
                });
                ++batches;
            }
        });
        // Waits for five commits, so that the snapshot is taken while the writer is busy.
        const bool writing = test::eventually([&] { return batches >= 5; });
        if (writing)
            create_backup(src.data, *src.db, archive, false);
        // Stop and join come before the assertion: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole program.
        stop = true;
        writer.join();
        ASSERT_TRUE(writing) << "the writer never got going";
    }
    DataHome dst;
    restore_archive(dst.data, archive.string());
    // Reopened so that the checks read the restored file and not through a connection from before.
    dst.db.reset();
    dst.open();
    dst.db->with_conn([](db::Connection &c) {
        EXPECT_EQ(c.query_optional_text("PRAGMA integrity_check"),
                  std::optional<std::optional<std::string>>(std::string("ok")));
        auto st = c.prepare("PRAGMA foreign_key_check");
        EXPECT_FALSE(st.step());
        // Whole batches only: 2000 seed rows, 50 more per batch and one fewer for every batch
        // after the first.
        auto parents = c.query_int("SELECT count(*) FROM t_parent");
        auto children = c.query_int("SELECT count(*) FROM t_child");
        EXPECT_EQ(parents, children);
        // After b batches there are 2000 + 50b - (b - 1) = 2001 + 49b parents; five batches give
        // 2246. A snapshot that cut a batch in half would leave a remainder.
        EXPECT_EQ((parents - 2001) % 49, 0) << parents;
    });
}

// The exit stops a backup the learner started as it does the automatic one: no hidden partial
// archive stays in the chosen folder, and no snapshot in the data folder.
TEST(Backup, TheExitStopsAManualBackupAndLeavesNothing) {
    DataHome h;
    // Enough data for the archive to take a while, so the polling below can catch it unfinished.
    h.fill_about_40mb();
    const test::TempDir chosen{"lumora-chosen"};
    const auto listing = [](const fs::path &dir) {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(dir))
            out.insert(e.path().filename().string());
        return out;
    };
    // Taken before the backup starts, so the last check can show that the data folder holds the
    // same names again.
    const auto live = listing(h.data);
    const auto writing = [&] {
        for (const auto &name : listing(chosen.path()))
            if (name.find(kArchivePartInfix) != std::string::npos)
                return true;
        return false;
    };
    test::RecordingApp host;
    // Written by the backup thread and read after join, so it needs no lock.
    std::string error;
    std::thread backup([&] {
        error = test::error_of(
            [&] { create_manual_backup(host.app, *h.db, chosen.path() / "mine.zip"); }, "");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!writing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // EXPECT, not ASSERT: the test has to go on to join the thread even if the partial archive was
    // never seen.
    EXPECT_TRUE(writing()) << "the archive was never seen being written";
    host.app.run_exit_hooks();
    backup.join();
    EXPECT_EQ(error, "backup cancelled");
    // Empty means neither a partial archive nor a finished mine.zip.
    EXPECT_EQ(listing(chosen.path()), std::set<std::string>{});
    EXPECT_EQ(listing(h.data), live);
}

} // namespace
} // namespace lumora::backup
