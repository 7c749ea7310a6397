// The start-up conversion of inline speaker pictures, through the headless host's setup step.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

fs::path data_dir(const test::TempHome &home) { return home.path() / ".local/share/com.lumora"; }

// Writes the database before any CLI process runs, so the rows are already there at its first
// start. YWJj is valid base64, while %%% has no character of that alphabet.
void seed(const test::TempHome &home) {
    fs::create_directories(data_dir(home));
    auto db = db::Database::open((data_dir(home) / db::kDatabaseFileName).string());
    db.locked_conn()->execute_batch("INSERT INTO speakers (id, name, image, updated_at) VALUES "
                                    "('s_png', 'Ann', 'data:image/png;base64,YWJj', 2), "
                                    "('s_bad', 'Bob', 'data:image/png;base64,%%%', 1);");
}

// Passes no home, so the child finds the seeded database through the environment; the caller's
// TempHome must still be alive.
test::ProcessResult list_speakers() {
    return test::run_process({LUMORA_CLI_PATH, "invoke", "list_speakers"});
}

TEST(StartUpSpeakerImages, InlinePicturesBecomeFilesBeforeTheFirstCommand) {
    test::TempHome home;
    seed(home);
    auto r = list_speakers();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto listed = nlohmann::json::parse(r.out);
    // Stops on a wrong count: indexing past the end of a non-const json array pads it with nulls,
    // and the is_null check below would then pass for a missing row.
    ASSERT_EQ(listed.size(), 2u);
    auto file = data_dir(home) / "speaker_images" / "s_png.png";
    EXPECT_EQ(listed[0]["id"], "s_png");
    EXPECT_EQ(listed[0]["image"], file.string());
    EXPECT_EQ(test::read_file(file), "abc");
    // A value that does not decode stays inline, and is no file name the interface could load.
    EXPECT_EQ(listed[1]["id"], "s_bad");
    EXPECT_TRUE(listed[1]["image"].is_null());
    // One undecodable picture does not count as a failed conversion.
    EXPECT_EQ(r.err.find("migration failed"), std::string::npos) << r.err;
}

TEST(StartUpSpeakerImages, AFailedConversionIsReportedAndTheStartGoesOn) {
    test::TempHome home;
    seed(home);
    // A plain file at that name blocks creating the folder, even for root.
    test::write_file(data_dir(home) / "speaker_images", "a file where the folder should be");
    auto r = list_speakers();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[speaker_images] migration failed: "), std::string::npos) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out).size(), 2u);
}

} // namespace
} // namespace lumora
