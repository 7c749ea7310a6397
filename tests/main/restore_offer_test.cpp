/*
 * Starts the command-line program as a child process on a data file that holds plain text, then
 * checks the dialogs it reports on stderr and what is left on disk. A test builds the broken home,
 * may add backups to it, starts the program with scripted dialog answers and turns its stderr into
 * JSON objects to compare. The last test starts no child: it calls the label function directly
 * under a fixed time zone.
 */
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/archive_writer.hpp"
#include "backup/auto_backup.hpp"
#include "base/paths.hpp"
#include "db/database.hpp"
#include "main/restore_offer.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

constexpr const char *kDamage = "this file is not a database, only text where one should be. ";

struct Damaged {
    // Must stay the first member: members are initialised in declaration order, and the paths
    // below are to be resolved inside this temporary home.
    test::TempHome home;
    fs::path data = paths::app_data_dir();
    fs::path db_file = data / db::kDatabaseFileName;
    fs::path auto_dir = data / backup::kAutoBackupDirName;

    Damaged() {
        std::string junk;
        // The text repeats to 6000 bytes and lacks the SQLite header, so opening it fails with
        // "not a database" rather than as an empty new file.
        for (int i = 0; i < 100; ++i)
            junk += kDamage;
        test::write_file(db_file, junk);
    }

    // A real automatic backup of a healthy database holding the setting "marker".
    fs::path add_backup(std::int64_t ts, const std::string &marker) {
        // The backup's source is a separate folder because the real data folder holds the damaged
        // file.
        auto src = home.path() / "src";
        fs::create_directories(src);
        {
            // The inner scope closes this database before its folder is removed.
            auto db = db::Database::open((src / db::kDatabaseFileName).string());
            db.setting_set("marker", marker);
            fs::create_directories(auto_dir);
            backup::create_backup(src, db, auto_dir / backup::auto_backup_file_name(ts), false);
        }
        // Removing the folder gives the next call a new database, so two backups share nothing but
        // the destination.
        fs::remove_all(src);
        return auto_dir / backup::auto_backup_file_name(ts);
    }

    // The answers are a JSON list of button positions, used in turn: "[0]" presses the first
    // button, and "[]" leaves the dialog unanswered. UTC keeps the times in the messages the same
    // on every machine.
    test::ProcessResult start(const std::string &answers,
                              const std::vector<std::string> &args = {"invoke", "content_langs"}) {
        std::vector<std::string> argv = {LUMORA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, {{"LUMORA_HEADLESS_DIALOGS", answers}, {"TZ", "UTC"}});
    }
};

std::vector<nlohmann::json> dialogs(const std::string &err) {
    std::vector<nlohmann::json> out;
    const std::string tag = "dialog message ";
    // Only lines ended by a newline are looked at; an unfinished last line is dropped.
    for (size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos;
         start = end + 1) {
        auto line = err.substr(start, end - start);
        if (line.rfind(tag, 0) == 0)
            out.push_back(nlohmann::json::parse(line.substr(tag.size())));
    }
    return out;
}

TEST(RestoreOffer, WithoutABackupExplainsWhereTheFileIs) {
    Damaged d;
    auto before = test::read_file(d.db_file);
    auto r = d.start("[]");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    auto ds = dialogs(r.err);
    ASSERT_EQ(ds.size(), 1u) << r.err;
    EXPECT_EQ(ds[0]["title"], "Cannot open your data");
    EXPECT_EQ(ds[0]["kind"], "error");
    EXPECT_EQ(ds[0]["buttons"], nlohmann::json::array({"OK"}));
    const std::string msg = ds[0]["message"];
    const std::string head =
        "Your data file is damaged and there is no backup to restore from.\n\n";
    const std::string tail = "\n\nThe file is at:\n" + d.db_file.string();
    ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
    // The message is head, reason, tail. This check keeps the subtraction below from wrapping
    // around on a short message.
    ASSERT_GE(msg.size(), head.size() + tail.size());
    EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);
    EXPECT_NE(msg.find("not a database"), std::string::npos) << msg;
    EXPECT_EQ(test::read_file(d.db_file), before);
    EXPECT_FALSE(fs::exists(d.auto_dir));
}

