// The pools under waits: commands that wait (an approval, a batch's model call, an open stream)
// hold a worker each, and short commands must still answer at once, on a machine with two cores
// as much as on this one.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    // Shut again for the next test (or the next round of a repeated run).
    void reset() {
        std::lock_guard lock(mu);
        open = false;
        waiting = 0;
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
        const char *before = std::getenv("LUMORA_ASYNC_THREADS");
        saved_ = before ? std::optional<std::string>(before) : std::nullopt;
        ::setenv("LUMORA_ASYNC_THREADS", "2", 1);
        g_gate.reset();
        CommandTest::SetUp();
    }
    void TearDown() override {
        CommandTest::TearDown();
        if (saved_)
            ::setenv("LUMORA_ASYNC_THREADS", saved_->c_str(), 1);
        else
            ::unsetenv("LUMORA_ASYNC_THREADS");
    }
    std::optional<std::string> saved_;
};

TEST_F(PoolUnderWaits, ShortCommandsAnswerWhileWaitingCommandsHoldEveryWorker) {
    // Every worker there is now is held, at least four: workers an earlier test (or an earlier
    // round of a repeated run) added are still there for a while, and would otherwise answer the
    // short commands without the pool growing.
    const unsigned held = std::max(4u, runtime::async_workers());
    auto table = main::command_table();
    std::vector<std::string> names;
    for (unsigned n = 0; n < held; ++n)
        names.push_back("wait_" + std::to_string(n));
    for (const auto &name : names)
        table.push_back(
            {name, commands::Async, commands::FailureType::None, commands::handler(&wait_at_gate)});
    commands::Registry registry(app_.app, std::move(table));

    std::vector<std::future<commands::Outcome>> waits;
    std::vector<std::promise<commands::Outcome>> wait_answers(held);
    for (unsigned n = 0; n < held; ++n) {
        waits.push_back(wait_answers[n].get_future());
        registry.dispatch_or_reject(
            {names[n], nlohmann::json::object(),
             [p = &wait_answers[n]](commands::Outcome o) { p->set_value(std::move(o)); }});
    }
    g_gate.wait_for_waiters(static_cast<int>(held));
    EXPECT_GE(runtime::async_workers(), held) << "every wait on a worker of its own";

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

// A task goes to the worker that went to sleep last, whose core and memory are still warm, not to
// whichever has slept longest: blocking calls one after another, each after the worker has given
// up looking for more, run on one thread (two, should another task end in between).
TEST(BlockingPool, CallsOneAfterAnotherRunOnTheWorkerThatSleptLast) {
    auto call = [] {
        const auto id = runtime::run_blocking([] { return std::this_thread::get_id(); });
        std::this_thread::sleep_for(5ms);
        return id;
    };
    // The pool's workers start and first go to sleep in their own time, and on a loaded machine
    // some still do after the first call: each would be the latest to sleep. Two calls in a row
    // on one worker say they have all settled (the old pool never did that).
    auto last = call();
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until;) {
        const auto id = call();
        if (id == last)
            break;
        last = id;
    }
    // A preempted worker can miss one round's sleep on a loaded machine, so the best of a few
    // rounds counts; the old pool spread every round over the workers.
    std::ptrdiff_t fewest = 8;
    for (int round = 0; round < 5 && fewest > 2; ++round) {
        std::vector<std::thread::id> ran;
        for (int i = 0; i < 8; ++i)
            ran.push_back(call());
        std::sort(ran.begin(), ran.end());
        fewest = std::min(fewest, std::unique(ran.begin(), ran.end()) - ran.begin());
    }
    EXPECT_LE(fewest, 2);
}

} // namespace
} // namespace lumora::test
