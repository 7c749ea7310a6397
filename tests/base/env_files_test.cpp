#include <cstdlib>

#include <gtest/gtest.h>

#include "base/env_files.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

TEST(EnvFiles, PrecedenceAndParentSearch) {
    test::TempHome home; // removed however the test ends
    const auto root = home.path();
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
    test::ScopedEnv wins("LUMORA_T_ENV_WINS", "environment");
    test::ScopedEnv both("LUMORA_T_BOTH", std::nullopt);
    test::ScopedEnv only("LUMORA_T_ONLY_DOTENV", std::nullopt);
    test::ScopedEnv higher("LUMORA_T_HIGHER", std::nullopt);

    env_files::load(work);

    EXPECT_STREQ(std::getenv("LUMORA_T_ENV_WINS"), "environment");
    EXPECT_STREQ(std::getenv("LUMORA_T_BOTH"), "dev");
    EXPECT_STREQ(std::getenv("LUMORA_T_ONLY_DOTENV"), "quoted value");
    // Only the first ".env" found on the way up is read.
    EXPECT_EQ(std::getenv("LUMORA_T_HIGHER"), nullptr);
}

TEST(EnvFiles, MissingFilesAreIgnored) {
    test::TempHome home;
    const auto root = home.path();
    // The walk up from a missing folder ends at this ".env", never at one above the test's
    // own folder (in /tmp or /), which would change this process's environment.
    test::write_file(root / ".env", "LUMORA_T_STOP=root\n");
    test::ScopedEnv stop("LUMORA_T_STOP", std::nullopt);
    EXPECT_NO_THROW(env_files::load(root / "does-not-exist"));
    EXPECT_STREQ(std::getenv("LUMORA_T_STOP"), "root");
    EXPECT_FALSE(env_files::load_file(root / "nope.env"));
}

} // namespace
} // namespace lumora
