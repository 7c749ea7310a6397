#include <cstdlib>

#include <gtest/gtest.h>

#include "base/env_files.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

TEST(EnvFiles, PrecedenceAndParentSearch) {
    auto root = test::make_temp_dir();
    auto work = root / "a" / "b";
    std::filesystem::create_directories(work);
    test::write_file(work / env_files::kDevEnvFile,
                     "LUMORA_T_BOTH=dev\nLUMORA_T_ENV_WINS=dev\nnot a line\n");
    // ".env" lives in a parent folder of the working folder.
    test::write_file(
        root / "a" / ".env",
        "# comment\nLUMORA_T_BOTH=dotenv\nexport LUMORA_T_ONLY_DOTENV=\"quoted value\"\n"
        "LUMORA_T_ENV_WINS=dotenv\n");
    test::write_file(root / ".env", "LUMORA_T_HIGHER=should-not-load\n");
    setenv("LUMORA_T_ENV_WINS", "environment", 1);
    unsetenv("LUMORA_T_BOTH");
    unsetenv("LUMORA_T_ONLY_DOTENV");
    unsetenv("LUMORA_T_HIGHER");

    env_files::load(work);

    EXPECT_STREQ(std::getenv("LUMORA_T_ENV_WINS"), "environment");
    EXPECT_STREQ(std::getenv("LUMORA_T_BOTH"), "dev");
    EXPECT_STREQ(std::getenv("LUMORA_T_ONLY_DOTENV"), "quoted value");
    // Only the first ".env" found on the way up is read.
    EXPECT_EQ(std::getenv("LUMORA_T_HIGHER"), nullptr);
    std::filesystem::remove_all(root);
}

TEST(EnvFiles, MissingFilesAreIgnored) {
    auto root = test::make_temp_dir();
    EXPECT_NO_THROW(env_files::load(root / "does-not-exist"));
    EXPECT_FALSE(env_files::load_file(root / "nope.env"));
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace lumora
