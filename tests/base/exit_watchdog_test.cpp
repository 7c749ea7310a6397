// The exit's bound: a process whose end is held past it ends with the code it meant, and one that
// was asked to restart starts the new instance instead of merely ending.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/exit_watchdog.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"
#include "support/waits.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

// args: the code, then optionally a file the restarted program writes. The end never comes on
// its own: only the bound ends the child.
LUMORA_TEST_CHILD(exit_held_past_the_bound) {
    if (args.size() > 1) {
        static const std::string script = "echo restarted > '" + args[1] + "'";
        char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                        const_cast<char *>(script.c_str()), nullptr};
        exit_watchdog::restart_at_bound("/bin/sh", argv);
    }
    exit_watchdog::arm(std::stoi(args[0]), std::chrono::milliseconds(200));
    while (true)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(ExitWatchdog, ABoundEndsTheHeldExitWithItsCodeOrTheRestart) {
    test::TempHome home;
    {
        auto child = test::spawn_child("exit_held_past_the_bound", {"3"});
        EXPECT_EQ(child->wait().code, 3);
    }
    const fs::path mark = home.path() / "restarted";
    auto child = test::spawn_child("exit_held_past_the_bound", {"3", mark.string()});
    const auto status = child->wait();
    // The new instance ran in the old one's place and ended as it does.
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(test::read_file(mark), "restarted\n");
}

} // namespace
} // namespace lumora