TEST(RestoreOffer, QuitOrDismissChangesNothing) {
    Damaged d;
    d.add_backup(1'700'000'000'000, "restored");
    auto before = test::read_file(d.db_file);
    // Both answers run against the same home, so the second start also shows that the first left
    // the offer intact.
    for (const char *answers : {"[1]", "[]"}) {
        auto r = d.start(answers);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        auto ds = dialogs(r.err);
        ASSERT_EQ(ds.size(), 1u) << r.err;
        EXPECT_EQ(ds[0]["title"], "Restore from backup?");
        EXPECT_EQ(ds[0]["kind"], "error");
        EXPECT_EQ(ds[0]["buttons"], nlohmann::json::array({"Restore", "Quit"}));
        const std::string msg = ds[0]["message"];
        // 1'700'000'000'000 ms is 2023-11-14 22:13:20 UTC, shown without the seconds.
        EXPECT_EQ(
            msg.rfind("Your data file is damaged and cannot be opened.\n\nYou can restore the "
                      "backup from 2023-11-14 22:13. Anything you did after that will not be "
                      "in it. Your current file is kept alongside the restored one.\n\n",
                      0),
            0u)
            << msg;
        EXPECT_NE(msg.find("not a database"), std::string::npos);
        EXPECT_EQ(test::read_file(d.db_file), before);
    }
    for (auto &e : fs::directory_iterator(d.data))
        EXPECT_EQ(e.path().filename().string().rfind(".pre_restore_", 0), std::string::npos);
}

TEST(RestoreOffer, RestoreSucceedsAndTheNextStartOpensTheRestoredFile) {
    Damaged d;
    d.add_backup(1'700'000'000'000, "older");
    // 100 seconds after the older one, so 22:13:20 becomes 22:15:00 and the label tells which
    // backup was picked.
    d.add_backup(1'700'000'100'000, "newest");
    auto damaged = test::read_file(d.db_file);
    auto r = d.start("[0]");
    // Even a successful restore exits with 1: the requested command did not run, and the user is
    // asked to start again.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto ds = dialogs(r.err);
    ASSERT_EQ(ds.size(), 2u) << r.err;
    EXPECT_NE(ds[0]["message"].get<std::string>().find("from 2023-11-14 22:15."),
              std::string::npos);
    EXPECT_EQ(ds[1]["title"], "Backup restored");
    EXPECT_EQ(ds[1]["kind"], "info");
    EXPECT_EQ(ds[1]["message"], "Your data has been restored. Please start the app again.");
    EXPECT_EQ(ds[1]["buttons"], nlohmann::json::array({"OK"}));

    // The damaged file was kept in the snapshot folder.
    int snapshots = 0;
    for (auto &e : fs::directory_iterator(d.data)) {
        if (e.path().filename().string().rfind(".pre_restore_", 0) != 0)
            continue;
        ++snapshots;
        EXPECT_EQ(test::read_file(e.path() / db::kDatabaseFileName), damaged);
    }
    EXPECT_EQ(snapshots, 1);

    auto next = d.start("[]", {"invoke", "setting_get", R"({"key":"marker"})"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.out, "\"newest\"\n");
    EXPECT_TRUE(dialogs(next.err).empty());
}

TEST(RestoreOffer, FailedRestoreIsReported) {
    Damaged d;
    fs::create_directories(d.auto_dir);
    // The name alone gets the file offered as a backup; its content fails only once the restore
    // reads it.
    test::write_file(d.auto_dir / "vuverodiv-auto-1700000000000.zip", "not a zip at all");
    auto before = test::read_file(d.db_file);
    auto r = d.start("[0]");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto ds = dialogs(r.err);
    ASSERT_EQ(ds.size(), 2u) << r.err;
    EXPECT_EQ(ds[1]["title"], "Restore failed");
    EXPECT_EQ(ds[1]["kind"], "info");
    EXPECT_EQ(ds[1]["message"].get<std::string>().rfind(
                  "The backup could not be restored.\n\nInvalid archive: ", 0),
              0u)
        << ds[1]["message"];
    EXPECT_EQ(test::read_file(d.db_file), before);
}

TEST(RestoreOffer, LabelFromTheFileName) {
    auto tz = std::make_unique<test::ScopedEnv>("TZ", "UTC");
    tzset();
    // The stamp is in milliseconds and may carry a sign: -1 falls in the last minute of 1969, not
    // in 1970. The largest 64-bit value parses but gives no usable date, so it gets the same
    // fallback as text.
    const std::pair<const char *, const char *> cases[] = {
        {"vuverodiv-auto-1700000000000.zip", "2023-11-14 22:13"},
        {"vuverodiv-auto-+1700000000999.zip", "2023-11-14 22:13"},
        {"vuverodiv-auto--1.zip", "1969-12-31 23:59"},
        {"vuverodiv-auto-abc.zip", "an earlier date"},
        {"vuverodiv-auto-9223372036854775807.zip", "an earlier date"},
        {"vuverodiv-auto-\xff.zip", "an earlier date"},
    };
    for (auto [name, label] : cases)
        EXPECT_EQ(auto_backup_label(name), label) << name;
    tz.reset(); // the zone the process had, not none
    // The C library keeps its own copy of the zone, so it must reread the variable after the
    // reset.
    tzset();
}

} // namespace
} // namespace lumora
