#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backup/archive_writer.hpp"
#include "backup/auto_backup.hpp"
#include "backup/fixtures.hpp"
#include "backup/restore.hpp"
#include "support/recording_app.hpp"

namespace lumora::backup {
namespace {

TEST(AutoBackup, DueBoundaryAndNames) {
    const std::int64_t n = 1'700'000'000'000;
    EXPECT_TRUE(is_due(std::nullopt, n));
    EXPECT_FALSE(is_due(n, n + 86'399'000));
    EXPECT_TRUE(is_due(n, n + 86'400'000));
    EXPECT_FALSE(is_due(n + 5000, n)); // a newest time in the future
    EXPECT_TRUE(is_due(std::numeric_limits<std::int64_t>::min(), n));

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
    EXPECT_EQ(latest_auto_backup_ms(dir, n), std::nullopt);
    fs::create_directories(dir);
    test::write_file(dir / "vuverodiv-auto-abc.zip", "");
    EXPECT_EQ(latest_auto_backup_ms(dir, n), std::nullopt);
    test::write_file(dir / "vuverodiv-auto-2000.zip", "");
    test::write_file(dir / "vuverodiv-auto-10000.zip", "");
    EXPECT_EQ(latest_auto_backup_ms(dir, n), 10000);
    // Names dated after now are no evidence of a recent backup.
    test::write_file(dir / auto_backup_file_name(n + 1), "");
    test::write_file(dir / "vuverodiv-auto-4102444800000.zip", ""); // 2100-01-01
    EXPECT_EQ(latest_auto_backup_ms(dir, n), 10000);
    EXPECT_EQ(latest_auto_backup_ms(dir, n + 1), n + 1);
}

TEST(AutoBackup, ABackupDatedInTheFutureDoesNotHoldOffTheNext) {
    DataHome h;
    auto auto_dir = h.data / kAutoBackupDirName;
    fs::create_directories(auto_dir);
    const std::int64_t now = 1'700'000'000'000;
    test::write_file(auto_dir / auto_backup_file_name(now + 365LL * 86'400'000), "from 2024");
    EXPECT_TRUE(std::holds_alternative<Created>(run_auto_backup_if_due_in(h.data, *h.db, now)));
}

// A clock that runs behind (a firmware reset, a restored machine, no time sync yet) dates every
// real backup ahead of it: none is lost for that, the offer takes the newest, and the launch
// still writes today's beside the five.
TEST(AutoBackup, AClockBehindLosesNoBackupAndTheOfferRestoresTheNewest) {
    DataHome h;
    const fs::path auto_dir = h.data / kAutoBackupDirName;
    fs::create_directories(auto_dir);
    const std::int64_t real = 1'700'000'000'000, hour = 3'600'000, day = 24 * hour;
    std::vector<fs::path> made;
    for (int i = 1; i <= 5; ++i) {
        h.db->setting_set("marker", "backup " + std::to_string(i));
        made.push_back(auto_dir / auto_backup_file_name(real - (6 - i) * hour));
        create_backup(h.data, *h.db, made.back(), false);
    }
    const std::int64_t clock = real - 3 * day;

    const auto offered = newest_auto_backup(h.data, clock);
    ASSERT_EQ(offered, made.back());
    {
        DataHome dst;
        dst.db.reset();
        restore_archive(dst.data, offered->string());
        db::reopen_writes();
        dst.open();
        EXPECT_EQ(dst.db->setting_get("marker"), "backup 5");
    }

    auto today = run_auto_backup_if_due_in(h.data, *h.db, clock);
    ASSERT_TRUE(std::holds_alternative<Created>(today));
    EXPECT_EQ(std::get<Created>(today).path, auto_dir / auto_backup_file_name(clock));
    // The next day's takes the place of the day before's, never of the five.
    auto next = run_auto_backup_if_due_in(h.data, *h.db, clock + day);
    ASSERT_TRUE(std::holds_alternative<Created>(next));
    std::set<fs::path> left;
    for (const auto &e : fs::directory_iterator(auto_dir))
        left.insert(e.path());
    std::set<fs::path> want(made.begin(), made.end());
    want.insert(std::get<Created>(next).path);
    EXPECT_EQ(left, want);
    // Pruned with nothing just written, the five newest by date stay.
    prune_auto_backups(auto_dir);
    want.erase(std::get<Created>(next).path);
    left.clear();
    for (const auto &e : fs::directory_iterator(auto_dir))
        left.insert(e.path());
    EXPECT_EQ(left, want);
    // With one dated before now, that one is offered.
    EXPECT_EQ(newest_auto_backup(h.data, real - 3 * hour), made[2]);
}

// By date, not by the bytes of the name: 999999999000 (2001) sorts after 1700000001000 by bytes.
// A name the program never writes takes no slot and stays.
TEST(AutoBackup, PruningKeepsTheFiveNewestByDate) {
    test::TempHome home;
    auto dir = home.path();
    for (int i = 1; i <= 6; ++i)
        test::write_file(dir / auto_backup_file_name(1'700'000'000'000 + i * 1000), "z");
    test::write_file(dir / auto_backup_file_name(999'999'999'000), "z");
    test::write_file(dir / "vuverodiv-auto-abc.zip", "z");
    test::write_file(dir / "other.zip", "z");
    prune_auto_backups(dir);
    std::set<std::string> left;
    for (auto &e : fs::directory_iterator(dir))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{
                        "other.zip", "vuverodiv-auto-1700000002000.zip",
                        "vuverodiv-auto-1700000003000.zip", "vuverodiv-auto-1700000004000.zip",
                        "vuverodiv-auto-1700000005000.zip", "vuverodiv-auto-1700000006000.zip",
                        "vuverodiv-auto-abc.zip"}));
}

// A file manager's copies of backups ("(1)"), a renamed one, a sign or a leading zero the program
// never writes: none of them costs a dated backup its place, and none is deleted.
TEST(AutoBackup, CopiesUnderOtherNamesCostNoDatedBackup) {
    DataHome h;
    const fs::path dir = h.data / kAutoBackupDirName;
    const std::int64_t now = 1'800'000'000'000;
    std::vector<std::string> dated, copies;
    for (int i = 1; i <= 5; ++i) {
        dated.push_back(auto_backup_file_name(now - i * 86'400'000));
        test::write_file(dir / dated.back(), "z");
    }
    for (const std::string name :
         {"vuverodiv-auto-1799913600000 (1).zip", "vuverodiv-auto-1799913600000(2).zip",
          "vuverodiv-auto-+1799999999000.zip", "vuverodiv-auto-01799999999000.zip",
          "vuverodiv-auto-copy.zip"}) {
        copies.push_back(name);
        test::write_file(dir / name, "z");
    }
    ASSERT_TRUE(std::holds_alternative<Created>(create_auto_backup_at(h.data, *h.db, now)));
    std::set<std::string> left;
    for (auto &e : fs::directory_iterator(dir))
        left.insert(e.path().filename().string());
    std::set<std::string> want(copies.begin(), copies.end());
    want.insert(auto_backup_file_name(now));
    want.insert(dated.begin(), dated.end() - 1); // four of the five older dated ones
    EXPECT_EQ(left, want);
}

TEST(AutoBackup, VacuumThresholds) {
    EXPECT_TRUE(should_vacuum(4000, 1000));
    EXPECT_FALSE(should_vacuum(3000, 999));
    EXPECT_FALSE(should_vacuum(4001, 1000));
    EXPECT_FALSE(should_vacuum(0, 1000));

    DataHome h;
    h.add_rows(1, 20000);
    EXPECT_EQ(vacuum_if_bloated(*h.db, h.data / kDatabaseName), std::nullopt);
    h.db->with_conn([](db::Connection &c) {
        c.execute_batch("DELETE FROM t_child; PRAGMA wal_checkpoint(TRUNCATE);");
    });
    auto sizes = vacuum_if_bloated(*h.db, h.data / kDatabaseName);
    ASSERT_TRUE(sizes);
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

    auto first = run_auto_backup_if_due_in(h.data, *h.db, 1);
    ASSERT_TRUE(std::holds_alternative<Created>(first));
    auto path = std::get<Created>(first).path;
    EXPECT_EQ(path.parent_path(), auto_dir);
    auto ts = auto_backup_timestamp(path.filename().string());
    ASSERT_TRUE(ts);
    EXPECT_EQ(*ts % 1000, 0);
    auto items = read_zip(path);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].name, "voice_profile.json");

