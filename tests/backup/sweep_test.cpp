#include <chrono>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "backup/auto_backup.hpp"
#include "backup/sweep.hpp"
#include "support/test_support.hpp"

namespace lumora::backup {
namespace {

using namespace std::chrono_literals;

TEST(Sweep, RemovesOnlyOldLeftoversAndKeepsTheNewestReplacedData) {
    test::TempHome home;
    const fs::path data = home.path() / "data";
    const auto now = fs::file_time_type::clock::now();
    enum Type { File, Folder, Link };
    struct Item {
        std::string name;
        Type type;
        std::chrono::minutes age;
        bool removed;
    };
    const std::string hex = "0123456789abcdef";
    const std::string snap = kSnapshotPrefix + hex;
    const std::string part = ".vuverodiv-auto-1700000000000.zip.part-" + hex;
    const std::vector<Item> items = {
        // Snapshots of the database with SQLite's companions: a full copy, gone after an hour.
        {(snap + ".db"), File, 25h, true},
        {(snap + ".db-journal"), File, 48h, true},
        {(snap + ".db-wal"), File, 2h, true},
        {(kSnapshotPrefix + std::string("fedcba9876543210.db")), File, 50min, false},
        {(kSnapshotPrefix + std::string("not-hex-at-all!!.db")), File, 48h, false},
        {(snap + ".dbx"), File, 48h, false},
        // Staging folders of restores.
        {".restore_staging_1700000000", Folder, 25h, true},
        {".restore_staging_1700000000-2", Folder, 30h, true},
        {".restore_staging_1700000100", Folder, 23h, false},
        {".restore_staging_abc", Folder, 48h, false},
        {".restore_staging_1700000200", File, 48h, false},
        // Replaced data: all but the newest go once a day old; the newest stays at any age.
        {".pre_restore_1600000000", Folder, 900h, true},
        {".pre_restore_1700000000-1", Folder, 800h, true},
        {".pre_restore_1700000000", Folder, 800h, true},
        {".pre_restore_1700000050", Folder, 700h, false},
        {".pre_restore_x", Folder, 900h, false},
        {".pre_restore_1800000000", Link, 900h, false},
        // The learner's data and names that only look alike.
        {"vuverodiv.db", File, 900h, false},
        {"vuverodiv.db-wal", File, 900h, false},
        {"recordings", Folder, 900h, false},
        {"notes.pre_restore_1", Folder, 900h, false},
        {"auto_backups/vuverodiv-auto-1700000000000.zip", File, 900h, false},
        // Partial archives go once an hour old: their writer changes them all the time it runs.
        {("auto_backups/" + part), File, 25h, true},
        {"auto_backups/.vuverodiv-auto-1700000000002.zip.part-0123456789abcdef", File, 2h, true},
        {"auto_backups/.vuverodiv-auto-1700000000003.zip.part-0123456789abcdef", File, 30min,
         false},
        {"auto_backups/.vuverodiv-auto-1700000000001.zip.part-0123456789abcdeg", File, 48h, false},
        {"auto_backups/.other.zip.part-0123456789abcdef", File, 48h, false},
        {("recordings/" + part), File, 48h, false},
        // The converter's cut-off outputs beside mined clips and card media, after an hour.
        {"sentence_mines/.lumora-part-0123456789abcdef.mp3", File, 2h, true},
        {"sentence_mines/.lumora-part-0123456789abcdef.jpg", File, 25h, true},
        {"card_media/.lumora-part-fedcba9876543210.mp4", File, 2h, true},
        {"sentence_mines/.lumora-part-fedcba9876543210.mp3", File, 30min, false},
        {"sentence_mines/.lumora-part-short.mp3", File, 48h, false},
        {"sentence_mines/card-1.mp3", File, 900h, false},
        {"exports/.lumora-part-0123456789abcdef.mp3", File, 48h, false},
    };
    fs::create_directories(data / kAutoBackupDirName);
    for (const char *folder : {"recordings", "sentence_mines", "card_media", "exports"})
        fs::create_directories(data / folder);
    for (const auto &it : items) {
        auto p = data / it.name;
        if (it.type == File) {
            test::write_file(p, "x");
        } else if (it.type == Folder) {
            test::write_file(p / "inside/file", "x");
            fs::create_symlink(home.path(), p / "link-out"); // removed as a link, never followed
        } else {
            fs::create_symlink(home.path() / "elsewhere", p);
            continue; // a link's own time cannot be set here, and its type alone keeps it
        }
        fs::last_write_time(p, now - it.age);
    }
    test::write_file(home.path() / "elsewhere/keep", "outside");

    auto removed = sweep_leftovers(data, now);

    std::set<fs::path> gone(removed.begin(), removed.end());
    for (const auto &it : items) {
        EXPECT_EQ(gone.count(data / it.name), it.removed ? 1u : 0u) << it.name;
        EXPECT_EQ(fs::exists(fs::symlink_status(data / it.name)), !it.removed) << it.name;
    }
    EXPECT_EQ(gone.size(), 13u);
    EXPECT_EQ(test::read_file(home.path() / "elsewhere/keep"), "outside");
    EXPECT_TRUE(fs::exists(home.path()));
    // A folder without any of it is fine.
    EXPECT_TRUE(sweep_leftovers(home.path() / "missing", now).empty());
}

// Which copies of replaced data a sweep keeps when some carry no order number it can read: the
// newest by number stays, and so does the newest by the time in its name when it has no number
// (it may hold the latest data); the rest go. The order never wraps.
TEST(Sweep, ACopyWithoutAReadableOrderIsRankedByTheTimeInItsName) {
    test::TempHome home;
    const auto now = fs::file_time_type::clock::now();
    enum Order { Number, Missing, Fifo, Folder, Garbage };
    struct Copy {
        std::uint64_t time;
        Order order;
        std::uint64_t number;
        bool kept;
    };
    struct Case {
        const char *what;
        std::vector<Copy> copies;
    };
    const std::vector<Case> cases = {
        {"the latest copy has no order file",
         {{1'700'000'000, Number, 1, true},
          {1'600'000'000, Number, 0, false},
          {1'800'000'000, Missing, 0, true}}},
        {"a FIFO holds the latest copy's order",
         {{1'700'000'000, Number, 4, true},
          {1'800'000'000, Fifo, 0, true},
          {1'500'000'000, Missing, 0, false}}},
        {"a folder holds the latest copy's order",
         {{1'700'000'000, Number, 4, true}, {1'800'000'000, Folder, 0, true}}},
        {"an order that does not read",
         {{1'700'000'000, Number, 2, true},
          {1'800'000'000, Garbage, 0, true},
          {1'750'000'000, Missing, 0, false}}},
        {"an older unnumbered copy goes",
         {{1'800'000'000, Number, 1, true}, {1'700'000'000, Missing, 0, false}}},
        {"the clock was behind: the number decides",
         {{1'600'000'000, Number, 9, true}, {1'800'000'000, Number, 8, false}}},
        {"no numbers at all",
         {{1'600'000'000, Missing, 0, false},
          {1'800'000'000, Fifo, 0, true},
          {1'700'000'000, Missing, 0, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path data = home.path() / "data";
        fs::remove_all(data);
        for (const auto &copy : c.copies) {
            const fs::path p = data / (kPreRestorePrefix + std::to_string(copy.time));
            test::write_file(p / "lumora.db", "x");
            const fs::path order = p / kRestoreOrderName;
            if (copy.order == Number)
                test::write_file(order, std::to_string(copy.number) + "\n");
            else if (copy.order == Fifo)
                ASSERT_EQ(::mkfifo(order.c_str(), 0600), 0);
            else if (copy.order == Folder)
                fs::create_directories(order);
            else if (copy.order == Garbage)
                test::write_file(order, "seven\n");
            fs::last_write_time(p, now - 900h);
        }
        sweep_leftovers(data, now);
        for (const auto &copy : c.copies)
            EXPECT_EQ(fs::exists(data / (kPreRestorePrefix + std::to_string(copy.time))), copy.kept)
                << copy.time;
    }

    // At the greatest number the next restore's number stays there: never 0, which would rank
    // the newest copy below every other.
    const fs::path data = home.path() / "top";
    test::write_file(data / (kPreRestorePrefix + std::string("1700000000")) / kRestoreOrderName,
                     "18446744073709551615\n");
    EXPECT_EQ(next_restore_order(data), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(next_restore_order(home.path() / "none"), 1u);
}

} // namespace
} // namespace lumora::backup
