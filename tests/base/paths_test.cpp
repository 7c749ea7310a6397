#include "base/paths.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace lumora::paths {
namespace {

// home_env() takes HOME as it is; home_dir() falls back to the password database.
TEST(Paths, HomeAsTheEnvironmentGivesIt) {
    test::TempHome home;
    EXPECT_EQ(home_env(), home.path().string());
    EXPECT_EQ(home_dir(), home.path());
    for (bool unset : {false, true}) {
        if (unset)
            ::unsetenv("HOME");
        else
            ::setenv("HOME", "", 1);
        EXPECT_EQ(home_env(), "") << unset;
        EXPECT_FALSE(home_dir().empty()) << unset;
    }
}

} // namespace
} // namespace lumora::paths