    // Minutes later: not due at launch, but the scheduler's run writes anyway.
    EXPECT_TRUE(
        std::holds_alternative<NotDue>(run_auto_backup_if_due_in(h.data, *h.db, *ts + 60'000)));
    fs::remove(path);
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
        for (int i = 0; i < 3000; ++i)
            c.execute("INSERT INTO big(v) VALUES (?)", "value-" + std::to_string(i * 7919 % 3001));
        tx.commit();
        c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    });
    h.db.reset();
    // Scribble over pages near the end of the file (the table and its index), not the header.
    auto file = h.data / kDatabaseName;
    auto size = fs::file_size(file);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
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
    auto outcome = run_auto_backup_if_due_in(h.data, *h.db, 1'700'000'000'000);
    ASSERT_TRUE(std::holds_alternative<SkippedUnhealthy>(outcome));
    EXPECT_NE(std::get<SkippedUnhealthy>(outcome).damage, "ok");
    EXPECT_EQ(std::distance(fs::directory_iterator(auto_dir), fs::directory_iterator()), 6);
}

// What a backup leaves in the data folder and among the automatic backups, by name.
std::set<std::string> backup_files(const fs::path &data) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto &dir : {data, data / kAutoBackupDirName})
        for (const auto &e : fs::directory_iterator(dir, ec)) {
            const auto name = e.path().filename().string();
            if (name.starts_with(kSnapshotPrefix) || name.starts_with(".vuverodiv-auto-") ||
                name.starts_with(kAutoBackupPrefix))
                out.insert(name);
        }
    return out;
}

