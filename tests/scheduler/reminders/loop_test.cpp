// The reminder loop: its first pass at once, the next ones an interval after each pass ends, and
// nothing after the application's exit work has stopped it.
#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/scheduler/scheduler_run.hpp"
#include "providers/config.hpp"
#include "scheduler/notify/notify.hpp"
#include "scheduler/reminders/loop.hpp"
#include "support/command_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/test_support.hpp"

namespace lumora::reminders {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ReminderLoop, FirstPassAtOnceThenAfterEachPassUntilStopped) {
    std::atomic<int> passes{0};
    ReminderLoop slow([&] { ++passes; }, 1h);
    slow.start();
    ASSERT_TRUE(wait_for([&] { return slow.passes() == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(passes.load(), 1);
    // Stopping ends the wait at once.
    const auto t0 = std::chrono::steady_clock::now();
    slow.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    // The interval is measured from the end of a pass.
    std::vector<std::chrono::steady_clock::time_point> starts, ends;
    ReminderLoop fast(
        [&] {
            starts.push_back(std::chrono::steady_clock::now());
            std::this_thread::sleep_for(20ms);
            ends.push_back(std::chrono::steady_clock::now());
        },
        10ms);
    fast.start();
    ASSERT_TRUE(wait_for([&] { return fast.passes() >= 3; }));
    fast.stop();
    const auto done = fast.passes();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(fast.passes(), done);
    for (std::size_t i = 1; i < done; ++i)
        EXPECT_GE(starts[i] - ends[i - 1], 10ms);
}

class SpawnedLoop : public test::CommandTest {};

TEST_F(SpawnedLoop, RunsAPassAtStartAndStopsAtExit) {
    auto ctx = commands::scheduler_run::job_context(app_.app, *state_);
    ReminderEnv env;
    std::atomic<int> clock_reads{0}; // one per pass
    env.local_now = [&] {
        ++clock_reads;
        return LocalMoment{0, "2026-03-05"};
    };
    spawn_scheduler(app_.app, ctx, env);
    ASSERT_NE(app_.app.states().try_get<ReminderLoop>(), nullptr);
    ASSERT_TRUE(wait_for([&] { return app_.app.states().try_get<ReminderLoop>()->passes() == 1; }));
    EXPECT_EQ(clock_reads.load(), 1);
    app_.app.run_exit_hooks();
    const int after = clock_reads.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock_reads.load(), after);
}

// A reminder sent to a bot server that takes the request and never answers: the exit's stop
// ends the send, instead of the exit waiting out the channel's own time-out.
TEST_F(SpawnedLoop, AStalledSendEndsWithinTheExitsBound) {
    test::MemoryKeychain keychain;
    int port = 0;
    const int silent = test::listen_on_loopback(port);
    const auto &db = state_->db;
    db.setting_set(notify::kLocalEnabledKey, "false");
    db.setting_set(notify::kTelegramEnabledKey, "true");
    db.setting_set(notify::kTelegramChatIdKey, "-100");
    db.setting_set(notify::kTelegramApiBaseKey, "http://127.0.0.1:" + std::to_string(port));
    llm_provider::config::set_provider_key(notify::kTelegramTokenAccount, "123456:AAE-token");
    db.setting_set(kNudgeEnabledKey, "true");
    db.setting_set(kNudgeTimeKey, "00:00");
    ReminderEnv env;
    env.local_now = [] { return LocalMoment{600, "2026-03-05"}; };
    env.streak = [](const db::Database &) {
        db::streak::StreakStatus s;
        s.streak_days = 4;
        s.daily_goal = 3;
        return s;
    };

    testing::internal::CaptureStderr();
    spawn_scheduler(app_.app, commands::scheduler_run::job_context(app_.app, *state_), env);
    // The request has reached the server once its connection is taken.
    pollfd pending{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 10'000), 1) << "the reminder was never sent";
    const int conn = ::accept(silent, nullptr, nullptr);

    const auto began = std::chrono::steady_clock::now();
    app_.app.run_exit_hooks();
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string printed = testing::internal::GetCapturedStderr();
    ::close(conn);
    ::close(silent);
    EXPECT_LT(took, App::kStopWait);
    EXPECT_TRUE(app_.app.work().running().empty());
    EXPECT_NE(printed.find("[reminders] channel 'telegram' failed: "), std::string::npos)
        << printed;
    // No channel took it: the nudge stays due, for the next start to send.
    EXPECT_NE(printed.find("[reminders] 'Streak at risk' postponed"), std::string::npos) << printed;
    EXPECT_EQ(db.setting_get(kNudgeLastFiredKey), std::nullopt);
}

} // namespace
} // namespace lumora::reminders
