// What the start-up sweep must never take: the work of a backup that is only suspended, and the
// copy of the learner's latest data when a restore was made with the clock behind; and what it
// must take: the partial archive a killed manual backup left beside its destination.
#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/archive_writer.hpp"
#include "backup/fixtures.hpp"
#include "backup/restore.hpp"
#include "backup/sweep.hpp"
#include "base/paths.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace lumora::backup {
namespace {

using namespace std::chrono_literals;

// A restore made with the clock behind gets a name dated before the copies beside it; the copy it
// made is still the newest, through every later sweep, and the older numbered ones go.
TEST(HeldWork, ARestoreWithTheClockBehindKeepsTheNewestCopyThroughLaterSweeps) {
    const test::TempDir outer{"lumora-restore-order"};
    const fs::path archive = outer.path() / "b.zip";
    DataHome h;
    h.add_rows(1, 3);
    create_backup(h.data, *h.db, archive, false);
    const auto now = fs::file_time_type::clock::now();
    const std::uint64_t t = unix_now_secs();

    // The copies of two earlier restores, made while the clock read ten days later than it does
    // now: one by an older version (no number in it), one by this one.
    const fs::path older_version = h.data / (kPreRestorePrefix + std::to_string(t + 900'000));
    test::write_file(older_version / kDatabaseName, "older version's copy");
    const auto first = restore_archive(h.data, archive.string());
    const fs::path ahead = h.data / (kPreRestorePrefix + std::to_string(t + 864'000));
    fs::rename(first.previous_state_at, ahead);

    // The learner works on (in a new process, whose writes are open), then restores again.
    h.db.reset();
    db::reopen_writes();
    h.open();
    h.db->setting_set("marker", "latest work");
    h.db.reset();
    const auto latest = restore_archive(h.data, archive.string());
    const fs::path kept = latest.previous_state_at;
    ASSERT_LT(kept.filename().native(), ahead.filename().native());
    EXPECT_GT(restore_order(kept), restore_order(ahead));

    for (auto later : {49h, 97h, 2000h}) {
        sweep_leftovers(h.data, now + later);
        ASSERT_TRUE(fs::exists(kept / kDatabaseName)) << later.count();
    }
    EXPECT_FALSE(fs::exists(ahead));
    // Without a number it cannot be ranked against them: the newest by its name, it stays.
    EXPECT_TRUE(fs::exists(older_version));
    auto c = db::Database::open((kept / kDatabaseName).string());
    EXPECT_EQ(c.setting_get("marker"), "latest work");
}

// lumora-cli's backup_create of the data folder in `home`, started and left running.
std::unique_ptr<process::Child> start_backup(const fs::path &dest) {
    return process::Child::spawn(
        LUMORA_CLI_PATH,
        {"invoke", "backup_create", nlohmann::json{{"destPath", dest.string()}}.dump()},
        {.in = process::Stdio::null, .out = process::Stdio::null, .err = process::Stdio::null});
}

// The files in `dir` whose names start with `prefix`.
std::vector<fs::path> named(const fs::path &dir, const std::string &prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); ++it)
        if (it->path().filename().native().starts_with(prefix))
            out.push_back(it->path());
    return out;
}

class SuspendedBackup : public ::testing::Test {
  protected:
    test::TempHome home;
    fs::path data = paths::app_data_dir();
    fs::path dest = home.path() / "mine.zip";
    std::string part_prefix = "." + dest.filename().string() + kArchivePartInfix;

    void SetUp() override {
        auto made = test::run_process(
            {LUMORA_CLI_PATH, "invoke", "setting_set", R"({"key":"k","value":"v"})"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        // Media that does not compress, so that the archive takes seconds to write.
        std::mt19937_64 rng(7);
        std::string noise(32 << 20, '\0');
        for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
            const auto v = rng();
            std::memcpy(noise.data() + i, &v, 8);
        }
        test::write_file(data / "recordings/take.wav", noise);
    }

    // Starts a manual backup and stops it with `sig` once its partial archive is there; answers
    // it, or null when it finished first.
    std::unique_ptr<process::Child> caught_writing(int sig) {
        auto writer = start_backup(dest);
        const auto until = std::chrono::steady_clock::now() + 60s * test::time_factor();
        while (named(home.path(), part_prefix).empty() && !writer->try_wait() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        // A moment more: the partial is held a moment after it is made.
        std::this_thread::sleep_for(50ms);
        ::kill(writer->pid(), sig);
        if (named(home.path(), part_prefix).empty()) {
            ADD_FAILURE() << "the backup was not caught writing";
            return nullptr;
        }
        return writer;
    }

    // Another start of the program, over the same data folder, with every work file an age it
    // would sweep if nobody held it. A decoy leftover shows that its sweep ran.
    void another_start() {
        const auto old = fs::file_time_type::clock::now() - 3h;
        for (const auto &p : named(home.path(), part_prefix))
            fs::last_write_time(p, old);
        for (const auto &prefix : {kSnapshotPrefix, kPartNotePrefix})
            for (const auto &p : named(data, prefix))
                fs::last_write_time(p, old);
        const fs::path decoy = data / (kSnapshotPrefix + std::string("0123456789abcdef.db"));
        test::write_file(decoy, "x");
        fs::last_write_time(decoy, old);
        auto r = test::run_process({LUMORA_CLI_PATH, "invoke", "setting_get", R"({"key":"k"})"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_FALSE(fs::exists(decoy)) << "the other start swept nothing";
    }
};

TEST_F(SuspendedBackup, FinishesAfterAnotherProcessStartsAndSweeps) {
    auto writer = caught_writing(SIGSTOP);
    ASSERT_TRUE(writer);
    const auto parts = named(home.path(), part_prefix);
    const auto snapshots = named(data, kSnapshotPrefix);
    ASSERT_EQ(snapshots.size(), 1u);
    another_start();
    EXPECT_EQ(named(home.path(), part_prefix), parts);
    EXPECT_EQ(named(data, kSnapshotPrefix), snapshots);

    ::kill(writer->pid(), SIGCONT);
    EXPECT_TRUE(writer->wait().success());
    bool took_media = false;
    for (const auto &item : read_zip(dest))
        took_media = took_media || item.name == "recordings/take.wav";
    EXPECT_TRUE(took_media);
    EXPECT_TRUE(named(home.path(), part_prefix).empty());
    EXPECT_TRUE(named(data, kSnapshotPrefix).empty());
    EXPECT_TRUE(named(data, kPartNotePrefix).empty());
}

TEST_F(SuspendedBackup, AKilledOnesPartialArchiveGoesAtTheNextStart) {
    auto writer = caught_writing(SIGKILL);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->wait().signal, SIGKILL);
    ASSERT_EQ(named(home.path(), part_prefix).size(), 1u);
    ASSERT_EQ(named(data, kPartNotePrefix).size(), 1u);
    another_start();
    EXPECT_TRUE(named(home.path(), part_prefix).empty());
    EXPECT_TRUE(named(data, kPartNotePrefix).empty());
    EXPECT_TRUE(named(data, kSnapshotPrefix).empty());
    EXPECT_FALSE(fs::exists(dest));
}

// A note never makes the sweep remove what is not a partial archive of the program's own.
TEST(HeldWork, ANoteTakesOnlyAPartialArchive) {
    test::TempHome home;
    const fs::path data = home.path() / "data";
    const auto now = fs::file_time_type::clock::now();
    const std::string hex = "0123456789abcdef";
    struct Case {
        std::string name; // the file the note names, in the home folder
        bool removed;
    };
    const std::vector<Case> cases = {
        {".mine.zip.part-" + hex, true},
        {"thesis.odt", false},
        {".mine.zip.part-" + hex.substr(1), false},
        {"mine.zip.part-" + hex, false},
    };
    int i = 0;
    for (const auto &c : cases) {
        const fs::path target = home.path() / c.name;
        test::write_file(target, "x");
        fs::last_write_time(target, now - 2h);
        const fs::path note = data / (kPartNotePrefix + fmt::format("{:016x}", ++i));
        test::write_file(note, target.native());
        fs::last_write_time(note, now - 2h);
    }
    sweep_leftovers(data, now);
    for (const auto &c : cases)
        EXPECT_EQ(fs::exists(home.path() / c.name), !c.removed) << c.name;
}

} // namespace
} // namespace lumora::backup
