// The pools under waits: commands that wait (an approval, a batch's model call, an open stream)
// hold a worker each, and short commands must still answer at once, on a machine with two cores
// as much as on this one.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "commands/table.hpp"
#include "support/command_fixture.hpp"

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

// Where the stand-ins for waiting commands wait until the test lets them go.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;

    void wait() {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void wait_for_waiters(int n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 30s, [&] { return waiting >= n; });
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

Gate g_gate;

// A command body that waits, as a pending approval or a stream does, on a worker of its own.
std::string wait_at_gate() {
    g_gate.wait();
    return "released";
}

class PoolUnderWaits : public CommandTest {
  protected:
    // Before the first task: the pool a two-core laptop has. (Run in one process with other
    // tests the pool may already be larger; the answers must come all the same.)
    void SetUp() override {
        ::setenv("LUMORA_ASYNC_THREADS", "2", 1);
        CommandTest::SetUp();
    }
};

TEST_F(PoolUnderWaits, ShortCommandsAnswerWhileWaitingCommandsHoldEveryWorker) {
    auto table = main::command_table();
    for (const char *name : {"approval_a", "approval_b", "batch", "stream"})
        table.push_back(
            {name, commands::Async, commands::FailureType::None, commands::handler(&wait_at_gate)});
    commands::Registry registry(app_.app, std::move(table));

    std::vector<std::future<commands::Outcome>> waits;
    std::vector<std::promise<commands::Outcome>> wait_answers(4);
    int i = 0;
    for (const char *name : {"approval_a", "approval_b", "batch", "stream"}) {
        waits.push_back(wait_answers[i].get_future());
        registry.dispatch_or_reject(
            {name, nlohmann::json::object(),
             [p = &wait_answers[i]](commands::Outcome o) { p->set_value(std::move(o)); }});
        ++i;
    }
    g_gate.wait_for_waiters(4);
    EXPECT_GE(runtime::async_workers(), 4u) << "four waits, each on a worker";

    auto ask = [&](const std::string &name, nlohmann::json args) {
        auto answer = std::make_shared<std::promise<commands::Outcome>>();
        auto done = answer->get_future();
        registry.dispatch_or_reject(
            {name, std::move(args), [answer](commands::Outcome o) { answer->set_value(o); }});
        return done;
    };
    auto videos = ask("get_all_videos", nlohmann::json::object());
    auto cues = ask("get_subtitles", {{"videoId", 1}});
    // Without a free worker these would wait for ever: the limit only keeps a fault from hanging.
    const bool videos_in = videos.wait_for(60s) == std::future_status::ready;
    const bool cues_in = cues.wait_for(60s) == std::future_status::ready;
    g_gate.release();
    for (auto &w : waits)
        EXPECT_EQ(w.get().value, commands::Value("released"));
    ASSERT_TRUE(videos_in) << "get_all_videos waited for a worker";
    ASSERT_TRUE(cues_in) << "get_subtitles waited for a worker";
    EXPECT_TRUE(videos.get().ok);
    cues.get(); // answered; what it says of a missing video is not this test's business
}

} // namespace
} // namespace lumora::test
