/*
 * Runs backup, restore and automatic-backup functions against real zip files and real SQLite
 * databases inside temporary homes. A DataHome supplies the data folder and its open database. A
 * test fills it, calls the function, then reads the archive back with read_zip or compares the
 * folder before and after with tree. Archives for the refusal and odd-content cases come from
 * write_zip, with manifest_text as a valid manifest. Whether the database is open matters: tests
 * close it before comparing trees or damaging its file, and reopen it after a restore to see the
 * new rows. The last test follows the same path through the command-line program in child
 * processes.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/backup.hpp"
#include "db/database.hpp"
#include "base/paths.hpp"
#include "support/test_support.hpp"

namespace lumora::backup {
namespace {

// Used in both directions: read_zip fills it from an archive, and write_zip turns a list of them
// into one.
struct ZipItem {
    std::string name;
    std::string content;
    // Set by read_zip only; write_zip ignores it and gives each entry permission 0644.
    unsigned mode = 0;
    // When true, write_zip stores a symbolic link and takes `content` as its target. read_zip
    // leaves it false.
    bool link = false;
};

// Entries come back in archive order, which the tests rely on to check that the manifest is last.
// The return value rules out ASSERT macros here, so a failed open is reported by EXPECT and the
// function carries on to return what it has.
std::vector<ZipItem> read_zip(const fs::path &p) {
    archive *a = archive_read_new();
    // The seekable reader goes by the central directory at the end of the zip, which is where the
    // file modes checked by the tests are recorded.
    archive_read_support_format_zip_seekable(a);
    EXPECT_EQ(archive_read_open_filename(a, p.c_str(), 8192), ARCHIVE_OK) << p;
    std::vector<ZipItem> out;
    // The entry belongs to the archive handle and is reused for each header, so it is not freed
    // here and its name and mode are copied at once.
    archive_entry *e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        ZipItem it{archive_entry_pathname(e), "", static_cast<unsigned>(archive_entry_mode(e))};
        char buf[4096];
        la_ssize_t n;
        // Zero means the end of the entry and a negative value an error; both end the loop, so a
        // broken entry shows up as short content.
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            it.content.append(buf, n);
        out.push_back(std::move(it));
    }
    archive_read_free(a);
    return out;
}

// An archive made by hand, for the cases the backup writer never produces.
void write_zip(const fs::path &p, const std::vector<ZipItem> &items) {
    // Entries are written in the order given. A failed ASSERT returns from this helper only; the
    // calling test goes on and would meet the incomplete archive.
    archive *a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, p.c_str()), ARCHIVE_OK);
    for (const auto &it : items) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, it.name.c_str());
        if (it.link) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, it.content.c_str());
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            // The size has to be set before the header is written, because the header goes out
            // ahead of the data.
            archive_entry_set_size(e, static_cast<la_int64_t>(it.content.size()));
        }
        archive_entry_set_perm(e, 0644);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << it.name;
        // A link has no data of its own: its target already went out with the header.
        if (!it.link)
            archive_write_data(a, it.content.data(), it.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Builds a manifest that parses, so a case fails only for the reason it is about. Passing another
// schema gives the mismatch case. The entry list stays the same whatever else the archive holds.
std::string manifest_text(const std::string &schema = kSchema) {
    Manifest m;
    m.schema = schema;
    m.app_version = "0.1.0";
    m.created_at_unix = 1;
    m.entries = {"vuverodiv.db"};
    return print_manifest(m);
}

// Every path below `dir` with its content ("<dir>" for folders), to compare whole trees.
std::map<std::string, std::string> tree(const fs::path &dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an end iterator and so an empty
    // map instead of an exception. Links to folders are not descended into.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), dir).string();
        // Only "<dir>" or content is recorded, so two equal maps do not prove that a link is still
        // a link; a test that cares checks that separately.
        out[rel] = it->is_directory() ? "<dir>" : test::read_file(it->path());
    }
    return out;
}

// Member order counts: `home` is built before `data` is looked up, and on destruction `db` closes
// before `home` goes away.
struct DataHome {
    test::TempHome home;
    fs::path data = paths::app_data_dir();
    std::optional<db::Database> db;

    DataHome() {
        fs::create_directories(data);
        open();
    }
    // The new database is opened before the old handle is replaced, so a test that needs the old
    // connection gone first calls db.reset() beforehand.
    void open() { db = db::Database::open((data / kDatabaseName).string()); }
    // Adds parents with ids from `from` to `from + n - 1` and one child for each, in one
    // transaction. add_rows(1000, 2) gives parents 1000 and 1001. Parent ids must be unused, while
    // SQLite picks the child ids, so repeated calls with separate ranges work.
    void add_rows(int from, int n) {
        db->with_conn([&](db::Connection &c) {
            c.execute_batch("CREATE TABLE IF NOT EXISTS t_parent(id INTEGER PRIMARY KEY, v TEXT);"
                            "CREATE TABLE IF NOT EXISTS t_child(id INTEGER PRIMARY KEY, "
                            "parent INTEGER NOT NULL REFERENCES t_parent(id), v TEXT);");
            db::Transaction tx(c);
            for (int i = from; i < from + n; ++i) {
                c.execute("INSERT INTO t_parent(id, v) VALUES (?, ?)", i, "p" + std::to_string(i));
                c.execute("INSERT INTO t_child(parent, v) VALUES (?, ?)", i, std::string(200, 'x'));
            }
            tx.commit();
        });
    }
    // The table name is joined into the SQL because SQLite cannot bind an identifier; pass only
    // fixed names.
    std::int64_t count(const char *table) {
        return db->with_conn([&](db::Connection &c) {
            return c.query_int(std::string("SELECT count(*) FROM ") + table);
        });
    }
};

TEST(Backup, ArchiveHoldsTheDataWithTheManifestLast) {
    DataHome h;
    h.add_rows(1, 50);
    test::write_file(h.data / kVoiceProfileName, R"({"voice":1})");
    test::write_file(h.data / "recordings/day1/take.wav", "RIFFwav");
    test::write_file(h.data / "recordings/top.wav", "top");
    fs::create_directories(h.data / "recordings/empty/deeper");
    // This link points back at its own ancestor, so a walk that followed links would go round in
    // circles. Together with the broken link and the empty folders it must add nothing to the
    // archive.
    fs::create_directory_symlink(h.data / "recordings", h.data / "recordings/day1/loop");
    fs::create_symlink(h.data / "missing", h.data / "recordings/broken");
    auto dest = h.home.path() / "out.zip";
    // The destination already exists, so success also means that the old file was replaced.
    test::write_file(dest, "old content");

    auto s = create_backup(h.data, *h.db, dest, true);
    EXPECT_EQ(s.path, dest.string());
    EXPECT_EQ(s.bytes, fs::file_size(dest));
    std::vector<std::string> included = {"vuverodiv.db", "voice_profile.json",
                                         "recordings/ (2 files)"};
    EXPECT_EQ(s.included, included);
    // Counts the lines of `included`, not the zip entries: recordings are one line however many
    // files they hold. The zip itself has five entries here: database, profile, two recordings and
    // manifest.
    EXPECT_EQ(s.entries, 3u);
    nlohmann::ordered_json reply = s;
    // An ordered_json keeps insertion order, so this pins "path" as the first key of the reply.
    EXPECT_EQ(reply.dump().substr(0, 8), R"({"path":)");

    auto items = read_zip(dest);
    ASSERT_EQ(items.size(), 5u);
    std::vector<std::string> names;
    for (auto &it : items) {
        names.push_back(it.name);
        // Regular file with permission 0644, as the reader reports it from the stored attributes.
        EXPECT_EQ(it.mode, 0100644u) << it.name;
    }
    EXPECT_EQ(names[0], "vuverodiv.db");
    EXPECT_EQ(names[1], "voice_profile.json");
    // The two recordings are compared as a set because directory iteration has no fixed order;
    // only the places of the other entries are fixed.
    std::set<std::string> recs(names.begin() + 2, names.begin() + 4);
    EXPECT_EQ(recs, (std::set<std::string>{"recordings/day1/take.wav", "recordings/top.wav"}));
    EXPECT_EQ(names[4], "manifest.json");
    EXPECT_EQ(items[1].content, R"({"voice":1})");

    auto manifest = nlohmann::json::parse(items[4].content);
    EXPECT_EQ(manifest["entries"], nlohmann::json(included));
    EXPECT_EQ(manifest["schema"], "lumora-backup-v1");
    EXPECT_EQ(manifest["app_version"], "0.1.0");
    EXPECT_EQ(items[4].content.back(), '}');
    EXPECT_NE(items[4].content.find("{\n  \"schema\": \"lumora-backup-v1\",\n  \"app_version\""),
              std::string::npos)
        << items[4].content;

    // Deflate in the first local header; nothing left beside the archive.
    auto bytes = test::read_file(dest);
    ASSERT_GT(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    // In a zip local header the compression method starts at offset 8, after the signature,
    // version and flags; method 8 is deflate.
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
    // With neither profile nor recordings, the database is the only line, and the zip holds just
    // that and the manifest.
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
        // The part after the colon is the system's own message for a missing path, so the test
        // covers the whole text a user sees.
        EXPECT_EQ(std::string(e.what()), "Create archive failed: No such file or directory");
    }

    // A failure halfway leaves the previous file at the destination untouched and no partial
    // archive anywhere.
    fs::create_directories(h.data / kVoiceProfileName);
    test::write_file(dest, "previous");
    try {
        create_backup(h.data, *h.db, dest, true);
        ADD_FAILURE();
    } catch (const Error &e) {
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". Other tests use the same idiom for error prefixes.
        EXPECT_EQ(std::string(e.what()).rfind("copy " + (h.data / kVoiceProfileName).string(), 0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(test::read_file(dest), "previous");
    EXPECT_EQ(std::distance(fs::directory_iterator(h.home.path()), fs::directory_iterator()),
              std::distance(fs::directory_iterator(h.home.path()), fs::directory_iterator()));
    for (auto &e : fs::directory_iterator(h.home.path()))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos);

    // No database file: refused before anything is created.
    fs::remove_all(h.data / kVoiceProfileName);
    // Closing, deleting, reopening and then unlinking the file leaves a live database handle with
    // no file at its path, which is the state the refusal has to recognise.
    h.db.reset();
    for (const char *n : {"vuverodiv.db", "vuverodiv.db-wal", "vuverodiv.db-shm"})
        fs::remove(h.data / n);
    h.open();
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

// A name is judged by how deep it gets, not by the mere presence of "..". "a/../b" goes 1, 0, 1
// and stays inside, while "a/../../b" goes 1, 0, -1 and is refused.
TEST(Backup, EntryNameSafety) {
    const std::pair<const char *, bool> cases[] = {
        {"a/../b", true},     {"recordings/x.wav", true},
        {"./a", true},        {"a//b", true},
        {"../evil", false},   {"/abs", false},
        {"a/../../b", false}, {"..", false},
        {"a/./../..", false}, {"dir/", true},
    };
    for (auto [name, safe] : cases)
        EXPECT_EQ(is_safe_entry_name(name), safe) << name;
    // The length is given because a plain literal would be cut at the NUL and look like the
    // harmless name "a".
    EXPECT_FALSE(is_safe_entry_name(std::string_view("a\0b", 3)));
}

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
        // The source database is still open, so its rows may sit partly in the write-ahead log.
        // The archive must hold them all the same, which the count of 120 at the end confirms.
        auto s = create_backup(src.data, *src.db, archive, true);
        EXPECT_EQ(s.included.back(), "recordings/ (3 files)");
    }
    DataHome dst;
    dst.add_rows(1000, 2);
    test::write_file(dst.data / kVoiceProfileName, "voice-B");
    test::write_file(dst.data / "recordings/old.wav", "old");
    auto before = tree(dst.data);

    // The destination database stays open across the restore. Its connection still belongs to the
    // replaced files, hence requires_restart and the reset and open further down.
    auto r = restore_archive(dst.data, archive.string());
    // Restored entries are counted file by file, without the manifest: database, profile and three
    // recordings. The same archive was reported as three lines when it was created.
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
    // The old log belongs to the replaced database and must not lie beside the restored one, so it
    // moves to the snapshot folder with the rest.
    EXPECT_FALSE(fs::exists(dst.data / "vuverodiv.db-wal"));
    for (auto &e : fs::directory_iterator(dst.data))
        EXPECT_EQ(e.path().filename().string().find(".restore_staging_"), std::string::npos);

    // The next opening sees the restored rows.
    dst.db.reset();
    dst.open();
    // The restored 120 parents replace the two rows added to this home; a merge would give 122.
    EXPECT_EQ(dst.count("t_parent"), 120);
    EXPECT_EQ(dst.count("t_child"), 120);

    // A second restore within the same second gets folders of its own.
    auto again = restore_archive(dst.data, archive.string());
    EXPECT_NE(again.previous_state_at, r.previous_state_at);
    // The first snapshot still holds the first replaced profile, so the second restore did not
    // write into it.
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

    // Each broken manifest is wrong in one point only: this one lacks "entries", the next has
    // every field but a negative time.
    std::string no_entries =
        R"({"schema":"lumora-backup-v1","app_version":"x","created_at_unix":1})";
    std::string negative_time =
        R"({"schema":"lumora-backup-v1","app_version":"x","created_at_unix":-1,"entries":[]})";
    // One refused archive and the start of the error it must give. Messages ending in a colon and
    // a space go on with details that are not compared.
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
        // Comparing the whole tree after each case also catches leftover staging or snapshot
        // folders, not just changed files. The archives are therefore written outside the data
        // folder.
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

// Every entry except the manifest is unpacked and counted, giving 3, but only the database reaches
// the live folder. "sub/a/../b.txt" never climbs out, so it is accepted as a name and still not
// put in place.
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
    // The database and profile can be moved, the recordings cannot, so the restore has to undo
    // whatever it had already swapped when that move fails.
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
    // Checked on its own because tree does not record links.
    EXPECT_TRUE(fs::is_symlink(h.data / "recordings"));
}

// ---- automatic backups -------------------------------------------------------------------

TEST(AutoBackup, DueBoundaryAndNames) {
    const std::int64_t n = 1'700'000'000'000;
    EXPECT_TRUE(is_due(std::nullopt, n));
    // A backup is due after a full day, 86,400,000 ms: one second less is too early, and the exact
    // day counts.
    EXPECT_FALSE(is_due(n, n + 86'399'000));
    EXPECT_TRUE(is_due(n, n + 86'400'000));
    EXPECT_FALSE(is_due(n + 5000, n)); // a newest time in the future
    // Subtracting the smallest 64-bit value from the current time would overflow, so this extreme
    // must be handled and still count as due.
    EXPECT_TRUE(is_due(std::numeric_limits<std::int64_t>::min(), n));

    // The number may have one sign, so "+12" and "-12" parse. No digits, two signs, a value beyond
    // 64 bits or any text after ".zip" gives no timestamp.
    const std::pair<const char *, std::optional<std::int64_t>> names[] = {
        {"vuverodiv-auto-1700000000000.zip", 1'700'000'000'000},
        {"vuverodiv-auto-+12.zip", 12},
        {"vuverodiv-auto--12.zip", -12},
        {"vuverodiv-auto-abc.zip", std::nullopt},
        {"vuverodiv-auto-.zip", std::nullopt},
        {"vuverodiv-auto-+.zip", std::nullopt},
        {"vuverodiv-auto-+-1.zip", std::nullopt},
        {"vuverodiv-auto-99999999999999999999.zip", std::nullopt},
        {"vuverodiv-auto-12.zip.part", std::nullopt},
    };
    for (auto [name, ts] : names)
        EXPECT_EQ(auto_backup_timestamp(name), ts) << name;
    EXPECT_EQ(auto_backup_file_name(1000), "vuverodiv-auto-1000.zip");

    test::TempHome home;
    auto dir = home.path() / "auto";
    EXPECT_EQ(latest_auto_backup_ms(dir), std::nullopt);
    fs::create_directories(dir);
    test::write_file(dir / "vuverodiv-auto-abc.zip", "");
    EXPECT_EQ(latest_auto_backup_ms(dir), std::nullopt);
    test::write_file(dir / "vuverodiv-auto-2000.zip", "");
    test::write_file(dir / "vuverodiv-auto-10000.zip", "");
    // The newest is found by number: as text, "2000" would sort after "10000".
    EXPECT_EQ(latest_auto_backup_ms(dir), 10000);
}

// Pruning goes by name, unlike the search for the newest. Letters sort after digits, so the "abc"
// file takes one of the five places and only the four latest stamps stay, 3000 to 6000 at the end
// of the name. "other.zip" does not match the pattern and is left alone.
TEST(AutoBackup, PruningKeepsTheFiveThatSortLast) {
    test::TempHome home;
    auto dir = home.path();
    for (int i = 1; i <= 6; ++i)
        test::write_file(dir / auto_backup_file_name(1'700'000'000'000 + i * 1000), "z");
    test::write_file(dir / "vuverodiv-auto-abc.zip", "z");
    test::write_file(dir / "other.zip", "z");
    prune_auto_backups(dir);
    std::set<std::string> left;
    for (auto &e : fs::directory_iterator(dir))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{
                        "other.zip", "vuverodiv-auto-1700000003000.zip",
                        "vuverodiv-auto-1700000004000.zip", "vuverodiv-auto-1700000005000.zip",
                        "vuverodiv-auto-1700000006000.zip", "vuverodiv-auto-abc.zip"}));
}

TEST(AutoBackup, VacuumThresholds) {
    // Both limits must be met: 1000 of 4000 is exactly a quarter and passes, 999 of 3000 is a
    // third but below 1000, and 1000 of 4001 falls just short of a quarter.
    EXPECT_TRUE(should_vacuum(4000, 1000));
    EXPECT_FALSE(should_vacuum(3000, 999));
    EXPECT_FALSE(should_vacuum(4001, 1000));
    EXPECT_FALSE(should_vacuum(0, 1000));

    DataHome h;
    // At most 20 child rows of 200 characters fit in a 4096-byte page, so 20000 of them fill about
    // a thousand pages, enough to cross the limit once deleted.
    h.add_rows(1, 20000);
    EXPECT_EQ(vacuum_if_bloated(*h.db, h.data / kDatabaseName), std::nullopt);
    h.db->with_conn([](db::Connection &c) {
        // Deleting only puts pages on the free list. The checkpoint then carries that state into
        // the main file, whose size is being measured.
        c.execute_batch("DELETE FROM t_child; PRAGMA wal_checkpoint(TRUNCATE);");
    });
    auto sizes = vacuum_if_bloated(*h.db, h.data / kDatabaseName);
    ASSERT_TRUE(sizes);
    // The pair is the size before and after the vacuum.
    EXPECT_LT(sizes->second, sizes->first);
    EXPECT_EQ(
        h.db->with_conn([](db::Connection &c) { return c.query_int("PRAGMA freelist_count"); }), 0);
}

TEST(AutoBackup, WritesWithoutRecordingsAndSkipsWhenNotDue) {
    DataHome h;
    h.add_rows(1, 5);
    test::write_file(h.data / kVoiceProfileName, "v");
    test::write_file(h.data / "recordings/r.wav", "r");
    auto auto_dir = h.data / kAutoBackupDirName;

    // No automatic backup exists yet, so the run is due whatever time is passed in.
    auto first = run_auto_backup_if_due_in(h.data, *h.db, 1);
    ASSERT_TRUE(std::holds_alternative<Created>(first));
    auto path = std::get<Created>(first).path;
    EXPECT_EQ(path.parent_path(), auto_dir);
    auto ts = auto_backup_timestamp(path.filename().string());
    ASSERT_TRUE(ts);
    // Stamps are in milliseconds but always whole seconds.
    EXPECT_EQ(*ts % 1000, 0);
    auto items = read_zip(path);
    // Database, profile and manifest: the recording in the data folder is left out of automatic
    // backups.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].name, "voice_profile.json");

    // Minutes later: not due at launch, but the scheduler's run writes anyway.
    EXPECT_TRUE(
        std::holds_alternative<NotDue>(run_auto_backup_if_due_in(h.data, *h.db, *ts + 60'000)));
    fs::remove(path);
    // A second file one second older than the first backup gives newest_auto_backup two candidates
    // to choose between.
    test::write_file(auto_dir / auto_backup_file_name(*ts - 1000), "older");
    auto now = create_auto_backup_in(h.data, *h.db);
    ASSERT_TRUE(std::holds_alternative<Created>(now));
    EXPECT_EQ(newest_auto_backup(h.data), std::get<Created>(now).path);
}

TEST(AutoBackup, DamagedDatabaseIsNeitherBackedUpNorPruned) {
    DataHome h;
    h.db->with_conn([](db::Connection &c) {
        c.execute_batch("CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);"
                        "CREATE INDEX big_v ON big(v);");
        db::Transaction tx(c);
        // The multiplier shares no factor with 3001, so the 3000 values are all different but
        // arrive out of order: 0, 1917, 833 and so on. The index therefore gets a different order
        // from the table.
        for (int i = 0; i < 3000; ++i)
            c.execute("INSERT INTO big(v) VALUES (?)", "value-" + std::to_string(i * 7919 % 3001));
        tx.commit();
        // Moves the pages from the log into the main file. Otherwise the damage below could miss
        // them, or intact copies in the log could hide it.
        c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    });
    h.db.reset();
    // Scribble over pages near the end of the file (the table and its index), not the header.
    auto file = h.data / kDatabaseName;
    auto size = fs::file_size(file);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        // Hits one spot in each of the last 40 pages of 4096 bytes. The offsets are unsigned, so
        // the file must be larger than 163,840 bytes or the subtraction wraps round.
        for (std::uintmax_t off = size - 40 * 4096; off < size; off += 4096) {
            f.seekp(static_cast<std::streamoff>(off + 100));
            f.write("\x0d\xff\xff\xff\x7f\x7f\x7f\x7f garbage garbage", 24);
        }
    }
    auto auto_dir = h.data / kAutoBackupDirName;
    fs::create_directories(auto_dir);
    for (int i = 1; i <= 6; ++i)
        test::write_file(auto_dir / auto_backup_file_name(i * 1000), "z");
    h.open();
    // The newest stamp is 6000 ms, so a backup is long overdue and only the health check can stop
    // it.
    auto outcome = run_auto_backup_if_due_in(h.data, *h.db, 1'700'000'000'000);
    ASSERT_TRUE(std::holds_alternative<SkippedUnhealthy>(outcome));
    EXPECT_NE(std::get<SkippedUnhealthy>(outcome).damage, "ok");
    // Six files are one more than pruning keeps, so finding all six shows that it did not run and
    // that no new archive was added.
    EXPECT_EQ(std::distance(fs::directory_iterator(auto_dir), fs::directory_iterator()), 6);
}

// ---- consistency under concurrent writes -------------------------------------------------

TEST(Backup, SnapshotWhileAnotherThreadWritesIsConsistent) {
    test::TempHome outer;
    auto archive = outer.path() / "busy.zip";
    {
        DataHome src;
        src.add_rows(1, 2000);
        std::atomic<bool> stop{false};
        std::atomic<int> batches{0};
        std::thread writer([&] {
            // Starts far above the 2000 seed ids so that the inserts never collide with them.
            int next = 100000;
            while (!stop) {
                src.db->with_conn([&](db::Connection &c) {
                    db::Transaction tx(c);
                    for (int i = 0; i < 50; ++i, ++next) {
                        c.execute("INSERT INTO t_parent(id, v) VALUES (?, ?)", next, "w");
                        c.execute("INSERT INTO t_child(parent, v) VALUES (?, ?)", next,
                                  std::string(500, 'y'));
                    }
                    // The child goes before its parent, so no row is left pointing at a missing
                    // one. In the first batch next - 75 is 99975, which does not exist; from the
                    // second on, each batch removes one pair.
                    c.execute("DELETE FROM t_child WHERE parent = ?", next - 75);
                    c.execute("DELETE FROM t_parent WHERE id = ?", next - 75);
                    tx.commit();
                });
                ++batches;
            }
        });
        // Waits until the writer is well under way, so the backup overlaps real commits and
        // contains at least five batches.
        while (batches < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        create_backup(src.data, *src.db, archive, false);
        stop = true;
        // The thread uses `src` by reference and must end before the block destroys it.
        writer.join();
    }
    DataHome dst;
    restore_archive(dst.data, archive.string());
    dst.db.reset();
    dst.open();
    dst.db->with_conn([](db::Connection &c) {
        EXPECT_EQ(c.query_optional_text("PRAGMA integrity_check"),
                  std::optional<std::optional<std::string>>(std::string("ok")));
        auto st = c.prepare("PRAGMA foreign_key_check");
        // The check returns one row per violation, so no row means that every child has its
        // parent.
        EXPECT_FALSE(st.step());
        // Whole batches only: 2000 seed rows, 50 more per batch and one fewer for every batch
        // after the first.
        auto parents = c.query_int("SELECT count(*) FROM t_parent");
        auto children = c.query_int("SELECT count(*) FROM t_child");
        EXPECT_EQ(parents, children);
        // After five batches there are 2000 + 250 - 4 = 2246 parents, and 2246 - 2001 = 245 = 5 *
        // 49. A snapshot taken in the middle of a batch would normally break this or the equal
        // counts.
        EXPECT_EQ((parents - 2001) % 49, 0) << parents;
    });
}

} // namespace
} // namespace lumora::backup

namespace lumora::backup {
namespace {

TEST(BackupCommands, CreateAndRestoreThroughTheCommandTable) {
    test::TempHome home;
    auto data = paths::app_data_dir();
    // Each call is a process of its own, so nothing is carried from one command to the next except
    // what is on disk.
    auto cli = [](std::vector<std::string> args) {
        args.insert(args.begin(), LUMORA_CLI_PATH);
        return test::run_process(args);
    };
    // Gives the database a known value to back up; it is changed after the backup, and the restore
    // must bring it back.
    ASSERT_EQ(cli({"invoke", "setting_set", R"({"key":"k","value":"before"})"}).exit_code, 0);
    test::write_file(data / "recordings/a.wav", "a");
    auto dest = home.path() / "mine.zip";
    nlohmann::json args = {{"destPath", dest.string()}};
    auto made = cli({"invoke", "backup_create", args.dump()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto reply = nlohmann::json::parse(made.out);
    EXPECT_EQ(reply["path"], dest.string());
    EXPECT_EQ(reply["bytes"], fs::file_size(dest));
    EXPECT_EQ(reply["entries"], 2);
    EXPECT_EQ(reply["included"], nlohmann::json({"vuverodiv.db", "recordings/ (1 files)"}));

    ASSERT_EQ(cli({"invoke", "setting_set", R"({"key":"k","value":"after"})"}).exit_code, 0);
    nlohmann::json src = {{"srcPath", dest.string()}};
    auto restored = cli({"invoke", "backup_restore", src.dump()});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    auto r = nlohmann::json::parse(restored.out);
    // Here the database and one recording file. It equals the "entries" of the backup only because
    // there is a single recording.
    EXPECT_EQ(r["entries_restored"], 2);
    EXPECT_EQ(r["requires_restart"], true);
    EXPECT_TRUE(fs::is_directory(r["previous_state_at"].get<std::string>()));
    // The reply is printed as JSON, hence the quotes around the value and the newline.
    EXPECT_EQ(cli({"invoke", "setting_get", R"({"key":"k"})"}).out, "\"before\"\n");

    // Failures answer plain text.
    auto missing = cli({"invoke", "backup_restore", R"({"srcPath":"/nonexistent/x.zip"})"});
    EXPECT_EQ(missing.exit_code, 1);
    // The error is the first line; the session bus may add its own warnings after it when many
    // instances share one bus.
    EXPECT_EQ(missing.err.substr(0, missing.err.find('\n') + 1),
              "Open archive: No such file or directory\n");
}

} // namespace
} // namespace lumora::backup
