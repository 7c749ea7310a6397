// The core test program's entry: the tests, or, when spawn_child started it, one test's child
// part alone (no test runs, no test environment is set up).
#include <gtest/gtest.h>

#include "support/test_child.hpp"

int main(int argc, char **argv) {
    if (const auto code = lumora::test::run_child_if_asked(argc, argv))
        return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
