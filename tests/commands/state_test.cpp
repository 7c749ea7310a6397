// The shared state's tracked converter processes: killed and reaped with the state, and never
// queued behind another process's wait.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <signal.h>

#include "commands/state.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace lumora;
using namespace std::chrono_literals;

namespace {
db::Database temp_database(const fs::path &dir) {
    return db::Database::open((dir / "vuverodiv.db").string());
}
} // namespace

TEST(AppState, ReleaseKillsAndReapsTrackedChildrenWhileAnotherIsAwaited) {
    const test::TempDir dir_tmp{"lumora-state"};
    const std::filesystem::path &dir = dir_tmp.path();
    pid_t awaited_pid = 0, idle_pid = 0;
    // Declared outside the block because the wait's result is read after the state is gone.
    std::future<process::ExitStatus> waiter;
    {
        // Held by pointer so that the test can destroy the state at a chosen moment, inside the
        // timed stretch.
        auto state = std::make_unique<commands::AppState>(temp_database(dir));
        auto awaited = state->spawn_ffmpeg("/bin/sleep", {"60"});
        awaited_pid = awaited->pid();
        // Another thread waits for the first child for as long as it runs.
        waiter = std::async(std::launch::async, [awaited] { return awaited->wait(); });
        // Gives the other thread time to enter its wait before the state is used again.
        std::this_thread::sleep_for(50ms);

        // Starting, collecting and releasing meanwhile do not queue behind that wait.
        const auto start = std::chrono::steady_clock::now();
        auto idle = state->spawn_ffmpeg("/bin/sleep", {"60"});
        idle_pid = idle->pid();
        state->gc_children();
        // Neither child has ended, so collecting drops neither.
        EXPECT_EQ(state->tracked_children(), 2u);
        // Guards against waiting out the minute-long child, not speed figures.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        state.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        // The test's own handle is still usable after the state is gone, but has no process behind
        // it.
        EXPECT_FALSE(idle->has_process());
    }
    // ASSERT stops the test body here; get() on an unfinished wait would block.
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    process::ExitStatus status = waiter.get();
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_TRUE(test::process_reaped(awaited_pid)) << "killed and reaped, not a zombie";
    EXPECT_TRUE(test::process_reaped(idle_pid));
    fs::remove_all(dir);
}

TEST(AppState, FinishedChildrenAreCollectedAndStartFailuresReported) {
    const test::TempDir dir_tmp{"lumora-state"};
    const std::filesystem::path &dir = dir_tmp.path();
    commands::AppState state(temp_database(dir));
    auto a = state.spawn_ffmpeg("/bin/sh", {"-c", "echo oops >&2; exit 3"});
    auto b = state.spawn_ffmpeg("/bin/true", {});
    char buf[16] = {};
    // read blocks until the shell has written something, and a negative result becomes an empty
    // string rather than a huge length.
    auto n = ::read(a->stderr_fd(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "oops\n");
    EXPECT_EQ(a->wait().code, 3);
    EXPECT_EQ(b->wait().code, 0);
    // Both have been waited for, so unlike the running children of the test above they are
    // dropped.
    state.gc_children();
    EXPECT_EQ(state.tracked_children(), 0u);

    try {
        state.spawn_ffmpeg((dir / "no-such-program").string(), {});
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "ffmpeg failed to start: No such file or directory");
    }
    // A program that could not be started is not added to the tracked children.
    EXPECT_EQ(state.tracked_children(), 0u);

    EXPECT_FALSE(state.cancel_flag->load());
    // Asking twice for one video gives the same entry, another video a different one.
    EXPECT_EQ(state.video_locks.entry(4), state.video_locks.entry(4));
    EXPECT_NE(state.video_locks.entry(4), state.video_locks.entry(5));
    fs::remove_all(dir);
}
