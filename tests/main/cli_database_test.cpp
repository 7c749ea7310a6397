// The headless host opens (creating and migrating) the database at start.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/logging.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace lumora;

namespace {
test::ProcessResult invoke_any(const test::TempHome &) {
    return test::run_process(
        {LUMORA_CLI_PATH, "invoke", "log_frontend_error", R"({"message":"x"})"});
}
fs::path db_file(const test::TempHome &home) {
    return home.path() / ".local/share/com.lumora/vuverodiv.db";
}
} // namespace

TEST(CliDatabase, StartCreatesTheDatabaseAtCurrentVersion) {
    test::TempHome home;
    auto r = invoke_any(home);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(db_file(home)));
    db::Connection c(db_file(home).string());
    EXPECT_EQ(c.query_int("PRAGMA user_version"), db::schema::kSchemaVersion);
}

// A headless call leaves the launch's upkeep (the lemma repair, the keyword index's first fill) to
// the desktop, so its exit waits for nothing it did not ask for.
TEST(CliDatabase, HeadlessCallLeavesTheLaunchUpkeep) {
    test::TempHome home;
    auto r = invoke_any(home);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    db::Connection c(db_file(home).string());
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'subtitles_fts%'"),
              0);
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM app_settings WHERE key = "
                          "'lemma_tokens_silent_e_dict_v2'"),
              0);
}

TEST(CliDatabase, DamagedAndUnopenableFilesStopTheStart) {
    {
        test::TempHome home;
        test::write_file(db_file(home), std::string(2048, 'z'));
        auto r = invoke_any(home);
        EXPECT_EQ(r.exit_code, 1);
        // The restore offer names SQLite's detail; the file itself is left as it was.
        EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
        EXPECT_EQ(test::read_file(db_file(home)), std::string(2048, 'z')) << "left untouched";
    }
    {
        test::TempHome home;
        fs::create_directories(db_file(home)); // a folder where the file should be
        auto r = invoke_any(home);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Failed to open database: open "), std::string::npos) << r.err;
        auto log =
            test::read_file(home.path() / ".local/state/com.lumora/logs" / logging::kLogFileName);
        EXPECT_NE(log.find("[lumora][ERROR] failed to open database: open "), std::string::npos)
            << log;
    }
}