// The exit of the program asks the launch's backup to stop: caught while its archive is being
// written, it removes the partial archive and the snapshot, and the day stays without a backup,
// so the next launch makes one.
TEST(AutoBackup, TheExitCancelsTheLaunchBackupAndTheNextLaunchMakesIt) {
    DataHome h;
    h.fill_about_40mb();
    const auto writing = [&] {
        for (const auto &name : backup_files(h.data))
            if (name.find(kArchivePartInfix) != std::string::npos)
                return true;
        return false;
    };
    {
        test::RecordingApp host;
        std::thread launch([&] { launch_auto_backup(host.app, *h.db); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!writing() && std::chrono::steady_clock::now() < deadline &&
               !newest_auto_backup(h.data))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(writing()) << "the archive was never seen being written";
        const auto began = std::chrono::steady_clock::now();
        host.app.run_exit_hooks();
        launch.join();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
        EXPECT_TRUE(host.app.work().running().empty());
    }
    EXPECT_EQ(backup_files(h.data), std::set<std::string>{});

    test::RecordingApp next;
    launch_auto_backup(next.app, *h.db);
    const auto made = newest_auto_backup(h.data);
    ASSERT_TRUE(made);
    EXPECT_EQ(backup_files(h.data), std::set<std::string>{made->filename().string()});
    // Once the exit began, a backup that has not started yet never does.
    test::RecordingApp closing;
    closing.app.run_exit_hooks();
    fs::remove(*made);
    launch_auto_backup(closing.app, *h.db);
    EXPECT_EQ(backup_files(h.data), std::set<std::string>{});
}

// The automatic backups are written at the fast level; the restore reads them as any other.
TEST(AutoBackup, AFastLevelArchiveRestores) {
    fs::path archive;
    test::TempHome outer;
    {
        DataHome src;
        src.add_rows(1, 300);
        auto made = create_auto_backup_in(src.data, *src.db);
        ASSERT_TRUE(std::holds_alternative<Created>(made));
        archive = outer.path() / "auto.zip";
        fs::copy_file(std::get<Created>(made).path, archive);
        // Compressed, not stored: 300 rows of 200 repeated letters pack tightly.
        EXPECT_LT(fs::file_size(archive), fs::file_size(src.data / kDatabaseName) / 4);
    }
    DataHome dst;
    restore_archive(dst.data, archive.string());
    db::Connection c((dst.data / kDatabaseName).string(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(c.query_int("SELECT count(*) FROM t_child"), 300);
}

} // namespace
} // namespace lumora::backup
