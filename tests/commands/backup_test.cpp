/*
 * Checks backup and restore from two sides. The first test runs the command line program, where
 * each call is a new process and so already sees the restored data. The others call the commands
 * inside the test process, where a restore replaces the files on disk while the open database goes
 * on answering the old values and refuses writes. That closed state belongs to the process, so the
 * fixture has to undo it between tests.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "db/database.hpp"
#include "support/command_fixture.hpp"
#include "support/test_support.hpp"

namespace lumora::commands {
namespace {
namespace fs = std::filesystem;

TEST(BackupCommands, CreateAndRestoreThroughTheCommandTable) {
    // Made before the data folder is looked up, so that the paths used here and those of the child
    // processes lie in the same temporary home.
    test::TempHome home;
    auto data = paths::app_data_dir();
    // Puts the program's path in front of the arguments and runs it to the end, so no database
    // connection lives on from one call to the next.
    auto cli = [](std::vector<std::string> args) {
        args.insert(args.begin(), LUMORA_CLI_PATH);
        return test::run_process(args);
    };
    ASSERT_EQ(cli({"invoke", "setting_set", R"({"key":"k","value":"before"})"}).exit_code, 0);
    test::write_file(data / "recordings/a.wav", "a");
    auto dest = home.path() / "mine.zip";
    nlohmann::json args = {{"destPath", dest.string()}};
    auto made = cli({"invoke", "backup_create", args.dump()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto reply = nlohmann::json::parse(made.out);
    EXPECT_EQ(reply["path"], dest.string());
    EXPECT_EQ(reply["bytes"], fs::file_size(dest));
    // The two entries are the database and the one recording written above.
    EXPECT_EQ(reply["entries"], 2);
    EXPECT_EQ(reply["included"], nlohmann::json({"vuverodiv.db", "recordings/ (1 files)"}));

    // Changes the value after the backup was made; without this the final read could not tell a
    // restore from doing nothing.
    ASSERT_EQ(cli({"invoke", "setting_set", R"({"key":"k","value":"after"})"}).exit_code, 0);
    nlohmann::json src = {{"srcPath", dest.string()}};
    auto restored = cli({"invoke", "backup_restore", src.dump()});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    auto r = nlohmann::json::parse(restored.out);
    EXPECT_EQ(r["entries_restored"], 2);
    EXPECT_EQ(r["requires_restart"], true);
    // The state that the restore replaced is kept in a folder of its own, and the reply says
    // where.
    EXPECT_TRUE(fs::is_directory(r["previous_state_at"].get<std::string>()));
    // The output is JSON followed by a newline, hence the quotes around the value.
    EXPECT_EQ(cli({"invoke", "setting_get", R"({"key":"k"})"}).out, "\"before\"\n");

    // Failures answer plain text.
    auto missing = cli({"invoke", "backup_restore", R"({"srcPath":"/nonexistent/x.zip"})"});
    // If the error output had no newline, npos + 1 would wrap to 0 and the comparison below would
    // fail on an empty string.
    EXPECT_EQ(missing.exit_code, 1);
    // The error is the first line; the session bus may add its own warnings after it when many
    // instances share one bus.
    EXPECT_EQ(missing.err.substr(0, missing.err.find('\n') + 1),
              "Open archive: No such file or directory\n");
}

class BackupCommand : public test::CommandTest {
  protected:
    // A restore closes the process's writes until it ends; the next test stands for a new one.
    void TearDown() override {
        test::CommandTest::TearDown();
        db::reopen_writes();
    }
    // Gives the error text of a call that must fail. A reply that is not a string is dumped as
    // JSON, so a comparison shows what came instead of throwing.
    std::string failure(const std::string &name, nlohmann::json args) {
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name;
        return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
    }
};

TEST_F(BackupCommand, RefusesDestinationsThatWouldLoseData) {
    auto data = paths::app_data_dir();
    auto live = data / db::kDatabaseFileName;
    // The destination is the live database itself, but the message names the folder: what is
    // refused is a place inside the data folder.
    EXPECT_EQ(failure("backup_create", {{"destPath", live.string()}}),
              "Cannot write a backup inside the app's data folder (" + data.string() +
                  "); choose another folder");
    auto doc = home_.path() / "thesis.odt";
    // An existing file that is no ZIP archive must survive with its content, which is read back
    // after the refusal.
    test::write_file(doc, "years of work");
    EXPECT_EQ(failure("backup_create", {{"destPath", doc.string()}}),
              "Cannot replace " + doc.string() + " with a backup: it is not a ZIP archive");
    EXPECT_EQ(test::read_file(doc), "years of work");
    EXPECT_EQ(failure("backup_create", {{"destPath", "backup.zip"}}),
              "Cannot write a backup to backup.zip: the path is not absolute");
    // A refused backup, unlike a finished restore, leaves the process able to write.
    ok("setting_set", {{"key", "k"}, {"value", "still writable"}});
    EXPECT_EQ(ok("setting_get", {{"key", "k"}}), "still writable");
}

TEST_F(BackupCommand, AfterARestoreWritesAskForARestartAndReadsGoOn) {
    // The value is "backed up" in the archive and "later" in the open database, so each read below
    // tells which of the two it came from.
    ok("setting_set", {{"key", "k"}, {"value", "backed up"}});
    auto archive = home_.path() / "mine.zip";
    ok("backup_create", {{"destPath", archive.string()}});
    ok("setting_set", {{"key", "k"}, {"value", "later"}});
    ok("backup_restore", {{"srcPath", archive.string()}});
    EXPECT_EQ(failure("setting_set", {{"key", "k"}, {"value", "lost?"}}), db::kRestartRequired);
    // Reads answer what was on screen until the restart.
    EXPECT_EQ(ok("setting_get", {{"key", "k"}}), "later");
    // A backup now is of the restored data, which is what the restart brings up.
    auto again = home_.path() / "again.zip";
    ok("backup_create", {{"destPath", again.string()}});
    // Backup and restore still work while ordinary writes are refused.
    ok("backup_restore", {{"srcPath", again.string()}});
    // Opens the file on disk directly, past the process's own connection, which would still answer
    // "later".
    auto restored = db::Database::open((paths::app_data_dir() / db::kDatabaseFileName).string());
    EXPECT_EQ(restored.setting_get("k"), "backed up");
}

} // namespace
} // namespace lumora::commands
