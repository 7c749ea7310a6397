#include <fstream>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "backup/auto_backup.hpp"
#include "backup/fixtures.hpp"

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

// 9999999999000 ms is 2286-11-20: such a name would be offered as the newest backup and, sorting
// after every real one, never pruned.
TEST(AutoBackup, AFutureDatedBackupIsNeitherOfferedNorKept) {
    DataHome h;
    auto auto_dir = h.data / kAutoBackupDirName;
    fs::create_directories(auto_dir);
    const auto future = auto_dir / "vuverodiv-auto-9999999999000.zip";
    const auto past = auto_dir / auto_backup_file_name(1'700'000'000'000);
    test::write_file(future, "z");
    test::write_file(past, "z");
    EXPECT_EQ(newest_auto_backup(h.data), past);

    auto made = create_auto_backup_in(h.data, *h.db);
    ASSERT_TRUE(std::holds_alternative<Created>(made));
    EXPECT_FALSE(fs::exists(future));
    EXPECT_TRUE(fs::exists(past));
    EXPECT_EQ(newest_auto_backup(h.data), std::get<Created>(made).path);
}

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

} // namespace
} // namespace lumora::backup
